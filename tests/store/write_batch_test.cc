#include "store/write_batch.h"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

constexpr int64_t kNow = 5000;

class WriteBatchTest : public StoreTest {
 protected:
  std::vector<std::string> names(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const Task& t : tasks)
      out.push_back(t.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }
  Task task(const std::string& id, const std::string& tenant) {
    auto t = store_->GetTaskByID(ctx_, id, tenant);
    EXPECT_TRUE(t.ok() && t->has_value()) << id;
    return t.ok() && t->has_value() ? **t : Task{};
  }
  Store::NewWorkflow newWorkflow(const std::string& id, int64_t timeout = 300) {
    Store::NewWorkflow nw;
    nw.workflow.id = id;
    nw.workflow.name = "wf";
    nw.workflow.status = "pending";
    nw.workflow.timeout_sec = timeout;
    return nw;
  }
  static Task& addTask(Store::NewWorkflow& nw, const std::string& id, const std::string& name,
                       const std::string& deps = "", int64_t at = 0) {
    Task& t = nw.tasks.emplace_back();
    t.id = id;
    t.workflow_id = nw.workflow.id;
    t.name = name;
    t.status = "pending";
    t.max_attempts = 3;
    t.depends_on = deps;
    t.scheduled_at = at;
    return t;
  }
  // The hand-back the engine tries again, for `claimed` as its claim returned
  // it, after the first try failed.
  static Store::AttemptEnd retriedHandBack(const Task& claimed) {
    Store::AttemptEnd e{claimed.id, claimed.attempt, "", "", 0, true};
    e.claims = claimed.claims;
    return e;
  }
};

// A hand-back tried again after its first try failed undoes only the claim
// it was made for. The first try may have committed after all (the
// connection dropped during the commit), and a poll since claimed the task
// again under the same attempt, its worker now holding it: the retry must
// leave that alone, even when both claims fell in the same second.
TEST_P(WriteBatchTest, RetriedHandBackUndoesOnlyItsOwnClaim) {
  struct Case {
    const char* name;
    bool firstTryCommitted;
    int64_t claimedAgainAt;  // 0: not claimed again
    bool applies;
    const char* status;
  };
  const Case cases[] = {
      {"untouched", false, 0, true, "pending"},
      {"claimed_again_later", true, kNow + 5, false, "running"},
      {"claimed_again_in_the_same_second", true, kNow, false, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store::NewWorkflow nw = newWorkflow(std::string("wf_") + c.name);
    addTask(nw, c.name, "t");
    std::vector<Store::NewWorkflow> batch{nw};
    create(batch, c.name, kNow);
    std::vector<Task> claimed = claim(c.name, 1, kNow);
    ASSERT_EQ(claimed.size(), 1u);
    if (c.firstTryCommitted) {
      ASSERT_EQ(endAttempts({retriedHandBack(claimed[0])}, kNow), std::vector<bool>{true});
    }
    if (c.claimedAgainAt > 0) {
      std::vector<Task> again = claim(c.name, 1, c.claimedAgainAt);
      ASSERT_EQ(again.size(), 1u);
      ASSERT_EQ(again[0].attempt, claimed[0].attempt);
    }
    EXPECT_EQ(endAttempts({retriedHandBack(claimed[0])}, kNow + 6), std::vector<bool>{c.applies});
    Task now = task(c.name, c.name);
    EXPECT_EQ(now.status, c.status);
    EXPECT_EQ(now.attempt, c.applies ? 0 : 1);
  }
}

// Each scenario creates one workflow, then alternates: claim what is ready
// (checked against `ready`), and complete or fail some of the running tasks
// in one batch. Tasks are named by index so that shared names stay apart.
TEST_P(WriteBatchTest, CompletionsUnblockExactlyWhenTheRulesSay) {
  struct Step {
    std::vector<int> complete;
    std::vector<int> fail;
    std::vector<std::string> ready;  // sorted names claimable after the step
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tasks;  // name, depends_on
    std::vector<std::string> ready;                          // at first
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"chain and diamond",
       {{"a", ""}, {"b", "a"}, {"c", "a"}, {"d", "b,c"}},
       {"a"},
       {{{0}, {}, {"b", "c"}}, {{1}, {}, {}}, {{2}, {}, {"d"}}}},
      {"every sibling of a shared name",
       {{"a", ""}, {"a", ""}, {"x", "a"}},
       {"a", "a"},
       {{{0}, {}, {}}, {{1}, {}, {"x"}}}},
      {"shared name completed in one batch",
       {{"a", ""}, {"a", ""}, {"x", "a"}, {"y", "a,a"}},
       {"a", "a"},
       {{{0, 1}, {}, {"x", "y"}}}},
      {"a failed sibling holds back for good",
       {{"a", ""}, {"b", ""}, {"x", "a,b"}, {"y", "b"}},
       {"a", "b"},
       {{{}, {0}, {}}, {{1}, {}, {"y"}}}},
      {"naming itself never runs", {{"u", ""}, {"s", "s,u"}, {"t", "t"}}, {"u"}, {{{0}, {}, {}}}},
      {"names holding commas",
       {{"a,b", ""}, {"a", ""}, {"x", "a,b"}, {"y", "a"}, {"z", "b"}},
       {"a", "a,b", "z"},
       {{{1}, {}, {"y"}}, {{0}, {}, {"x"}}}},
      {"unknown and empty entries",
       {{"a", ""}, {"x", "ghost,a"}, {"y", ",a"}, {"z", "ghost"}},
       {"a", "z"},
       {{{0}, {}, {"x", "y"}}}},
      {"no trimming, case and backslash matter",
       {{"a\\", ""}, {"B", ""}, {"x", "a\\, B"}, {"y", "a\\,B"}, {"w", "b"}},
       {"B", "a\\", "w"},
       {{{0, 1}, {}, {"x", "y"}}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tenant = "case" + std::to_string(n++);
    Store::NewWorkflow nw = newWorkflow(randomName("wf_"));
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.tasks.size(); ++i) {
      ids.push_back(nw.workflow.id + "_" + std::to_string(i));
      addTask(nw, ids.back(), c.tasks[i].first, c.tasks[i].second);
    }
    std::vector<Store::NewWorkflow> batch{nw};
    create(batch, tenant, kNow);
    EXPECT_EQ(names(claim(tenant, 100, kNow)), c.ready);
    int s = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(s++));
      std::vector<Store::Completion> done;
      for (int i : step.complete)
        done.push_back({ids[i], tenant, "{}"});
      for (const auto& r : complete(done, kNow))
        EXPECT_TRUE(r.has_value());
      std::vector<Store::AttemptEnd> failed;
      for (int i : step.fail)
        failed.push_back({ids[i], 1, "failed", "boom", kNow, false});
      for (bool ended : endAttempts(failed, kNow))
        EXPECT_TRUE(ended);
      EXPECT_EQ(names(claim(tenant, 100, kNow)), step.ready);
    }
  }
  // However it went, no count was lowered below zero.
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE unmet_deps < 0"), "0");
}

TEST_P(WriteBatchTest, TenThousandDependentsOfOneSibling) {
  constexpr int kDependents = 10000;
  Store::NewWorkflow nw = newWorkflow("wf_big");
  addTask(nw, "root", "root");
  for (int i = 0; i < kDependents; ++i)
    addTask(nw, "d" + std::to_string(i), "d" + std::to_string(i), "root");
  std::vector<Store::NewWorkflow> batch{std::move(nw)};
  create(batch, "acme", kNow);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE unmet_deps = 1"),
            std::to_string(kDependents));

  std::vector<Task> first = claim("acme", kDependents, kNow);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "root");
  std::vector<std::string> unblocked;
  ASSERT_TRUE(complete({{"root", "acme", "{}"}}, kNow, &unblocked).at(0));
  EXPECT_EQ(sorted(unblocked), std::vector<std::string>{"acme"});
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE unmet_deps = 0"),
            std::to_string(kDependents + 1));
  std::vector<Task> rest = claim("acme", 2 * kDependents, kNow);
  EXPECT_EQ(rest.size(), static_cast<size_t>(kDependents));
}

// A completion finds the tasks it unblocks without visiting the other tasks
// of its workflow that wait, or once waited: testing every such sibling's
// list made a chain of n tasks cost n^2 (on SQLite, 10 ms of the one writer
// per step of a chain of 20,000, every tenant waiting behind it). The work
// is counted in the measured completion's own transaction: PostgreSQL's
// rows read from the tasks table, SQLite's virtual-machine steps of the
// connection's statements.
TEST_P(WriteBatchTest, ACompletionDoesNotVisitTheWorkflowsOtherWaitingTasks) {
  constexpr int kTasks = 3000;
  using Shape = std::pair<std::string, std::string>;  // name, depends_on
  struct Case {
    const char* what;
    std::function<Shape(int)> task;
    std::string ready;  // becomes claimable as t0 completes
  };
  auto t = [](int i) { return "t" + std::to_string(i); };
  const Case cases[] = {
      {"a chain",
       [&](int i) {
         return Shape{t(i), i > 0 ? t(i - 1) : ""};
       },
       "t1"},
      {"pairs",
       [&](int i) {
         return Shape{t(i), i % 2 ? t(i - 1) : ""};
       },
       "t1"},
      // Lists of several names are tested while they wait: the many tasks
      // whose lists were met by "root" are not looked at again.
      {"lists met before",
       [&](int i) {
         if (i == 0) return Shape{"t0", ""};
         if (i == 1) return Shape{"root", ""};
         if (i == 2) return Shape{"x", "t0,ghost"};
         return Shape{t(i), "ghost,root"};
       },
       "x"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tenant = "work" + std::to_string(n++);
    Store::NewWorkflow nw = newWorkflow(randomName("wf_"));
    for (int i = 0; i < kTasks; ++i) {
      Shape shape = c.task(i);
      addTask(nw, nw.workflow.id + "_" + std::to_string(i), shape.first, shape.second);
    }
    std::vector<Store::NewWorkflow> batch{nw};
    create(batch, tenant, kNow);
    // With statistics, as a running database has them: without, the plan
    // made once per connection may pass where it would not with them.
    if (pg()) exec("ANALYZE tasks");
    // Every task but t0 that is ready completes first, and what that made
    // ready is claimed, so that t0's completion alone is measured.
    std::string t0;
    std::vector<Store::Completion> others;
    for (const Task& claimed : claim(tenant, kTasks, kNow)) {
      if (claimed.name == "t0") {
        t0 = claimed.id;
      } else {
        others.push_back({claimed.id, tenant, "{}"});
      }
    }
    ASSERT_FALSE(t0.empty());
    complete(others, kNow);
    claim(tenant, kTasks, kNow);

    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    auto work = [&]() -> int64_t {
      const std::string sql =
          pg() ? "SELECT coalesce(sum(coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0)), "
                 "0) FROM pg_stat_xact_user_tables WHERE relname = 'tasks'"
               : "SELECT coalesce(sum(nstep), 0) FROM sqlite_stmt";
      Row row = (*tx)->QueryRowContext(ctx_, sql, {});
      EXPECT_FALSE(row.err()) << row.err().message();
      Result<int64_t> v = row.err() ? Result<int64_t>(row.err()) : row.values().Int64(0);
      return v.ok() ? *v : -1;
    };
    const int64_t before = work();
    std::vector<std::string> unblocked;
    auto done = store_->CompleteTasksTx(ctx_, **tx, {{t0, tenant, "{}"}}, kNow, &unblocked);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_TRUE(done->at(0).has_value());
    const int64_t spent = work() - before;
    ASSERT_FALSE((*tx)->Commit());
    EXPECT_LT(spent, pg() ? 100 : kTasks / 2) << "work of one completion";
    EXPECT_EQ(unblocked, std::vector<std::string>{tenant});
    EXPECT_EQ(names(claim(tenant, kTasks, kNow)), std::vector<std::string>{c.ready});
  }
}

TEST_P(WriteBatchTest, CompletionBatchAnswersEachItem) {
  Store::NewWorkflow a = newWorkflow("wf_a");
  addTask(a, "a1", "one");
  addTask(a, "a2", "two");
  addTask(a, "a3", "three");
  addTask(a, "a4", "four");
  addTask(a, "after1", "after1", "one");
  addTask(a, "after2", "after2", "two");
  std::vector<Store::NewWorkflow> acme{a};
  create(acme, "acme", kNow);
  Store::NewWorkflow b = newWorkflow("wf_b");
  addTask(b, "b1", "one");
  addTask(b, "bafter", "bafter", "one");
  addTask(b, "bidle", "bidle");
  std::vector<Store::NewWorkflow> beta{b};
  create(beta, "beta", kNow);
  Store::NewWorkflow q = newWorkflow("wf_q");
  addTask(q, "q1", "lonely");
  std::vector<Store::NewWorkflow> quiet{q};
  create(quiet, "quiet", kNow);
  ASSERT_EQ(claim("acme", 10, kNow).size(), 4u);
  // bidle stays pending.
  exec("UPDATE tasks SET scheduled_at = ? WHERE id = 'bidle'", {kNow + 100});
  ASSERT_EQ(claim("beta", 10, kNow).size(), 1u);
  ASSERT_EQ(claim("quiet", 10, kNow).size(), 1u);

  std::vector<std::string> unblocked;
  auto done = complete(
      {
          {"a1", "acme", "first"},  // completes, unblocks after1
          {"a3", "beta", "x"},      // a task of another tenant
          {"nope", "acme", "x"},    // unknown
          {"a2", "acme", "early"},  // the first of two completions of a2
          {"a2", "acme", "late"},   // the second
          {"b1", "beta", "b"},      // another tenant's own, unblocks bafter
          {"bidle", "beta", "x"},   // pending, not running
          {"q1", "quiet", "q"},     // completes, unblocks nothing
      },
      kNow + 1, &unblocked);
  ASSERT_EQ(done.size(), 8u);
  std::vector<bool> got;
  for (const auto& d : done)
    got.push_back(d.has_value());
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true, false, true, false, true}));
  ASSERT_TRUE(done[3]);
  EXPECT_EQ(done[3]->id, "a2");
  EXPECT_EQ(done[3]->output, "early");
  EXPECT_EQ(done[0]->output, "first");
  EXPECT_EQ(done[0]->updated_at, kNow + 1);
  EXPECT_EQ(done[5]->tenant_id, "beta");
  EXPECT_EQ(sorted(unblocked), (std::vector<std::string>{"acme", "beta"}));

  EXPECT_EQ(task("a2", "acme").output, "early");
  EXPECT_EQ(task("a3", "acme").status, "running");
  EXPECT_EQ(task("bidle", "beta").status, "pending");
  EXPECT_EQ(names(claim("acme", 10, kNow + 1)), (std::vector<std::string>{"after1", "after2"}));
  EXPECT_EQ(names(claim("beta", 10, kNow + 1)), std::vector<std::string>{"bafter"});

  // Nothing to complete reports no tenant.
  unblocked.clear();
  EXPECT_FALSE(complete({{"a1", "acme", "again"}}, kNow, &unblocked).at(0));
  EXPECT_TRUE(unblocked.empty());
}

TEST_P(WriteBatchTest, FirstOfTwoCompletionsWinsInALargeBatch) {
  // Large enough that PostgreSQL may join the batch to the tasks by hashing,
  // where the order of matches is its own.
  constexpr int kTasks = 3000;
  Store::NewWorkflow nw = newWorkflow("wf_dup");
  for (int i = 0; i < kTasks; ++i)
    addTask(nw, "t" + std::to_string(i), "t" + std::to_string(i));
  std::vector<Store::NewWorkflow> batch{std::move(nw)};
  create(batch, "acme", kNow);
  ASSERT_EQ(claim("acme", kTasks, kNow).size(), static_cast<size_t>(kTasks));
  exec("ANALYZE");

  std::vector<Store::Completion> completions;
  for (int i = 0; i < kTasks; ++i)
    completions.push_back({"t" + std::to_string(i), "acme", "first"});
  for (int i = 0; i < kTasks; ++i)
    completions.push_back({"t" + std::to_string(i), "acme", "second"});
  auto done = complete(completions, kNow);
  ASSERT_EQ(done.size(), 2u * kTasks);
  int firsts = 0, seconds = 0;
  for (int i = 0; i < kTasks; ++i) {
    firsts += done[i].has_value();
    seconds += done[kTasks + i].has_value();
  }
  EXPECT_EQ(firsts, kTasks);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE output = 'first'"), std::to_string(kTasks));
}

TEST_P(WriteBatchTest, OutputsAreStoredByteForByte) {
  const std::vector<std::string> outputs = {
      R"({"a":"q\"uote"})",
      "back\\slash\\\\ and \\\"",
      "{braces},{more}",
      "a,b,,c",
      "ünïcödé 日本語 🎉",
      "NULL",
      "null",
      "",
      " leading and trailing ",
      "tab\tnew\nline\rreturn",
      "'single' quotes",
      "{\"NULL\",NULL}",
  };
  Store::NewWorkflow nw = newWorkflow("wf_out");
  for (size_t i = 0; i < outputs.size(); ++i)
    addTask(nw, "t" + std::to_string(i), "t" + std::to_string(i));
  std::vector<Store::NewWorkflow> batch{nw};
  create(batch, "acme", kNow);
  ASSERT_EQ(claim("acme", 100, kNow).size(), outputs.size());

  std::vector<Store::Completion> completions;
  for (size_t i = 0; i < outputs.size(); ++i)
    completions.push_back({"t" + std::to_string(i), "acme", outputs[i]});
  auto done = complete(completions, kNow);
  ASSERT_EQ(done.size(), outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    ASSERT_TRUE(done[i]);
    EXPECT_EQ(done[i]->output, outputs[i]);
    EXPECT_EQ(queryOne("SELECT output FROM tasks WHERE id = ?", {std::string_view(done[i]->id)}),
              outputs[i]);
  }
}

TEST_P(WriteBatchTest, AttemptEndsAreFencedByAttempt) {
  Store::NewWorkflow nw = newWorkflow("wf_e");
  for (const char* id : {"wrong", "back", "retry", "fail"})
    addTask(nw, id, id, "", 7);
  addTask(nw, "idle", "idle", "", 8);
  std::vector<Store::NewWorkflow> batch{nw};
  create(batch, "acme", kNow);
  ASSERT_EQ(claim("acme", 4, kNow).size(), 4u);  // all but "idle"
  exec("UPDATE tasks SET error = 'earlier', output = 'partial' WHERE id IN ('back', 'retry')");

  auto changed = endAttempts(
      {
          {"wrong", 2, "failed", "stale", 99, false},  // a report of an older attempt
          {"back", 1, "", "", 0, true, 1},             // a hand-back of its first claim
          {"retry", 1, "pending", "boom", kNow + 30, false},
          {"fail", 1, "failed", "gave up", kNow + 30, false},
          {"idle", 0, "failed", "x", 0, false},       // not running
          {"fail", 1, "pending", "again", 0, false},  // already ended
      },
      kNow + 1);
  EXPECT_EQ(changed, (std::vector<bool>{false, true, true, true, false, false}));

  struct Want {
    const char* id;
    std::string status;
    int64_t attempt;
    std::string error, output;
    int64_t scheduledAt, updatedAt;
  };
  const Want wants[] = {
      {"wrong", "running", 1, "", "", 7, kNow},
      {"back", "pending", 0, "earlier", "partial", 7, kNow + 1},
      {"retry", "pending", 1, "boom", "", kNow + 30, kNow + 1},
      {"fail", "failed", 1, "gave up", "", kNow + 30, kNow + 1},
      {"idle", "pending", 0, "", "", 8, kNow},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    Task t = task(w.id, "acme");
    EXPECT_EQ(t.status, w.status);
    EXPECT_EQ(t.attempt, w.attempt);
    EXPECT_EQ(t.error, w.error);
    EXPECT_EQ(t.output, w.output);
    EXPECT_EQ(t.scheduled_at, w.scheduledAt);
    EXPECT_EQ(t.updated_at, w.updatedAt);
  }
  // The hand-back is ready again at once and counts the same attempt; the
  // retry waits for its time; the failure never comes back.
  std::vector<Task> again = claim("acme", 10, kNow + 1);
  EXPECT_EQ(names(again), (std::vector<std::string>{"back", "idle"}));
  for (const Task& t : again)
    EXPECT_EQ(t.attempt, 1);
  EXPECT_EQ(names(claim("acme", 10, kNow + 30)), std::vector<std::string>{"retry"});
  EXPECT_TRUE(claim("acme", 10, INT64_MAX).empty());
}

TEST_P(WriteBatchTest, TenantsWithReadyTasks) {
  const std::vector<std::string> odd = {
      "q\"uote", "back\\slash", "{brace}", "com,ma", "NULL", "ünï", "sp ace", "", "tab\there",
  };
  for (const std::string& tenant : odd)
    addWorkflow(tenant, {{"a"}});
  addWorkflow("ready", {{"a", "pending", "", kNow}});
  addWorkflow("later", {{"a", "pending", "", kNow + 1}});
  addWorkflow("blocked", {{"a", "running"}, {"b", "pending", "a"}});
  addWorkflow("running", {{"a", "running"}});
  addWorkflow("done", {{"a", "completed"}, {"b", "failed"}});

  std::vector<std::string> asked = odd;
  for (const char* t : {"ready", "later", "blocked", "running", "done", "none", "null", "Ready"})
    asked.push_back(t);
  auto got = store_->TenantsWithReadyTasks(ctx_, asked, kNow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> want = odd;
  want.push_back("ready");
  EXPECT_EQ(sorted(*got), sorted(want));

  // Only the tenants asked about are answered.
  got = store_->TenantsWithReadyTasks(ctx_, {"later", "none"}, kNow + 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"later"});
  got = store_->TenantsWithReadyTasks(ctx_, {}, kNow);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_P(WriteBatchTest, RunningWorkflowsPastTheirTimeout) {
  struct Case {
    const char* id;
    std::string status;
    int64_t createdAt, timeout;
    bool due;  // at kNow
  };
  const Case cases[] = {
      {"due", "running", kNow - 10, 10, true},      {"long_due", "running", 1, 10, true},
      {"not_yet", "running", kNow - 10, 11, false}, {"no_timeout", "running", 1, 0, false},
      {"pending", "pending", 1, 10, false},         {"completed", "completed", 1, 10, false},
      {"failed", "failed", 1, 10, false},
  };
  for (const Case& c : cases) {
    std::vector<Store::NewWorkflow> batch{newWorkflow(c.id, c.timeout)};
    batch[0].workflow.status = c.status;
    create(batch, "acme", c.createdAt);
  }
  auto got = store_->GetRunningWorkflowsPastTimeout(ctx_, kNow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> ids;
  for (const Workflow& wf : *got)
    ids.push_back(wf.id);
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.due) want.push_back(c.id);
  }
  EXPECT_EQ(sorted(ids), sorted(want));
}

// The timeouts pass runs every second and must read only the workflows whose
// timeout has passed, by the deadline index: through the status index it read
// every running workflow, 70 ms of each second with 300,000 running. The
// server never analyses a SQLite database, so the plan is taken there without
// statistics, as the server gets it.
TEST_P(WriteBatchTest, TimeoutQueryReadsOnlyTheDueWorkflows) {
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, timeout_sec, created_at, updated_at) "
      "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 20000) "
      "SELECT 'w' || n, 'n', 't' || (n % 50), CASE WHEN n % 4 = 0 THEN 'completed' ELSE "
      "'running' END, CASE WHEN n % 1000 = 1 THEN 1 ELSE 100000 END, n % 3000, n % 3000 FROM g");
  if (pg()) exec("ANALYZE");
  auto plan = store_->QueryForTest(ctx_,
                                   (pg() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") +
                                       std::string(pastTimeoutStatement(store_->driver())),
                                   {kNow});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::string text;
  for (const auto& row : *plan)
    for (const auto& col : row)
      text += col.value_or("") + " ";
  EXPECT_NE(text.find("idx_workflows_running_deadline"), std::string::npos) << text;
  EXPECT_EQ(text.find("idx_workflows_status"), std::string::npos) << text;
  auto due = store_->GetRunningWorkflowsPastTimeout(ctx_, kNow);
  ASSERT_TRUE(due.ok()) << due.error().message();
  EXPECT_EQ(due->size(), 20u);
}

TEST_P(WriteBatchTest, ReadsByIdLists) {
  const std::string quoted = "wf_\"q\",{x}\\";
  std::vector<Store::NewWorkflow> batch;
  for (const std::string& id : {std::string("run1"), std::string("run2"), quoted,
                                std::string("pend"), std::string("done")}) {
    batch.push_back(newWorkflow(id));
    batch.back().workflow.status = id == "pend"   ? "pending"
                                   : id == "done" ? "completed"
                                                  : "running";
    addTask(batch.back(), id + "_t1", "t1");
    addTask(batch.back(), id + "_t2", "t2");
  }
  create(batch, "acme", kNow);

  auto running =
      store_->GetRunningWorkflows(ctx_, {"run1", quoted, "pend", "done", "nope", "run1"});
  ASSERT_TRUE(running.ok()) << running.error().message();
  std::vector<std::string> ids;
  for (const Workflow& wf : *running) {
    EXPECT_EQ(wf.status, "running");
    EXPECT_EQ(wf.tenant_id, "acme");
    ids.push_back(wf.id);
  }
  EXPECT_EQ(sorted(ids), sorted({"run1", quoted}));

  auto tasks = store_->GetTasksOfWorkflows(ctx_, {quoted, "done", "nope"});
  ASSERT_TRUE(tasks.ok()) << tasks.error().message();
  ids.clear();
  for (const Task& t : *tasks)
    ids.push_back(t.id);
  EXPECT_EQ(sorted(ids), sorted({quoted + "_t1", quoted + "_t2", "done_t1", "done_t2"}));

  auto none = store_->GetRunningWorkflows(ctx_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto noTasks = store_->GetTasksOfWorkflows(ctx_, {});
  ASSERT_TRUE(noTasks.ok());
  EXPECT_TRUE(noTasks->empty());
}

RAVLIN_BOTH_DATABASES(WriteBatchTest);

}  // namespace
}  // namespace ravlin::store::testing
