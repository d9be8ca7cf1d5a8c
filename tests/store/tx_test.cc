#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

using namespace std::chrono_literals;

class TxTest : public StoreTest {
 protected:
  Store::NewWorkflow workflow(const std::string& id) {
    Store::NewWorkflow nw;
    nw.workflow.id = id;
    nw.workflow.name = "n";
    nw.workflow.status = "pending";
    nw.workflow.input = "{}";
    nw.workflow.timeout_sec = 300;
    return nw;
  }
  // Whether a reader outside every transaction sees the workflow.
  bool visible(const std::string& id) {
    auto wf = store_->GetWorkflowByID(ctx_, id, "acme");
    EXPECT_TRUE(wf.ok()) << wf.error().message();
    return wf.ok() && wf->has_value();
  }
  // Writes need a connection each; one given back broken or left inside a
  // transaction would soon starve the pool, so every wait is bounded.
  Context bounded() const { return ctx_.WithDeadline(Context::Clock::now() + 20s); }
  // An insert of an API key named "k" with the given id and hash, whose
  // unique id makes a statement fail on demand.
  std::string insertKey() const {
    return store_->rebind(
        "INSERT INTO api_keys (id, key_hash, tenant_id, name, created_at) "
        "VALUES (?, ?, 'acme', 'k', 1)");
  }
};

// A transaction's writes stay its own until it commits, and vanish with a
// rollback, also when its first statement carried its BEGIN.
TEST_P(TxTest, WritesAreSeenOnlyOnceTheTransactionCommits) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    const std::string id = commit ? "wf_kept" : "wf_dropped";
    auto tx = store_->BeginWrite(bounded());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    std::vector<Store::NewWorkflow> batch;
    batch.push_back(workflow(id));
    ASSERT_FALSE(store_->CreateWorkflowsTx(ctx_, **tx, batch, "acme", 1));
    EXPECT_FALSE(visible(id));
    Error err = commit ? (*tx)->Commit() : (*tx)->Rollback();
    EXPECT_FALSE(err) << err.message();
    tx->reset();
    EXPECT_EQ(visible(id), commit);
  }
}

// A commit that leaves its sync for later (SQLite's writer) is visible on
// return, and its wait then succeeds; the next transaction may start before
// anyone waits. Where the driver cannot defer, the commit is durable on
// return and there is nothing to wait for. A commit that writes nothing
// still waits for the commits it may have read, and once those are durable
// leaves no sync.
TEST_P(TxTest, ACommitLeavingItsSyncIsVisibleAtOnceAndDurableOnceWaited) {
  std::vector<DurableWait> waits;
  for (const std::string id : {"wf_first", "wf_second"}) {
    auto tx = store_->BeginWrite(bounded());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    std::vector<Store::NewWorkflow> batch;
    batch.push_back(workflow(id));
    ASSERT_FALSE(store_->CreateWorkflowsTx(ctx_, **tx, batch, "acme", 1));
    DurableWait durable;
    Error err = (*tx)->CommitLeavingSync(&durable);
    ASSERT_FALSE(err) << err.message();
    tx->reset();
    EXPECT_TRUE(visible(id));
    EXPECT_EQ(static_cast<bool>(durable), !pg()) << id;
    if (durable) waits.push_back(std::move(durable));
  }
  // An update that finds its row changed by a commit not yet durable (the
  // way a second completion of a task finds the first) writes nothing, yet
  // must not be answered before what it read is durable.
  const std::string noMatch = store_->rebind(
      "UPDATE workflows SET name = 'again' WHERE id = 'wf_second' AND name = 'none'");
  auto reading = store_->BeginWrite(bounded());
  ASSERT_TRUE(reading.ok()) << reading.error().message();
  auto changed = (*reading)->ExecContext(ctx_, noMatch, {});
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, 0);
  DurableWait afterReading;
  ASSERT_FALSE((*reading)->CommitLeavingSync(&afterReading));
  reading->reset();
  EXPECT_EQ(static_cast<bool>(afterReading), !pg());
  if (afterReading) {
    Error err = afterReading();
    EXPECT_FALSE(err) << err.message();
  }
  for (DurableWait& wait : waits) {
    Error err = wait();
    EXPECT_FALSE(err) << err.message();
  }
  for (bool statement : {false, true}) {
    SCOPED_TRACE(statement ? "a statement that changes nothing" : "no statement");
    auto tx = store_->BeginWrite(bounded());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    if (statement) {
      ASSERT_TRUE((*tx)->ExecContext(ctx_, noMatch, {}).ok());
    }
    DurableWait durable;
    EXPECT_FALSE((*tx)->CommitLeavingSync(&durable));
    EXPECT_FALSE(static_cast<bool>(durable));
  }
}

// A first statement that fails dooms its transaction and leaves nothing
// behind; the connection goes back usable, and the same statement works in
// the next transaction. Repeated past the pool's size, so that a connection
// given back in a bad state would surface.
TEST_P(TxTest, AFailingFirstStatementLeavesTheConnectionUsable) {
  const std::string insert = insertKey();
  exec(
      "INSERT INTO api_keys (id, key_hash, tenant_id, name, created_at) "
      "VALUES ('key_taken', 'h0', 'acme', 'k', 1)");
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    auto tx = store_->BeginWrite(bounded());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    auto dup = (*tx)->ExecContext(ctx_, insert,
                                  {std::string_view("key_taken"), "h" + std::to_string(i + 1)});
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().Is(base::ErrorKind::kConstraint)) << dup.error().message();
    // PostgreSQL dooms the transaction, and its commit must say so; SQLite
    // goes on after a failed statement, with nothing of it written.
    Error committed = (*tx)->Commit();
    if (pg()) {
      EXPECT_TRUE(committed) << "a doomed transaction must not report a commit";
    }
    tx->reset();

    const std::string id = "key_" + std::to_string(i);
    auto next = store_->BeginWrite(bounded());
    ASSERT_TRUE(next.ok()) << next.error().message();
    auto ok = (*next)->ExecContext(ctx_, insert, {std::string_view(id), "g" + std::to_string(i)});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_FALSE((*next)->Commit());
  }
  EXPECT_EQ(queryOne("SELECT count(*) FROM api_keys WHERE name = 'k'"), "31");
}

// A transaction that ran nothing commits and rolls back as a no-op, and
// never holds on to its connection.
TEST_P(TxTest, AnEmptyTransactionEndsCleanly) {
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    auto tx = store_->BeginWrite(bounded());
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    Error err = i % 2 == 0 ? (*tx)->Commit() : (*tx)->Rollback();
    EXPECT_FALSE(err) << err.message();
  }
  auto tx = store_->BeginWrite(bounded());
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  std::vector<Store::NewWorkflow> batch;
  batch.push_back(workflow("wf_after"));
  ASSERT_FALSE(store_->CreateWorkflowsTx(ctx_, **tx, batch, "acme", 1));
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_TRUE(visible("wf_after"));
}

// RunSteps writes all of its steps or, when any fails, none of them, names
// the step that failed, and leaves the connection usable for the next run.
TEST_P(TxTest, RunStepsWritesAllOrNothing) {
  const std::string insert = insertKey();
  if (!pg()) {
    std::vector<WriteStep> steps(1);
    steps[0].sql = insert;
    EXPECT_TRUE(store_->RunSteps(ctx_, steps)) << "SQLite has no pipeline";
    return;
  }
  exec(
      "INSERT INTO api_keys (id, key_hash, tenant_id, name, created_at) "
      "VALUES ('key_taken', 'h_taken', 'acme', 'taken', 1)");
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // one step each; "key_taken" fails on its unique id
    std::optional<size_t> failing;
  };
  const std::vector<Case> cases = {
      {"alone", {"key_a"}, std::nullopt},
      {"several", {"key_b", "key_c", "key_d"}, std::nullopt},
      {"last fails", {"key_e", "key_taken"}, 1},
      {"first fails", {"key_taken", "key_f"}, 0},
      {"alone fails", {"key_taken"}, 0},
  };
  for (int round = 0; round < 6; ++round) {  // past the pool's idle connections
    for (const Case& c : cases) {
      const std::string suffix = "_" + std::to_string(round);
      SCOPED_TRACE(c.name + suffix);
      auto id = [&](const std::string& key) { return key == "key_taken" ? key : key + suffix; };
      std::vector<int64_t> changed(c.keys.size(), -1);
      std::vector<WriteStep> steps;
      for (size_t i = 0; i < c.keys.size(); ++i) {
        WriteStep& step = steps.emplace_back();
        step.sql = insert;
        step.args = {id(c.keys[i]), "h" + id(c.keys[i])};
        step.rows = false;
        step.wrap = [](const Error& err) { return Error::Wrap("insert key", err); };
        step.read = [&changed, i](Rows* rows, int64_t n) {
          EXPECT_EQ(rows, nullptr);
          changed[i] = n;
          return Error();
        };
      }
      std::optional<Store::StepsFailure> failed = store_->RunSteps(bounded(), steps);
      ASSERT_EQ(failed.has_value(), c.failing.has_value())
          << (failed ? failed->err.message() : std::string());
      if (failed) {
        EXPECT_EQ(failed->step, c.failing);
        EXPECT_FALSE(failed->committed);
        EXPECT_EQ(failed->err.message().rfind("insert key: ", 0), 0u) << failed->err.message();
        EXPECT_TRUE(failed->err.Is(base::ErrorKind::kConstraint)) << failed->err.message();
      }
      for (size_t i = 0; i < c.keys.size(); ++i) {
        if (c.keys[i] == "key_taken") continue;
        EXPECT_EQ(changed[i], c.failing ? -1 : 1) << c.keys[i];
        EXPECT_EQ(queryOne("SELECT count(*) FROM api_keys WHERE id = ?",
                           {std::string_view(id(c.keys[i]))}),
                  c.failing ? "0" : "1")
            << c.keys[i];
      }
    }
  }
  EXPECT_EQ(queryOne("SELECT count(*) FROM api_keys WHERE id = 'key_taken'"), "1");
}

RAVLIN_BOTH_DATABASES(TxTest);

}  // namespace
}  // namespace ravlin::store::testing
