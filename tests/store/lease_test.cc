// Leases in the store: the claim that sets them, heartbeats, the expiry and
// the reports that name their attempt.
#include <gtest/gtest.h>

#include "store/write_batch.h"
#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

constexpr int64_t kNow = 1'000'000;

class LeaseTest : public StoreTest {
 protected:
  std::vector<std::optional<Store::Beat>> beat(const std::vector<Store::Heartbeat>& batch,
                                               int64_t now) {
    return inWrite<std::vector<std::optional<Store::Beat>>>(
        [&](Tx& tx) { return store_->HeartbeatsTx(ctx_, tx, batch, now); });
  }
  std::vector<Task> claimLeased(const std::string& tenant, int64_t limit, int64_t now,
                                std::vector<int64_t> leases) {
    return inWrite<std::vector<Task>>(
        [&](Tx& tx) { return store_->ClaimReadyTasksTx(ctx_, tx, tenant, limit, now, leases); });
  }
  // "status attempt lease_sec lease_expires_at error" of a task.
  std::string row(const std::string& id) {
    return queryOne(
        "SELECT status || ' ' || attempt || ' ' || coalesce(cast(lease_sec AS TEXT), '-') || ' ' "
        "|| coalesce(cast(lease_expires_at AS TEXT), '-') || ' ' || coalesce(error, '') FROM tasks "
        "WHERE id = ?",
        {std::string_view(id)});
  }
  Store::AttemptEnd expiry(const std::string& id, int64_t attempt, int64_t retryAt) {
    Store::AttemptEnd e{id, attempt, "pending", "lease expired", retryAt, false};
    e.expire = true;
    return e;
  }
};

TEST_P(LeaseTest, ClaimGivesEachPlaceItsLease) {
  std::string wf = addWorkflow(
      "acme", {{"a", "pending", "", 1}, {"b", "pending", "", 2}, {"c", "pending", "", 3}});
  // In hand-out order: 30 s, none, 10 s. A lease runs out at the start of
  // a second, at least its length after the claim.
  std::vector<Task> got = claimLeased("acme", 3, kNow, {30, 0, 10});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].lease_sec, 30);
  EXPECT_EQ(got[0].lease_expires_at, kNow + 31);
  EXPECT_EQ(got[1].lease_sec, 0);
  EXPECT_EQ(got[1].lease_expires_at, 0);
  EXPECT_EQ(got[2].lease_expires_at, kNow + 11);
  EXPECT_EQ(row(wf + "_0"), "running 1 30 1000031 ");
  EXPECT_EQ(row(wf + "_1"), "running 1 - - ");
  EXPECT_EQ(row(wf + "_2"), "running 1 10 1000011 ");

  // A claim without leases clears what an earlier attempt had.
  ASSERT_EQ(endAttempts({{wf + "_0", 1, "pending", "x", 0, false}}, kNow), std::vector<bool>{true});
  EXPECT_EQ(row(wf + "_0"), "pending 1 - - x");
  ASSERT_EQ(claim("acme", 1, kNow).size(), 1u);
  EXPECT_EQ(row(wf + "_0"), "running 2 - - x");
}

TEST_P(LeaseTest, ExpiredLeasesAreFoundByDeadlineAndExpiredOnce) {
  std::string wf = addWorkflow("acme", {{"a"}, {"b"}, {"c"}});
  claimLeased("acme", 3, kNow, {5, 1, 0});
  auto none = store_->ExpiredLeases(ctx_, kNow + 1, 10);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto found = store_->ExpiredLeases(ctx_, kNow + 6, 10);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);  // the task without a lease never expires
  EXPECT_EQ((*found)[0].lease_expires_at, kNow + 2);
  EXPECT_EQ((*found)[1].lease_expires_at, kNow + 6);

  const std::string a = (*found)[1].id, b = (*found)[0].id;
  // Not yet due at the time of the write: a heartbeat came in between.
  EXPECT_EQ(endAttempts({expiry(a, 1, kNow + 9)}, kNow + 5), std::vector<bool>{false});
  EXPECT_EQ(endAttempts({expiry(a, 1, kNow + 9), expiry(b, 2, kNow + 9)}, kNow + 6),
            (std::vector<bool>{true, false}));  // b runs attempt 1, not 2
  // The deadline stays as the mark of an attempt that may still report.
  EXPECT_EQ(row(a), "pending 1 5 1000006 lease expired");
  // A second expiry of the same attempt (another server) changes nothing.
  EXPECT_EQ(endAttempts({expiry(a, 1, kNow + 50)}, kNow + 7), std::vector<bool>{false});
  EXPECT_EQ(queryOne("SELECT scheduled_at FROM tasks WHERE id = ?", {std::string_view(a)}),
            std::to_string(kNow + 9));
  auto left = store_->ExpiredLeases(ctx_, kNow + 6, 10);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, b);
}

TEST_P(LeaseTest, HeartbeatExtendsRevivesOrRefuses) {
  std::string wf = addWorkflow("acme", {{"a"}, {"b"}});
  std::vector<Task> got = claimLeased("acme", 2, kNow, {10, 0});
  ASSERT_EQ(got.size(), 2u);
  const std::string leased = got[0].id, plain = got[1].id;

  struct Case {
    const char* name;
    Store::Heartbeat hb;
    std::optional<int64_t> until;
  };
  const Case cases[] = {
      {"own lease length", {leased, "acme", 1, 0}, kNow + 3 + 10},
      {"new length", {leased, "acme", 1, 60}, kNow + 3 + 60},
      {"then that length", {leased, "acme", 1, 0}, kNow + 3 + 60},
      {"other attempt", {leased, "acme", 2, 0}, std::nullopt},
      {"other tenant", {leased, "other", 1, 0}, std::nullopt},
      {"no lease", {plain, "acme", 1, 30}, std::nullopt},
      {"unknown task", {"nope", "acme", 1, 30}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto beats = beat({c.hb}, kNow + 2);
    ASSERT_EQ(beats.size(), 1u);
    ASSERT_EQ(beats[0].has_value(), c.until.has_value());
    if (c.until) {
      EXPECT_EQ(beats[0]->leaseExpiresAt, *c.until);
      EXPECT_EQ(beats[0]->workflowStatus, "running");
    }
  }
  EXPECT_EQ(row(plain), "running 1 - - ");

  // After the expiry and before the next claim, a heartbeat of the attempt
  // makes it run again; once claimed again, it is refused.
  ASSERT_EQ(endAttempts({expiry(leased, 1, kNow + 70)}, kNow + 63), std::vector<bool>{true});
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, wf, "acme"));
  auto revived = beat({{leased, "acme", 1, 0}}, kNow + 63);
  ASSERT_TRUE(revived[0].has_value());
  EXPECT_EQ(revived[0]->leaseExpiresAt, kNow + 64 + 60);
  EXPECT_EQ(revived[0]->workflowStatus, "failed");
  EXPECT_EQ(row(leased), "running 1 60 1000124 ");

  ASSERT_EQ(endAttempts({expiry(leased, 1, kNow)}, kNow + 200), std::vector<bool>{true});
  ASSERT_EQ(claimLeased("acme", 1, kNow + 200, {5}).size(), 1u);
  EXPECT_FALSE(beat({{leased, "acme", 1, 0}}, kNow + 201)[0].has_value());
  EXPECT_TRUE(beat({{leased, "acme", 2, 0}}, kNow + 201)[0].has_value());
}

// Heartbeats of one task in one batch (a worker retrying a slow one) are
// each answered as they would be one after another, on either database.
TEST_P(LeaseTest, RepeatedHeartbeatsInOneBatchAreEachAnswered) {
  addWorkflow("acme", {{"a"}, {"b"}});
  std::vector<Task> got = claimLeased("acme", 2, kNow, {10, 20});
  ASSERT_EQ(got.size(), 2u);
  const std::string a = got[0].id, b = got[1].id;
  const std::vector<Store::Heartbeat> batch = {
      {a, "acme", 1, 0}, {b, "acme", 1, 0}, {a, "acme", 1, 60},
      {a, "acme", 2, 0}, {a, "acme", 1, 0},
  };
  const std::vector<std::optional<int64_t>> want = {
      kNow + 3 + 10, kNow + 3 + 20, kNow + 3 + 60, std::nullopt, kNow + 3 + 60,
  };
  auto beats = beat(batch, kNow + 2);
  ASSERT_EQ(beats.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(beats[i].has_value(), want[i].has_value());
    if (want[i]) {
      EXPECT_EQ(beats[i]->leaseExpiresAt, *want[i]);
    }
  }
  EXPECT_EQ(row(a), "running 1 60 1000063 ");
}

TEST_P(LeaseTest, ReportsNamingTheirAttempt) {
  std::string wf = addWorkflow("acme", {{"a"}, {"b"}, {"c"}, {"after", "pending", "a"}});
  std::vector<Task> got = claimLeased("acme", 3, kNow, {5, 5, 5});
  ASSERT_EQ(got.size(), 3u);
  const std::string a = wf + "_0", b = wf + "_1", c = wf + "_2";

  // While running: only the attempt named.
  auto done = complete({{a, "acme", "1", 2}, {b, "acme", "2", -1}}, kNow);
  EXPECT_FALSE(done[0].has_value());
  EXPECT_FALSE(done[1].has_value());
  // Expired, not yet claimed again: the attempt's completion still counts,
  // and unblocks its dependents like any other.
  ASSERT_EQ(endAttempts({expiry(a, 1, kNow + 10), expiry(b, 1, kNow + 10), expiry(c, 1, kNow + 10)},
                        kNow + 6),
            (std::vector<bool>{true, true, true}));
  std::vector<std::string> unblocked;
  done = complete({{a, "acme", "\"late\"", 1}, {b, "acme", "\"plain\"", 0}}, kNow + 6, &unblocked);
  ASSERT_TRUE(done[0].has_value());
  EXPECT_EQ(done[0]->status, "completed");
  EXPECT_FALSE(done[1].has_value());  // without an attempt, only a running task
  EXPECT_EQ(unblocked, std::vector<std::string>{"acme"});
  EXPECT_EQ(row(a), "completed 1 - - ");

  // A late failure records its error and clears the mark: it cannot repeat,
  // and the retry the expiry set stands.
  Store::AttemptEnd late{b, 1, "", "worker says no", 0, false};
  late.late = true;
  EXPECT_EQ(endAttempts({late}, kNow + 7), std::vector<bool>{true});
  EXPECT_EQ(row(b), "pending 1 - - worker says no");
  EXPECT_EQ(endAttempts({late}, kNow + 7), std::vector<bool>{false});
  EXPECT_FALSE(complete({{b, "acme", "1", 1}}, kNow + 8)[0].has_value());
  EXPECT_EQ(queryOne("SELECT scheduled_at FROM tasks WHERE id = ?", {std::string_view(b)}),
            std::to_string(kNow + 10));

  // Claimed again: the old attempt's reports are refused, the new one's taken.
  ASSERT_EQ(claimLeased("acme", 5, kNow + 10, {5, 5, 5, 5, 5}).size(), 3u);  // b, c, after
  EXPECT_FALSE(complete({{c, "acme", "1", 1}}, kNow + 11)[0].has_value());
  EXPECT_EQ(endAttempts({late}, kNow + 11), std::vector<bool>{false});
  EXPECT_TRUE(complete({{c, "acme", "2", 2}}, kNow + 11)[0].has_value());
}

TEST_P(LeaseTest, ExpiryQueryUsesItsIndex) {
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) "
      "VALUES ('w', 'n', 't', 'running', 1, 1)");
  exec(
      "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
      "scheduled_at, created_at, updated_at, lease_sec, lease_expires_at) "
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 5000) "
      "SELECT 't' || n, 'w', 't', 'n', CASE WHEN n % 50 = 0 THEN 'running' ELSE 'completed' END, "
      "1, 3, 0, 1, 1, 30, CASE WHEN n % 100 = 0 THEN n ELSE NULL END FROM g");
  exec("ANALYZE");
  std::string sql = (pg() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") +
                    std::string(expiredLeasesStatement(store_->driver()));
  auto plan = store_->QueryForTest(ctx_, sql, {int64_t{100}, int64_t{10}});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::string text;
  for (const auto& r : *plan)
    for (const auto& col : r)
      text += col.value_or("") + " ";
  EXPECT_NE(text.find("idx_tasks_lease_expiry"), std::string::npos) << text;
  auto found = store_->ExpiredLeases(ctx_, 300, 10);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 3u);
}

RAVLIN_BOTH_DATABASES(LeaseTest);

}  // namespace
}  // namespace ravlin::store::testing
