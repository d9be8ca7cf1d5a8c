#include "store/claim.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

constexpr int64_t kNow = 1000;

class ClaimTest : public StoreTest {
 protected:
  std::optional<Task> claim(const std::string& tenant, int64_t now = kNow) {
    auto t = store_->ClaimPendingTask(ctx_, tenant, now);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : std::nullopt;
  }
  // Names of the tasks claimed, in order, until none is ready.
  std::vector<std::string> claimAll(const std::string& tenant, int64_t now = kNow) {
    std::vector<std::string> names;
    while (auto t = claim(tenant, now)) {
      names.push_back(t->name);
      if (names.size() > 100) break;
    }
    return names;
  }
};

TEST_P(ClaimTest, NothingReadyYieldsNoneAndWritesNothing) {
  EXPECT_FALSE(claim("acme"));
  std::string wf = addWorkflow("acme", {{"a", "running"}, {"b", "completed"}});
  std::string before = queryOne("SELECT MAX(updated_at) FROM tasks");
  EXPECT_FALSE(claim("acme"));
  EXPECT_EQ(queryOne("SELECT MAX(updated_at) FROM tasks"), before);
}

TEST_P(ClaimTest, ReadinessFollowsDependencies) {
  struct Case {
    const char* what;
    std::vector<TaskSpec> tasks;
    std::vector<std::string> claimed;  // in order
  };
  const Case cases[] = {
      {"no dependencies", {{"a"}}, {"a"}},
      {"waits for a pending sibling", {{"a"}, {"b", "pending", "a"}}, {"a"}},
      {"completed sibling releases", {{"a", "completed"}, {"b", "pending", "a"}}, {"b"}},
      {"needs all of a,b", {{"a", "completed"}, {"b", "running"}, {"c", "pending", "a,b"}}, {}},
      {"all of a,b done", {{"a", "completed"}, {"b", "completed"}, {"c", "pending", "a,b"}}, {"c"}},
      {"unknown name is satisfied", {{"c", "pending", "ghost"}}, {"c"}},
      {"naming itself never runs", {{"s", "pending", "s"}}, {}},
      {"failed sibling holds back", {{"f", "failed"}, {"d", "pending", "f"}}, {}},
      {"underscore is no wildcard", {{"step_", "running"}, {"x", "pending", "step1"}}, {"x"}},
      {"percent is no wildcard", {{"a%", "running"}, {"x", "pending", "abc"}}, {"x"}},
      {"names match exactly", {{"a%", "running"}, {"x", "pending", "a%"}}, {}},
      {"case matters", {{"Build", "running"}, {"x", "pending", "build"}}, {"x"}},
      {"same case holds", {{"build", "running"}, {"x", "pending", "build"}}, {}},
      {"no trimming", {{"b", "running"}, {"x", "pending", "a, b"}}, {"x"}},
      {"blank is part of the name", {{" b", "running"}, {"x", "pending", "a, b"}}, {}},
      {"no partial names", {{"ab", "running"}, {"x", "pending", "a,b"}}, {"x"}},
      {"backslash is ordinary", {{"a\\", "running"}, {"x", "pending", "a\\"}}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tenant = "case" + std::to_string(n++);  // each case alone in its tenant
    addWorkflow(tenant, c.tasks);
    EXPECT_EQ(claimAll(tenant), c.claimed);
  }
}

TEST_P(ClaimTest, DependencyOnlyCountsSiblingsOfTheSameWorkflow) {
  addWorkflow("acme", {{"a", "running"}});
  addWorkflow("acme", {{"b", "pending", "a"}});
  EXPECT_EQ(claimAll("acme"), (std::vector<std::string>{"b"}));
}

TEST_P(ClaimTest, ScheduledTime) {
  addWorkflow("acme", {{"later", "pending", "", kNow + 1}, {"now", "pending", "", kNow}});
  EXPECT_EQ(claimAll("acme", kNow), (std::vector<std::string>{"now"}));
  EXPECT_EQ(claimAll("acme", kNow + 1), (std::vector<std::string>{"later"}));

  std::string wf = addWorkflow("nulls", {{"n"}});
  exec("UPDATE tasks SET scheduled_at = NULL WHERE workflow_id = ?", {std::string_view(wf)});
  EXPECT_FALSE(claim("nulls", INT64_MAX));
}

TEST_P(ClaimTest, EarliestScheduledFirst) {
  addWorkflow(
      "acme",
      {{"five", "pending", "", 5}, {"zero", "pending", "", 0}, {"three", "pending", "", 3}});
  EXPECT_EQ(claimAll("acme", 10), (std::vector<std::string>{"zero", "three", "five"}));
}

TEST_P(ClaimTest, ClaimMarksRunningAndCountsAttempts) {
  std::string wf = addWorkflow("acme", {{"a"}});
  std::string id = wf + "_0";
  auto first = claim("acme", kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->workflow_id, wf);
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(first->attempt, 1);
  EXPECT_EQ(first->input, "");
  EXPECT_EQ(queryOne("SELECT status || ' ' || attempt || ' ' || updated_at FROM tasks WHERE id = ?",
                     {std::string_view(id)}),
            "running 1 " + std::to_string(kNow));

  // A failure sends it back with a later time; the next claim counts 2.
  ASSERT_FALSE(store_->UpdateTask(ctx_, id, "pending", "", "oops", kNow + 5));
  EXPECT_FALSE(claim("acme", kNow + 4));
  auto second = claim("acme", kNow + 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attempt, 2);
  EXPECT_EQ(second->error, "oops");

  // Attempts used up play no part in readiness.
  ASSERT_FALSE(store_->UpdateTask(ctx_, id, "pending", "", "", 0));
  exec("UPDATE tasks SET attempt = max_attempts WHERE id = ?", {std::string_view(id)});
  auto third = claim("acme");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->attempt, 4);
}

TEST_P(ClaimTest, TenantsAreApart) {
  addWorkflow("acme", {{"a"}});
  addWorkflow("", {{"local"}});
  EXPECT_FALSE(claim("other"));
  EXPECT_EQ(claimAll(""), (std::vector<std::string>{"local"}));
  EXPECT_EQ(claimAll("acme"), (std::vector<std::string>{"a"}));
}

TEST_P(ClaimTest, WorkflowStatusPlaysNoPart) {
  std::string wf = addWorkflow("acme", {{"a"}});
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, wf, "acme"));
  EXPECT_EQ(claimAll("acme"), (std::vector<std::string>{"a"}));
}

// Claims with `threads` threads on each store until none is ready; each
// thread records what it got.
std::vector<std::string> race(const std::vector<Store*>& stores, int threads,
                              bool startWorkflow = false) {
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::string> errors;
  std::vector<std::thread> pool;
  for (Store* s : stores) {
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, s, startWorkflow] {
        auto ctx = base::Context::Background();
        for (;;) {
          auto t = startWorkflow ? s->ClaimTaskAndStartWorkflow(ctx, "race", kNow)
                                 : s->ClaimPendingTask(ctx, "race", kNow);
          std::lock_guard lock(mu);
          if (!t.ok()) {
            errors.push_back(t.error().message());
            return;
          }
          if (!t->has_value()) return;
          got.push_back((*t)->id);
        }
      });
    }
  }
  for (auto& t : pool)
    t.join();
  for (const auto& e : errors)
    ADD_FAILURE() << e;
  return got;
}

TEST_P(ClaimTest, ConcurrentClaimersNeverShareATask) {
  std::vector<TaskSpec> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back({"t" + std::to_string(i)});
  for (int w = 0; w < 5; ++w)
    addWorkflow("race", tasks);

  std::vector<std::string> got = race({store_.get()}, 16);
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), unique.size()) << "a task was handed out twice";
  // Claimers that find only locked rows may stop early; what is left is
  // still there for the next poll, never lost.
  EXPECT_EQ(unique.size() + claimAll("race").size(), 50u);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'running' AND attempt = 1"), "50");
}

TEST_P(ClaimTest, TwoStoreHandlesNeverShareATask) {
  auto second = Store::Open(db_->dsn());
  ASSERT_TRUE(second.ok()) << second.error().message();
  std::vector<TaskSpec> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back({"t" + std::to_string(i)});
  for (int w = 0; w < 5; ++w)
    addWorkflow("race", tasks);

  std::vector<std::string> got = race({store_.get(), second->get()}, 8);
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), unique.size()) << "a task was handed out twice";
  EXPECT_EQ(unique.size() + claimAll("race").size(), 50u);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'running' AND attempt = 1"), "50");
}

TEST_P(ClaimTest, FindsTheTaskThroughTheTenantStatusIndex) {
  // Enough rows, spread over tenants and workflows, that a scan would cost.
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) "
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 500) "
      "SELECT 'w' || n, 'n', 't' || (n % 50), 'running', 1, 1 FROM g");
  exec(
      "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
      "scheduled_at, created_at, updated_at) "
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 20000) "
      "SELECT 't' || n, 'w' || (n % 500 + 1), 't' || ((n % 500 + 1) % 50), 'n' || n, "
      "CASE WHEN n % 10 = 0 THEN 'pending' ELSE 'completed' END, 0, 3, 0, 1, 1 FROM g");
  exec("ANALYZE");
  std::string sql = pg() ? "EXPLAIN " + std::string(claimStatementPG())
                         : "EXPLAIN QUERY PLAN " + std::string(selectReadyStatementSQLite());
  auto plan = pg() ? store_->QueryForTest(ctx_, sql, {kNow, "t1", kNow})
                   : store_->QueryForTest(ctx_, sql, {"t1", kNow});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::string text;
  for (const auto& row : *plan) {
    for (const auto& col : row)
      text += col.value_or("") + " ";
    text += "\n";
  }
  EXPECT_NE(text.find("idx_tasks_tenant_status"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_tasks_workflow_id"), std::string::npos) << text;
  EXPECT_TRUE(claim("t1"));
}

RAVLIN_BOTH_DATABASES(ClaimTest);

}  // namespace
}  // namespace ravlin::store::testing

namespace ravlin::store::testing {
namespace {

TEST_P(ClaimTest, ClaimAndStartMovesOnlyAPendingWorkflow) {
  std::string pending = addWorkflow("acme", {{"a"}});
  std::string cancelled = addWorkflow("other", {{"b"}});
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, cancelled, "other"));

  auto a = store_->ClaimTaskAndStartWorkflow(ctx_, "acme", kNow);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->name, "a");
  EXPECT_EQ((*a)->status, "running");
  EXPECT_EQ((*a)->attempt, 1);
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = '" + pending + "'"), "running");
  EXPECT_EQ(queryOne("SELECT updated_at FROM workflows WHERE id = '" + pending + "'"),
            std::to_string(kNow));

  // A cancelled workflow's task is still handed out; the cancel stands.
  auto b = store_->ClaimTaskAndStartWorkflow(ctx_, "other", kNow);
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = '" + cancelled + "'"), "failed");
  EXPECT_EQ(queryOne("SELECT error FROM workflows WHERE id = '" + cancelled + "'"), "cancelled");

  auto none = store_->ClaimTaskAndStartWorkflow(ctx_, "acme", kNow);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_P(ClaimTest, ClaimAndStartRaceNeverSharesATask) {
  std::vector<TaskSpec> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back({"t" + std::to_string(i)});
  for (int w = 0; w < 5; ++w)
    addWorkflow("race", tasks);
  std::vector<std::string> got = race({store_.get()}, 16, true);
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), unique.size()) << "a task was handed out twice";
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE status = 'running'"), "5");
}

TEST_P(ClaimTest, ClaimAndStartFailsUnderACancelledContext) {
  addWorkflow("acme", {{"a"}});
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto t = store_->ClaimTaskAndStartWorkflow(cancelled, "acme", kNow);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(base::ErrorKind::kCancelled)) << t.error().message();
  EXPECT_EQ(queryOne("SELECT status FROM tasks"), "pending");
}

}  // namespace
}  // namespace ravlin::store::testing

namespace ravlin::store::testing {
namespace {

TEST_P(ClaimTest, CompleteRunningTaskWritesOnlyARunningTaskOfTheTenant) {
  addWorkflow("acme", {{"a"}, {"b"}});
  auto claimed = claim("acme");
  ASSERT_TRUE(claimed);
  exec("UPDATE tasks SET error = 'earlier failure' WHERE id = '" + claimed->id + "'");

  auto other = store_->CompleteRunningTask(ctx_, claimed->id, "other", "1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  auto done = store_->CompleteRunningTask(ctx_, claimed->id, "acme", R"({"k": 1})");
  ASSERT_TRUE(done.ok()) << done.error().message();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->name, claimed->name);
  EXPECT_EQ((*done)->status, "completed");
  EXPECT_EQ((*done)->output, R"({"k": 1})");
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = '" + claimed->id + "'"), "completed");
  EXPECT_EQ(queryOne("SELECT output FROM tasks WHERE id = '" + claimed->id + "'"), R"({"k": 1})");
  EXPECT_EQ(queryOne("SELECT error FROM tasks WHERE id = '" + claimed->id + "'"), "");

  auto twice = store_->CompleteRunningTask(ctx_, claimed->id, "acme", "2");
  ASSERT_TRUE(twice.ok());
  EXPECT_FALSE(twice->has_value());
  std::string pendingID = queryOne("SELECT id FROM tasks WHERE status = 'pending'");
  auto pending = store_->CompleteRunningTask(ctx_, pendingID, "acme", "3");
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending->has_value());
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = '" + pendingID + "'"), "pending");
}

}  // namespace
}  // namespace ravlin::store::testing
