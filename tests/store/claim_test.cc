#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/write_batch.h"
#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

constexpr int64_t kNow = 1000;

class ClaimTest : public StoreTest {
 protected:
  // Names of the tasks claimed one at a time, in order, until none is ready.
  std::vector<std::string> claimAll(const std::string& tenant, int64_t now = kNow) {
    std::vector<std::string> names;
    for (;;) {
      std::vector<Task> got = claim(tenant, 1, now);
      EXPECT_LE(got.size(), 1u);
      if (got.empty() || names.size() > 100) break;
      names.push_back(got.front().name);
    }
    return names;
  }
  std::optional<Task> claimOne(const std::string& tenant, int64_t now = kNow) {
    std::vector<Task> got = claim(tenant, 1, now);
    if (got.empty()) return std::nullopt;
    return got.front();
  }
  // Runs `sql` in `tx` and returns its rows' first column, a line each: a
  // plan, for the statements prepared under the server's plan settings.
  std::string lines(Tx& tx, const std::string& sql) {
    auto rows = tx.QueryContext(ctx_, sql, {});
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    std::string text;
    while (rows.ok() && rows->Next()) {
      auto line = rows->row().Text(0);
      text += (line.ok() ? *line : std::string()) + "\n";
    }
    return text;
  }
  // Prepares `sql` as `name` in `tx` under the settings the server plans its
  // planned-once statements under, with statistics taken now.
  void prepareAsPlannedOnce(Tx& tx, const std::string& name, const std::string& params,
                            std::string_view sql) {
    lines(tx, "SET LOCAL plan_cache_mode = force_generic_plan");
    lines(tx, "SET LOCAL enable_seqscan = off");
    lines(tx, "ANALYZE tasks");
    lines(tx, "ANALYZE workflows");
    lines(tx, "PREPARE " + name + "(" + params + ") AS " + std::string(sql));
  }
};

TEST_P(ClaimTest, NothingReadyYieldsNoneAndWritesNothing) {
  EXPECT_TRUE(claim("acme", 10, kNow).empty());
  std::string wf = addWorkflow("acme", {{"a", "running"}, {"b", "completed"}});
  std::string before = queryOne("SELECT MAX(updated_at) FROM tasks");
  EXPECT_TRUE(claim("acme", 10, kNow).empty());
  EXPECT_EQ(queryOne("SELECT MAX(updated_at) FROM tasks"), before);
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(wf)}),
            "pending");
  EXPECT_TRUE(claim("acme", 0, kNow).empty());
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
      {"every sibling of a shared name must complete",
       {{"a", "completed"}, {"a", "running"}, {"x", "pending", "a"}},
       {}},
      {"shared name all completed",
       {{"a", "completed"}, {"a", "completed"}, {"x", "pending", "a"}},
       {"x"}},
      {"a name listed twice counts once", {{"a", "completed"}, {"x", "pending", "a,a"}}, {"x"}},
      {"naming itself among met names", {{"a", "completed"}, {"s", "pending", "a,s"}}, {}},
      {"name holding a comma is named by its run of the list",
       {{"a,b", "running"}, {"x", "pending", "a,b"}},
       {}},
      {"name holding a comma completed", {{"a,b", "completed"}, {"x", "pending", "a,b"}}, {"x"}},
      {"empty entry names the empty name", {{"", "running"}, {"x", "pending", "a,"}}, {}},
      {"empty list names nothing", {{"", "running"}, {"x", "pending", ""}}, {"x"}},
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
  EXPECT_TRUE(claim("nulls", 10, INT64_MAX).empty());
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
  auto first = claimOne("acme", kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->workflow_id, wf);
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(first->attempt, 1);
  EXPECT_EQ(first->input, "");
  EXPECT_EQ(first->updated_at, kNow);
  EXPECT_EQ(queryOne("SELECT status || ' ' || attempt || ' ' || updated_at FROM tasks WHERE id = ?",
                     {std::string_view(id)}),
            "running 1 " + std::to_string(kNow));

  // A failure sends it back with a later time; the next claim counts 2.
  ASSERT_EQ(endAttempts({{id, 1, "pending", "oops", kNow + 5, false}}, kNow),
            std::vector<bool>{true});
  EXPECT_FALSE(claimOne("acme", kNow + 4));
  auto second = claimOne("acme", kNow + 5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attempt, 2);
  EXPECT_EQ(second->error, "oops");

  // Attempts used up play no part in readiness.
  ASSERT_EQ(endAttempts({{id, 2, "pending", "", 0, false}}, kNow), std::vector<bool>{true});
  exec("UPDATE tasks SET attempt = max_attempts WHERE id = ?", {std::string_view(id)});
  auto third = claimOne("acme");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->attempt, 4);
}

TEST_P(ClaimTest, TenantsAreApart) {
  addWorkflow("acme", {{"a"}});
  addWorkflow("", {{"local"}});
  EXPECT_FALSE(claimOne("other"));
  EXPECT_EQ(claimAll(""), (std::vector<std::string>{"local"}));
  EXPECT_EQ(claimAll("acme"), (std::vector<std::string>{"a"}));
}

TEST_P(ClaimTest, WorkflowStatusPlaysNoPart) {
  std::string wf = addWorkflow("acme", {{"a"}});
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, wf, "acme"));
  EXPECT_EQ(claimAll("acme"), (std::vector<std::string>{"a"}));
}

TEST_P(ClaimTest, LimitTakesTheEarliestInOrder) {
  // Created out of order across two workflows, so the result's order is the
  // claim's own and not the order of insertion.
  std::string w1 = addWorkflow(
      "acme",
      {{"t4", "pending", "", 4}, {"t1", "pending", "", 1}, {"late", "pending", "", kNow + 1}});
  std::string w2 = addWorkflow("acme", {{"t3", "pending", "", 3}, {"t2", "pending", "", 2}});
  std::string untouched = addWorkflow("acme", {{"t9", "pending", "", 9}});

  std::vector<Task> got = claim("acme", 2, kNow);
  std::vector<std::string> names;
  for (const Task& t : got)
    names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t1", "t2"}));
  for (const Task& t : got) {
    EXPECT_EQ(t.status, "running");
    EXPECT_EQ(t.attempt, 1);
  }
  // Only the workflows of claimed tasks have started.
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(w1)}),
            "running");
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(w2)}),
            "running");
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(untouched)}),
            "pending");

  names.clear();
  for (const Task& t : claim("acme", 10, kNow))
    names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t3", "t4", "t9"}));
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'running' AND attempt = 1"), "5");
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE name = 'late'"), "pending");
}

// Claims with `threads` threads on each store until none is ready, each
// claim of up to three tasks in a transaction of its own; returns every id
// handed out.
std::vector<std::string> race(const std::vector<Store*>& stores, int threads) {
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::string> errors;
  std::vector<std::thread> pool;
  for (Store* s : stores) {
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, s, i] {
        auto ctx = base::Context::Background();
        for (;;) {
          auto tx = s->BeginWrite(ctx);
          Result<std::vector<Task>> t =
              tx.ok() ? s->ClaimReadyTasksTx(ctx, **tx, "race", 1 + i % 3, kNow)
                      : Result<std::vector<Task>>(tx.error());
          if (t.ok()) {
            if (Error err = (*tx)->Commit()) t = err;
          }
          std::lock_guard lock(mu);
          if (!t.ok()) {
            errors.push_back(t.error().message());
            return;
          }
          if (t->empty()) return;
          for (const Task& task : *t)
            got.push_back(task.id);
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
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE status = 'running'"), "5");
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

TEST_P(ClaimTest, OverlappingTransactionsTakeDifferentTasks) {
  // The first claim stays uncommitted while a claim on a second handle runs:
  // PostgreSQL passes over the rows it holds, SQLite makes the second wait
  // for the commit. Either way the second gets only what is left.
  auto second = Store::Open(db_->dsn());
  ASSERT_TRUE(second.ok()) << second.error().message();
  std::vector<TaskSpec> tasks;
  for (int i = 0; i < 6; ++i)
    tasks.push_back({"t" + std::to_string(i), "pending", "", i});
  addWorkflow("race", tasks);

  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  auto first = store_->ClaimReadyTasksTx(ctx_, **tx, "race", 2, kNow);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);

  Result<std::vector<Task>> other = Error("not run");
  std::thread t([&] {
    auto ctx = base::Context::Background();
    auto tx2 = (*second)->BeginWrite(ctx);
    if (!tx2.ok()) {
      other = tx2.error();
      return;
    }
    other = (*second)->ClaimReadyTasksTx(ctx, **tx2, "race", 10, kNow);
    if (other.ok()) {
      if (Error err = (*tx2)->Commit()) other = err;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE((*tx)->Commit());
  t.join();
  ASSERT_TRUE(other.ok()) << other.error().message();

  std::set<std::string> ids;
  for (const Task& task : *first)
    ids.insert(task.id);
  for (const Task& task : *other)
    EXPECT_TRUE(ids.insert(task.id).second) << task.id << " handed out twice";
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'running' AND attempt = 1"), "6");
}

TEST_P(ClaimTest, ReadinessQueriesUseTheReadyIndex) {
  // Enough rows, spread over tenants and workflows, that a scan would cost;
  // most pending tasks wait for a sibling, and a claim must never visit them.
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) "
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 500) "
      "SELECT 'w' || n, 'n', 't' || (n % 50), 'running', 1, 1 FROM g");
  exec(
      "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
      "scheduled_at, created_at, updated_at, unmet_deps) "
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 20000) "
      "SELECT 't' || n, 'w' || (n % 500 + 1), 't' || ((n % 500 + 1) % 50), 'n' || n, "
      "CASE WHEN (n / 500) % 10 < 6 THEN 'pending' ELSE 'completed' END, 0, 3, 0, 1, 1, "
      "CASE WHEN (n / 500) % 10 = 0 THEN 0 ELSE 1 END FROM g");
  exec("ANALYZE");
  auto planOf = [&](std::string_view statement, Args args) {
    std::string sql = (pg() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + std::string(statement);
    auto plan = store_->QueryForTest(ctx_, sql, args);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    std::string text;
    for (const auto& row : plan.ok() ? *plan : Table{}) {
      for (const auto& col : row)
        text += col.value_or("") + " ";
      text += "\n";
    }
    return text;
  };
  std::string claimPlan =
      pg() ? planOf(claimStatement(store_->driver()), {kNow, "t1", kNow, int64_t{1}, "{}"})
           : planOf(claimStatement(store_->driver()), {kNow, "t1", kNow, int64_t{1}});
  EXPECT_NE(claimPlan.find("idx_tasks_ready"), std::string::npos) << claimPlan;
  std::string tenantsPlan =
      planOf(readyTenantsStatement(store_->driver()), {pg() ? "{t1,t2}" : R"(["t1","t2"])", kNow});
  EXPECT_NE(tenantsPlan.find("idx_tasks_ready"), std::string::npos) << tenantsPlan;
  EXPECT_TRUE(claimOne("t1"));
}

// PostgreSQL plans the claim once per connection, for any parameters, with
// table reads through indexes only. That one plan, made while the tables were
// empty, and made again once they are full, must reach the claimed tasks and
// their workflows by key: never by joining the pick against every task.
TEST_P(ClaimTest, ClaimPlannedOnceReachesRowsByKeyAtAnySize) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL's planner only";
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  auto run = [&](const std::string& sql) { return lines(**tx, sql); };
  prepareAsPlannedOnce(**tx, "claim_plan", "bigint, text, bigint, bigint, text",
                       claimStatement(store_->driver()));
  auto planIsByKey = [&](const std::string& plan) {
    EXPECT_NE(plan.find("idx_tasks_ready"), std::string::npos) << plan;
    // The claimed tasks' scan has a condition: a scan without one would
    // read the whole index.
    const size_t scan = plan.find("Index Scan using tasks_pkey on tasks t");
    ASSERT_NE(scan, std::string::npos) << plan;
    const size_t next = plan.find('\n', scan) + 1;
    EXPECT_NE(plan.substr(next, plan.find('\n', next) - next).find("Index Cond: (id = ANY"),
              std::string::npos)
        << plan;
    EXPECT_NE(plan.find("workflows_pkey"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  };
  {
    SCOPED_TRACE("empty");
    planIsByKey(run("EXPLAIN EXECUTE claim_plan(1, 't1', 1, 8, '{}')"));
  }
  run("INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) SELECT 'w' || "
      "n, 'n', 't' || (n % 5), 'pending', 1, 1 FROM generate_series(1, 20000) n");
  run("INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
      "scheduled_at, created_at, updated_at, unmet_deps) SELECT 'k' || n, 'w' || n, 't' || (n % "
      "5), 'a', 'pending', 0, 3, n % 100, 1, 1, n % 2 FROM generate_series(1, 20000) n");
  run("ANALYZE tasks");
  run("ANALYZE workflows");
  {
    SCOPED_TRACE("full");
    planIsByKey(run("EXPLAIN EXECUTE claim_plan(1000, 't1', 1000, 8, '{}')"));
  }
  // A prepared statement outlives the transaction; the pool's connection
  // goes back as it came.
  run("DEALLOCATE claim_plan");
  ASSERT_FALSE((*tx)->Rollback());
}

// The completion's lookup of the dependents it unblocks, like the claim, is
// planned once per connection, often while the tables are nearly empty. As a
// plain join its plan read the whole index of single-name lists and tested
// each entry against the completed task: a completion cost as much as every
// waiting task of every workflow, and a fan-out bench ran at a third of its
// speed. Each lookup must go by key at any size.
TEST_P(ClaimTest, CompletionPlannedOnceFindsDependentsByKeyAtAnySize) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL's planner only";
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  auto run = [&](const std::string& sql) { return lines(**tx, sql); };
  prepareAsPlannedOnce(**tx, "complete_plan", "bigint, text[], text[], text[], bigint[], text",
                       completeStatementPG());
  auto lookupsAreByKey = [&](const std::string& plan) {
    for (const char* index : {"idx_tasks_waiting_on_one", "idx_tasks_waiting_on_many"}) {
      SCOPED_TRACE(index);
      // A bitmap scan of the index, keyed, does as well.
      size_t scan = plan.find(std::string("Index Scan using ") + index);
      if (scan == std::string::npos) scan = plan.find(std::string("Bitmap Index Scan on ") + index);
      ASSERT_NE(scan, std::string::npos) << plan;
      const size_t next = plan.find('\n', scan) + 1;
      const std::string line = plan.substr(next, plan.find('\n', next) - next);
      EXPECT_NE(line.find("Index Cond: "), std::string::npos) << plan;
      EXPECT_NE(line.find("workflow_id"), std::string::npos) << plan;
    }
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  };
  const std::string execute =
      "EXPLAIN EXECUTE complete_plan(1, '{k1}', '{t1}', '{\"{}\"}', '{1}', '')";
  {
    SCOPED_TRACE("empty");
    lookupsAreByKey(run(execute));
  }
  run("INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) SELECT 'w' || "
      "n, 'n', 't1', 'running', 1, 1 FROM generate_series(1, 2000) n");
  run("INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
      "scheduled_at, created_at, updated_at, depends_on, unmet_deps) SELECT 'k' || n, 'w' || (n "
      "% 2000 + 1), 't1', 'a' || n, 'pending', 0, 3, 0, 1, 1, CASE n % 3 WHEN 0 THEN '' WHEN 1 "
      "THEN 'a' || (n - 1) ELSE 'a' || (n - 1) || ',a' || (n - 2) END, n % 3 FROM "
      "generate_series(1, 20000) n");
  run("ANALYZE tasks");
  {
    SCOPED_TRACE("full");
    lookupsAreByKey(run(execute));
  }
  run("DEALLOCATE complete_plan");
  ASSERT_FALSE((*tx)->Rollback());
}

TEST_P(ClaimTest, ClaimNeverReadsEveryPendingWorkflowWhenStatisticsAreStale) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL's planner only";
  // Statistics taken while nearly every workflow was done, then a burst of
  // creates: the planner believes few workflows are pending. Starting the
  // claimed tasks' workflows must still go by key, not read all 20,000
  // pending workflows through the status index on every claim.
  exec("ALTER TABLE workflows SET (autovacuum_enabled = false)");
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) "
      "SELECT 'w' || n, 'n', 't1', 'completed', 1, 1 FROM generate_series(1, 20000) n");
  exec("ANALYZE workflows");
  exec("UPDATE workflows SET status = 'pending'");
  auto plan = store_->QueryForTest(ctx_, "EXPLAIN " + std::string(claimStatement(store_->driver())),
                                   {kNow, "t1", kNow, int64_t{2}, "{}"});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::string text;
  for (const auto& row : *plan)
    text += row.at(0).value_or("") + "\n";
  EXPECT_EQ(text.find("idx_workflows_status"), std::string::npos) << text;
  EXPECT_NE(text.find("workflows_pkey"), std::string::npos) << text;
}

TEST_P(ClaimTest, ClaimStartsOnlyAPendingWorkflow) {
  std::string pending = addWorkflow("acme", {{"a"}});
  std::string cancelled = addWorkflow("other", {{"b"}});
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, cancelled, "other"));

  auto a = claimOne("acme", kNow);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = '" + pending + "'"), "running");
  EXPECT_EQ(queryOne("SELECT updated_at FROM workflows WHERE id = '" + pending + "'"),
            std::to_string(kNow));

  // A cancelled workflow's task is still handed out; the cancel stands.
  ASSERT_TRUE(claimOne("other", kNow));
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = '" + cancelled + "'"), "failed");
  EXPECT_EQ(queryOne("SELECT error FROM workflows WHERE id = '" + cancelled + "'"), "cancelled");

  // A workflow already running keeps its time.
  std::string running = addWorkflow("third", {{"c"}}, "running");
  exec("UPDATE workflows SET updated_at = 5 WHERE id = ?", {std::string_view(running)});
  ASSERT_TRUE(claimOne("third", kNow));
  EXPECT_EQ(queryOne("SELECT status || ' ' || updated_at FROM workflows WHERE id = ?",
                     {std::string_view(running)}),
            "running 5");

  EXPECT_FALSE(claimOne("acme", kNow));
}

TEST_P(ClaimTest, ClaimFailsUnderACancelledContext) {
  addWorkflow("acme", {{"a"}});
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto tx = store_->BeginWrite(ctx_);
  ASSERT_TRUE(tx.ok());
  auto t = store_->ClaimReadyTasksTx(cancelled, **tx, "acme", 1, kNow);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(base::ErrorKind::kCancelled)) << t.error().message();
  EXPECT_EQ(t.error().message(), "claim pending task: context canceled");
  tx->reset();
  EXPECT_EQ(queryOne("SELECT status FROM tasks"), "pending");
}

TEST_P(ClaimTest, CompletionWritesOnlyARunningTaskOfTheTenant) {
  addWorkflow("acme", {{"a"}, {"b", "pending", "", kNow + 1}});
  auto claimed = claimOne("acme");
  ASSERT_TRUE(claimed);
  exec("UPDATE tasks SET error = 'earlier failure' WHERE id = '" + claimed->id + "'");

  auto other = complete({{claimed->id, "other", "1"}}, kNow);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0]);

  auto done = complete({{claimed->id, "acme", R"({"k": 1})"}}, kNow + 2);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0]);
  EXPECT_EQ(done[0]->name, claimed->name);
  EXPECT_EQ(done[0]->status, "completed");
  EXPECT_EQ(done[0]->output, R"({"k": 1})");
  EXPECT_EQ(done[0]->error, "");
  EXPECT_EQ(done[0]->updated_at, kNow + 2);
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = '" + claimed->id + "'"), "completed");
  EXPECT_EQ(queryOne("SELECT output FROM tasks WHERE id = '" + claimed->id + "'"), R"({"k": 1})");
  EXPECT_EQ(queryOne("SELECT error FROM tasks WHERE id = '" + claimed->id + "'"), "");

  auto twice = complete({{claimed->id, "acme", "2"}}, kNow);
  EXPECT_FALSE(twice.at(0));
  std::string pendingID = queryOne("SELECT id FROM tasks WHERE status = 'pending'");
  auto pending = complete({{pendingID, "acme", "3"}}, kNow);
  EXPECT_FALSE(pending.at(0));
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = '" + pendingID + "'"), "pending");
  EXPECT_EQ(queryOne("SELECT output FROM tasks WHERE id = '" + claimed->id + "'"), R"({"k": 1})");
}

RAVLIN_BOTH_DATABASES(ClaimTest);

}  // namespace
}  // namespace ravlin::store::testing
