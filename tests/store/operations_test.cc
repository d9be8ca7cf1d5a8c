#include <ctime>

#include <gtest/gtest.h>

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
  int64_t before = std::time(nullptr);
  ASSERT_FALSE(store_->CreateAPIKey(ctx_, key));
  EXPECT_GE(key.created_at, before);
  EXPECT_LE(key.created_at, std::time(nullptr));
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
  auto tx = store_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  Workflow wf{"wf_1", "build", "someone-else", "pending", R"({"a":1})", "", "", 60, 0, 0};
  ASSERT_FALSE(store_->CreateWorkflowTx(ctx_, **tx, wf, "acme"));
  EXPECT_EQ(wf.tenant_id, "acme");  // the tenant passed wins
  EXPECT_GT(wf.created_at, 0);
  EXPECT_EQ(wf.created_at, wf.updated_at);
  ASSERT_FALSE((*tx)->Commit());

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
  auto list = store_->GetTasksByWorkflowID(ctx_, "wf_n");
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

TEST_P(OperationsTest, UnconditionalWorkflowUpdates) {
  std::string id = addWorkflow("acme", {});
  exec("UPDATE workflows SET updated_at = 5 WHERE id = ?", {std::string_view(id)});
  ASSERT_FALSE(store_->UpdateWorkflowStatus(ctx_, id, "running"));
  Workflow wf = getWorkflow(id, "acme");
  EXPECT_EQ(wf.status, "running");
  EXPECT_GT(wf.updated_at, 5);
  ASSERT_FALSE(store_->UpdateWorkflowStatusAndOutput(ctx_, id, "completed", R"({"x":"1"})"));
  wf = getWorkflow(id, "acme");
  EXPECT_EQ(wf.status, "completed");
  EXPECT_EQ(wf.output, R"({"x":"1"})");
  // Whatever the current status, and with no such row, they succeed.
  EXPECT_FALSE(store_->UpdateWorkflowStatus(ctx_, id, "pending"));
  EXPECT_EQ(getWorkflow(id, "acme").status, "pending");
  EXPECT_FALSE(store_->UpdateWorkflowStatus(ctx_, "wf_404", "running"));
  EXPECT_FALSE(store_->UpdateWorkflowStatusAndOutput(ctx_, "wf_404", "completed", "{}"));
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
  auto tasks = store_->GetTasksByWorkflowID(ctx_, pending);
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

TEST_P(OperationsTest, ConditionalWorkflowWrites) {
  std::string id = addWorkflow("acme", {});
  auto moved = store_->UpdateWorkflowStatusIf(ctx_, id, "pending", "running");
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE(*moved);
  moved = store_->UpdateWorkflowStatusIf(ctx_, id, "pending", "running");
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);

  // A cancel that lands first is never overwritten.
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, id, "acme"));
  auto done = store_->UpdateWorkflowStatusAndOutputIf(ctx_, id, "running", "completed", "{}");
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_FALSE(*done);
  Workflow wf = getWorkflow(id, "acme");
  EXPECT_EQ(wf.status, "failed");
  EXPECT_EQ(wf.error, "cancelled");
  EXPECT_EQ(wf.output, "");

  std::string other = addWorkflow("acme", {}, "running");
  done = store_->UpdateWorkflowStatusAndOutputIf(ctx_, other, "running", "completed", R"({"a":1})");
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done);
  wf = getWorkflow(other, "acme");
  EXPECT_EQ(wf.status, "completed");
  EXPECT_EQ(wf.output, R"({"a":1})");
  auto missing = store_->UpdateWorkflowStatusIf(ctx_, "wf_404", "pending", "running");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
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

  auto all = store_->GetTasksByWorkflowID(ctx_, wf);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  auto none = store_->GetTasksByWorkflowID(ctx_, "wf_404");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(store_->UpdateTask(ctx_, wf + "_1", "completed", "", "boom", 42));
  EXPECT_EQ(queryOne("SELECT output FROM tasks WHERE id = ?", {std::string_view(wf + "_1")}), "");
  t = store_->GetTaskByID(ctx_, wf + "_1", "acme");
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->status, "completed");
  EXPECT_EQ((*t)->error, "boom");
  EXPECT_EQ((*t)->scheduled_at, 42);
  EXPECT_FALSE(store_->UpdateTask(ctx_, "task_404", "completed", "{}", "", 0));
}

TEST_P(OperationsTest, UpdateTaskIfRunningTakesEffectOnce) {
  std::string wf = addWorkflow("acme", {{"a"}});
  std::string id = wf + "_0";
  auto r = store_->UpdateTaskIfRunning(ctx_, id, "completed", "{}", "", 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);  // still pending
  ASSERT_TRUE(store_->ClaimPendingTask(ctx_, "acme", 10).ok());
  r = store_->UpdateTaskIfRunning(ctx_, id, "completed", R"({"ok":true})", "", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  r = store_->UpdateTaskIfRunning(ctx_, id, "pending", "", "late", 99);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);  // a second report loses
  auto t = store_->GetTaskByID(ctx_, id, "acme");
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->status, "completed");
  EXPECT_EQ((*t)->output, R"({"ok":true})");
}

TEST_P(OperationsTest, TransactionRollsBackWhenATaskInsertFails) {
  auto tx = store_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  Workflow wf{"wf_tx", "n", "", "pending", "", "", "", 1, 0, 0};
  ASSERT_FALSE(store_->CreateWorkflowTx(ctx_, **tx, wf, "acme"));
  Task t;
  t.id = "task_tx";
  t.workflow_id = "wf_missing";  // violates the reference
  t.name = "a";
  t.status = "pending";
  Error err = store_->CreateTaskTx(ctx_, **tx, t, "acme");
  EXPECT_TRUE(err.message().starts_with("create task: ")) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kConstraint)) << err.message();
  EXPECT_EQ(t.tenant_id, "acme");  // the record keeps what was written into it
  tx->reset();                     // destroyed without commit
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows"), "0");

  // Duplicate workflow ids fail behind their own prefix.
  Workflow dup{addWorkflow("acme", {}), "n", "", "pending", "", "", "", 1, 0, 0};
  auto tx2 = store_->Begin(ctx_);
  ASSERT_TRUE(tx2.ok());
  err = store_->CreateWorkflowTx(ctx_, **tx2, dup, "acme");
  EXPECT_TRUE(err.message().starts_with("create workflow: ")) << err.message();
  EXPECT_TRUE(err.Is(ErrorKind::kConstraint));
}

TEST_P(OperationsTest, RollbackAfterCommitDoesNothing) {
  auto tx = store_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  Workflow wf{"wf_c", "n", "", "pending", "", "", "", 1, 0, 0};
  ASSERT_FALSE(store_->CreateWorkflowTx(ctx_, **tx, wf, ""));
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
