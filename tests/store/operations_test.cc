#include <gtest/gtest.h>

#include "store/clock.h"
#include "store/workflows.h"
#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

using base::ErrorKind;

class OperationsTest : public StoreTest {
 protected:
  Workflow getWorkflow(const std::string& id, const std::string& tenant) {
    auto wf = store_->GetWorkflowByID(ctx_, id, tenant);
    EXPECT_TRUE(wf.ok()) << wf.error().message();
    EXPECT_TRUE(wf.ok() && wf->has_value()) << id;
    return wf.ok() && wf->has_value() ? **wf : Workflow{};
  }
};

TEST_P(OperationsTest, RebindFollowsTheDriver) {
  EXPECT_EQ(store_->driver(), GetParam());
  const std::string query = "SELECT '?' FROM t WHERE a = ? AND b = ?";
  EXPECT_EQ(store_->rebind(query), pg() ? "SELECT '$1' FROM t WHERE a = $2 AND b = $3" : query);
  EXPECT_EQ(store_->rebind("SELECT 1"), "SELECT 1");
}

TEST_P(OperationsTest, APIKeys) {
  APIKey key{"key_1", "hash1", "acme", "ci", 0};
  int64_t before = store::nowUnix();
  ASSERT_FALSE(store_->CreateAPIKey(ctx_, key));
  EXPECT_GE(key.created_at, before);
  EXPECT_LE(key.created_at, store::nowUnix());
  auto tenant = store_->LookupTenantByKeyHash(ctx_, "hash1");
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  EXPECT_EQ(*tenant, "acme");

  struct Case {
    const char* what;
    APIKey key;
  };
  const Case dups[] = {{"same id", {"key_1", "hash2", "t", "", 0}},
                       {"same hash", {"key_2", "hash1", "t", "", 0}}};
  for (Case c : dups) {
    SCOPED_TRACE(c.what);
    Error err = store_->CreateAPIKey(ctx_, c.key);
    EXPECT_TRUE(err.message().starts_with("create api key: ")) << err.message();
    EXPECT_TRUE(err.Is(ErrorKind::kConstraint));
    EXPECT_FALSE(err.cause().ok());
  }

  auto missing = store_->LookupTenantByKeyHash(ctx_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("lookup tenant: ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRows));

  // An empty name is stored as the empty text, not NULL.
  APIKey unnamed{"key_3", "hash3", "acme", "", 0};
  ASSERT_FALSE(store_->CreateAPIKey(ctx_, unnamed));
  EXPECT_EQ(queryOne("SELECT name FROM api_keys WHERE id = 'key_3'"), "");
}

TEST_P(OperationsTest, CreateAndReadWorkflow) {
  std::vector<Store::NewWorkflow> batch(1);
  batch[0].workflow = {"wf_1", "build", "someone-else", "pending", R"({"a":1})", "", "", 60, 0, 0};
  create(batch, "acme", 1234);
  const Workflow& wf = batch[0].workflow;
  EXPECT_EQ(wf.tenant_id, "acme");  // the tenant passed wins
  EXPECT_EQ(wf.created_at, 1234);
  EXPECT_EQ(wf.updated_at, 1234);

  Workflow got = getWorkflow("wf_1", "acme");
  EXPECT_EQ(got.id, "wf_1");
  EXPECT_EQ(got.name, "build");
  EXPECT_EQ(got.tenant_id, "acme");
  EXPECT_EQ(got.status, "pending");
  EXPECT_EQ(got.input, R"({"a":1})");
  EXPECT_EQ(got.output, "");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.timeout_sec, 60);
  EXPECT_EQ(got.created_at, wf.created_at);
  EXPECT_EQ(got.updated_at, wf.updated_at);
  EXPECT_EQ(queryOne("SELECT output FROM workflows"), "<null>");
  EXPECT_EQ(queryOne("SELECT error FROM workflows"), "<null>");

  auto other = store_->GetWorkflowByID(ctx_, "wf_1", "intruder");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto none = store_->GetWorkflowByID(ctx_, "wf_404", "acme");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_P(OperationsTest, NullColumnsInReaders) {
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) VALUES "
      "('wf_n', 'n', '', 'running', 1, 2)");
  Workflow wf = getWorkflow("wf_n", "");
  EXPECT_EQ(wf.input, "");
  EXPECT_EQ(wf.output, "");
  EXPECT_EQ(wf.error, "");
  EXPECT_EQ(wf.timeout_sec, 300);

  exec(
      "INSERT INTO tasks (id, workflow_id, name, status, created_at, updated_at) VALUES "
      "('t_n', 'wf_n', 'n', 'pending', 1, 1)");
  exec("UPDATE tasks SET scheduled_at = NULL, input = NULL WHERE id = 't_n'");
  auto t = store_->GetTaskByID(ctx_, "t_n", "");
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ((*t)->scheduled_at, 0);
  EXPECT_EQ((*t)->input, "");
  EXPECT_EQ((*t)->attempt, 0);
  EXPECT_EQ((*t)->max_attempts, 3);

  exec("UPDATE tasks SET attempt = NULL WHERE id = 't_n'");
  t = store_->GetTaskByID(ctx_, "t_n", "");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().message().starts_with("get task: ")) << t.error().message();
  EXPECT_NE(t.error().message().find("attempt"), std::string::npos) << t.error().message();
  auto list = store_->GetTasksOfWorkflows(ctx_, {"wf_n"});
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().message().starts_with("scan task: ")) << list.error().message();

  if (!pg()) {
    // SQLite keeps a text in an INTEGER column; it must not read as 0.
    exec("UPDATE workflows SET timeout_sec = 'soon' WHERE id = 'wf_n'");
    auto byStatus = store_->GetWorkflowsByStatus(ctx_, "running");
    ASSERT_FALSE(byStatus.ok());
    EXPECT_TRUE(byStatus.error().message().starts_with("scan workflow: "))
        << byStatus.error().message();
    auto one = store_->GetWorkflowByID(ctx_, "wf_n", "");
    ASSERT_FALSE(one.ok());
    EXPECT_TRUE(one.error().message().starts_with("get workflow: ")) << one.error().message();
  }
}

TEST_P(OperationsTest, ListWorkflowsNewestFirstWithinTenant) {
  std::string oldest = addWorkflow("acme", {});
  std::string middle = addWorkflow("acme", {}, "running");
  std::string newest = addWorkflow("acme", {});
  addWorkflow("other", {});
  exec("UPDATE workflows SET created_at = 100 WHERE id = ?", {std::string_view(oldest)});
  exec("UPDATE workflows SET created_at = 200 WHERE id = ?", {std::string_view(middle)});
  exec("UPDATE workflows SET created_at = 300 WHERE id = ?", {std::string_view(newest)});
  exec("UPDATE workflows SET status = 'running' WHERE id = ?", {std::string_view(middle)});

  struct Case {
    std::string status;
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 20, 0, {newest, middle, oldest}},
      {"", 2, 0, {newest, middle}},
      {"", 2, 2, {oldest}},
      {"", 2, 3, {}},
      {"running", 20, 0, {middle}},
      {"completed", 20, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.limit) + " " + std::to_string(c.offset));
    auto list = store_->ListWorkflows(ctx_, "acme", c.status, c.limit, c.offset);
    ASSERT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> ids;
    for (const Workflow& wf : *list) {
      EXPECT_EQ(wf.tenant_id, "acme");
      ids.push_back(wf.id);
    }
    EXPECT_EQ(ids, c.want);
  }
  auto empty = store_->ListWorkflows(ctx_, "nobody", "", 20, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// A page of the listing reads as many workflows as it shows (and skips), not
// every workflow of the tenant: sorting them all made a page of 20 take
// 0.5 s with 300,000 workflows, and the console asks for one every two
// seconds. Both the plain and the status-filtered listing are walked in
// creation order from an index, so the plan has no sort of its own.
TEST_P(OperationsTest, ListingAPageSortsNothing) {
  exec(pg() ? "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) SELECT "
              "'w' || n, 'n', CASE WHEN n % 10 = 0 THEN 'other' ELSE 'acme' END, CASE WHEN n % 3 "
              "= 0 THEN 'running' ELSE 'completed' END, n, n FROM generate_series(1, 20000) n"
            : "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) WITH "
              "RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 20000) SELECT "
              "'w' || n, 'n', CASE WHEN n % 10 = 0 THEN 'other' ELSE 'acme' END, CASE WHEN n % 3 "
              "= 0 THEN 'running' ELSE 'completed' END, n, n FROM g");
  exec("ANALYZE");
  for (const char* status : {"", "running"}) {
    SCOPED_TRACE(std::string("status ") + status);
    Statement st = listWorkflowsStatement(store_->driver(), "acme", status, 20, 40);
    auto plan =
        store_->QueryForTest(ctx_, (pg() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + st.sql, st.args);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    std::string text;
    for (const auto& row : *plan) {
      for (const auto& col : row)
        text += col.value_or("") + " ";
      text += "\n";
    }
    for (const char* sorts : {"TEMP B-TREE", "Sort", "Seq Scan", "SCAN workflows"}) {
      EXPECT_EQ(text.find(sorts), std::string::npos) << text;
    }
    auto page = store_->ListWorkflows(ctx_, "acme", status, 20, 40);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_EQ(page->size(), 20u);
    for (size_t i = 1; i < page->size(); ++i)
      EXPECT_GT((*page)[i - 1].created_at, (*page)[i].created_at);
  }
}

TEST_P(OperationsTest, WorkflowsByStatusSpanTenants) {
  std::string a = addWorkflow("a", {}, "running");
  std::string b = addWorkflow("b", {}, "running");
  addWorkflow("a", {});
  auto running = store_->GetWorkflowsByStatus(ctx_, "running");
  ASSERT_TRUE(running.ok()) << running.error().message();
  std::vector<std::string> ids;
  for (const Workflow& wf : *running)
    ids.push_back(wf.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  auto none = store_->GetWorkflowsByStatus(ctx_, "completed");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(OperationsTest, CancelWorkflow) {
  std::string pending = addWorkflow("acme", {{"a"}, {"b", "running"}});
  std::string running = addWorkflow("acme", {}, "running");
  std::string completed = addWorkflow("acme", {}, "completed");

  ASSERT_FALSE(store_->CancelWorkflow(ctx_, pending, "acme"));
  Workflow wf = getWorkflow(pending, "acme");
  EXPECT_EQ(wf.status, "failed");
  EXPECT_EQ(wf.error, "cancelled");
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, running, "acme"));
  EXPECT_EQ(getWorkflow(running, "acme").status, "failed");

  // Cancelling writes the workflow row alone.
  auto tasks = store_->GetTasksOfWorkflows(ctx_, {pending});
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 2u);
  for (const Task& t : *tasks)
    EXPECT_EQ(t.status, t.name == "a" ? "pending" : "running");

  struct Case {
    const char* what;
    std::string id, tenant;
  };
  const Case refused[] = {
      {"again", pending, "acme"},
      {"completed", completed, "acme"},
      {"other tenant", addWorkflow("other", {}), "acme"},
      {"missing", "wf_404", "acme"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Error err = store_->CancelWorkflow(ctx_, c.id, c.tenant);
    EXPECT_EQ(err.message(), "workflow not found or not cancellable");
    EXPECT_TRUE(err.cause().ok());  // no cause
  }
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE tenant_id = 'other'"), "pending");
  EXPECT_EQ(getWorkflow(completed, "acme").error, "");
}

TEST_P(OperationsTest, WorkflowStatusMovesOnlyFromItsExpectedStatus) {
  // A claim starts a pending workflow; settlement applies only to a running one.
  std::string id = addWorkflow("acme", {{"a"}});
  exec("UPDATE workflows SET updated_at = 5 WHERE id = ?", {std::string_view(id)});
  ASSERT_EQ(claim("acme", 1, 50).size(), 1u);
  Workflow wf = getWorkflow(id, "acme");
  EXPECT_EQ(wf.status, "running");
  EXPECT_EQ(wf.updated_at, 50);

  // A cancel that lands first is never overwritten.
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, id, "acme"));
  std::string other = addWorkflow("acme", {}, "running");
  std::string stays = addWorkflow("acme", {}, "running");
  auto settled = store_->SettleRunningWorkflows(ctx_, {{id, "completed", "{}"},
                                                       {other, "completed", R"({"a":1})"},
                                                       {stays, "failed", std::nullopt},
                                                       {"wf_404", "failed", std::nullopt}});
  ASSERT_TRUE(settled.ok()) << settled.error().message();
  EXPECT_EQ(*settled, (std::vector<bool>{false, true, true, false}));
  wf = getWorkflow(id, "acme");
  EXPECT_EQ(wf.status, "failed");
  EXPECT_EQ(wf.error, "cancelled");
  EXPECT_EQ(wf.output, "");
  wf = getWorkflow(other, "acme");
  EXPECT_EQ(wf.status, "completed");
  EXPECT_EQ(wf.output, R"({"a":1})");
  wf = getWorkflow(stays, "acme");
  EXPECT_EQ(wf.status, "failed");
  EXPECT_EQ(queryOne("SELECT output FROM workflows WHERE id = ?", {std::string_view(stays)}),
            "<null>");

  settled = store_->SettleRunningWorkflows(ctx_, {{other, "failed", std::nullopt}});
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(*settled, std::vector<bool>{false});
  EXPECT_EQ(getWorkflow(other, "acme").status, "completed");
}

TEST_P(OperationsTest, TasksCreateReadUpdate) {
  std::string wf = addWorkflow("acme", {{"a", "pending", "", 0}, {"b", "pending", "a", 7}});
  auto t = store_->GetTaskByID(ctx_, wf + "_1", "acme");
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_TRUE(t->has_value());
  const Task& b = **t;
  EXPECT_EQ(b.workflow_id, wf);
  EXPECT_EQ(b.tenant_id, "acme");
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.status, "pending");
  EXPECT_EQ(b.attempt, 0);
  EXPECT_EQ(b.max_attempts, 3);
  EXPECT_EQ(b.depends_on, "a");
  EXPECT_EQ(b.scheduled_at, 7);
  EXPECT_EQ(b.output, "");
  EXPECT_EQ(b.created_at, b.updated_at);

  auto other = store_->GetTaskByID(ctx_, wf + "_1", "intruder");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  auto all = store_->GetTasksOfWorkflows(ctx_, {wf});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  auto none = store_->GetTasksOfWorkflows(ctx_, {"wf_404"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A failed attempt writes its error and next time, and clears the output.
  ASSERT_EQ(claim("acme", 1, 10).size(), 1u);
  exec("UPDATE tasks SET output = 'partial' WHERE id = ?", {std::string_view(wf + "_0")});
  ASSERT_EQ(endAttempts({{wf + "_0", 1, "pending", "boom", 42, false}}, 11),
            std::vector<bool>{true});
  t = store_->GetTaskByID(ctx_, wf + "_0", "acme");
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->status, "pending");
  EXPECT_EQ((*t)->output, "");
  EXPECT_EQ((*t)->error, "boom");
  EXPECT_EQ((*t)->scheduled_at, 42);
  EXPECT_EQ((*t)->updated_at, 11);
  EXPECT_EQ(endAttempts({{"task_404", 1, "failed", "", 0, false}}, 11), std::vector<bool>{false});
}

TEST_P(OperationsTest, TaskReportsTakeEffectOnce) {
  std::string wf = addWorkflow("acme", {{"a"}});
  std::string id = wf + "_0";
  EXPECT_FALSE(complete({{id, "acme", "{}"}}, 10).at(0));  // still pending
  ASSERT_EQ(claim("acme", 1, 10).size(), 1u);
  EXPECT_TRUE(complete({{id, "acme", R"({"ok":true})"}}, 10).at(0));
  // A second report loses, whatever it says.
  EXPECT_EQ(endAttempts({{id, 1, "pending", "late", 99, false}, {id, 1, "", "", 0, true, 1}}, 10),
            (std::vector<bool>{false, false}));
  EXPECT_FALSE(complete({{id, "acme", "{}"}}, 10).at(0));
  auto t = store_->GetTaskByID(ctx_, id, "acme");
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->status, "completed");
  EXPECT_EQ((*t)->output, R"({"ok":true})");
  EXPECT_EQ((*t)->error, "");
  EXPECT_EQ((*t)->attempt, 1);
}

TEST_P(OperationsTest, TransactionRollsBackWhenATaskInsertFails) {
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx.ok());
  std::vector<Store::NewWorkflow> batch(1);
  batch[0].workflow = {"wf_tx", "n", "", "pending", "", "", "", 1, 0, 0};
  Task& t = batch[0].tasks.emplace_back();
  t.id = "task_tx";
  t.workflow_id = "wf_missing";  // violates the reference
  t.name = "a";
  t.status = "pending";
  Error err = store_->CreateWorkflowsTx(ctx_, **tx, batch, "acme", 1);
  EXPECT_TRUE(err.message().starts_with("create task: ")) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kConstraint)) << err.message();
  EXPECT_EQ(batch[0].tasks[0].tenant_id, "acme");  // the record keeps what was written into it
  tx->reset();                                     // destroyed without commit
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows"), "0");

  // Duplicate workflow ids fail behind their own prefix, and take the rest
  // of the batch with them.
  std::string existing = addWorkflow("acme", {});
  std::vector<Store::NewWorkflow> dup(2);
  dup[0].workflow = {"wf_new", "n", "", "pending", "", "", "", 1, 0, 0};
  dup[1].workflow = {existing, "n", "", "pending", "", "", "", 1, 0, 0};
  auto tx2 = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx2.ok());
  err = store_->CreateWorkflowsTx(ctx_, **tx2, dup, "acme", 1);
  EXPECT_TRUE(err.message().starts_with("create workflow: ")) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kConstraint));
  tx2->reset();
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows"), "1");
}

TEST_P(OperationsTest, RollbackAfterCommitDoesNothing) {
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx.ok());
  std::vector<Store::NewWorkflow> batch(1);
  batch[0].workflow = {"wf_c", "n", "", "pending", "", "", "", 1, 0, 0};
  ASSERT_FALSE(store_->CreateWorkflowsTx(ctx_, **tx, batch, "", 1));
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_FALSE((*tx)->Rollback());
  EXPECT_TRUE((*tx)->Commit());  // a second commit is refused
  auto after = (*tx)->ExecContext(ctx_, "SELECT 1", {});
  EXPECT_FALSE(after.ok());
  tx->reset();
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows"), "1");
}

RAVLIN_BOTH_DATABASES(OperationsTest);

}  // namespace
}  // namespace ravlin::store::testing
