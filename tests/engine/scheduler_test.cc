/*
 * Runs the scheduler's settlement rules against a store holding real rows, once on SQLite and once
 * on PostgreSQL. A test writes workflows and tasks with makeWorkflow, drives a single pass (tick,
 * tickAt, settleWorkflows, settleTimedOut) or the whole RunScheduler loop on a thread, then reads
 * the result back with column and the log with logged. The log sink fills lines_ from whichever
 * thread logs, so mu_ guards it while a loop runs. Tables of cases share one store, so a workflow
 * must leave the running state before the next case's full pass.
 */
#include "engine/scheduler.h"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "store/tx.h"
#include "testing/test_store.h"

namespace ravlin::engine {
namespace {

using namespace std::chrono_literals;

// attempt and max only fill the row. A task whose status is failed counts as failed for good
// whatever they say: 3 of 5, and the default 1 of 3, both fail the workflow in the tests below.
struct TaskSpec {
  std::string name;
  std::string status;
  std::string output;
  int64_t attempt = 1;
  int64_t max = 3;
};

class SchedulerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The sink captures this, so it must not outlive the fixture; TearDown removes it before the
    // store is taken down.
    log::Logger::Default().SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    log::Logger::Default().SetSink(nullptr);
    StoreTest::TearDown();
  }

  // A workflow in `status`, created `age` seconds before `now_`, with the
  // given tasks.
  std::string makeWorkflow(const std::string& status, int64_t timeout, int64_t age,
                           const std::vector<TaskSpec>& tasks, const std::string& name = "wf") {
    std::vector<store::Store::NewWorkflow> batch(1);
    store::Workflow& wf = batch[0].workflow;
    {
      auto tx = store_->BeginWrite(ctx_);
      EXPECT_TRUE(tx.ok());
      // One counter numbers workflows and tasks alike: a first workflow with two tasks gets wf_1,
      // task_2 and task_3, and the next workflow is wf_4.
      wf.id = "wf_" + std::to_string(++counter_);
      wf.name = name;
      wf.status = status;
      wf.timeout_sec = timeout;
      for (const TaskSpec& wanted : tasks) {
        store::Task& t = batch[0].tasks.emplace_back();
        t.id = "task_" + std::to_string(++counter_);
        t.workflow_id = wf.id;
        t.name = wanted.name;
        // Every task is created pending; the status, output and attempt the case asks for are
        // written by the UPDATE below, once the rows are committed.
        t.status = "pending";
        t.max_attempts = wanted.max;
        pending_.push_back({t.id, wanted});
      }
      EXPECT_FALSE(store_->CreateWorkflowsTx(ctx_, **tx, batch, "t", time(nullptr)));
      EXPECT_FALSE((*tx)->Commit());
    }
    for (const auto& [id, wanted] : pending_) {
      exec("UPDATE tasks SET status = ?, output = ?, attempt = ? WHERE id = ?",
           {std::string_view(wanted.status), std::string_view(wanted.output), wanted.attempt,
            std::string_view(id)});
    }
    // Left in place, these specs would be written again by the next call and undo whatever state
    // the earlier workflow's tasks have reached.
    pending_.clear();
    int64_t created = now_ - age;
    exec("UPDATE workflows SET created_at = ? WHERE id = ?", {created, std::string_view(wf.id)});
    return wf.id;
  }

  // Placeholders bind values, not column names, so col becomes part of the SQL text and has to be
  // a plain column name written in the test.
  std::string column(const std::string& id, const std::string& col) {
    return queryOne("SELECT " + col + " FROM workflows WHERE id = ?", {std::string_view(id)});
  }

  // Matches a substring of the raw JSON line, so needles carry the quotes and depend on the order
  // of the fields. Can be called while the scheduler thread is still logging.
  bool logged(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // The wall clock at the start of the test. Cases whose age sits one second
  // from their timeout judge it at this same instant (tickAt).
  const int64_t now_ = time(nullptr);
  int counter_ = 0;
  std::vector<std::pair<std::string, TaskSpec>> pending_;
  // Guards lines_ while a scheduler thread runs. Tests clear lines_ or take its size without the
  // lock only when no such thread is alive.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_P(SchedulerTest, SettlesRunningWorkflows) {
  struct Case {
    const char* name;
    std::string status;  // the workflow's
    int64_t timeout, age;
    std::vector<TaskSpec> tasks;
    // An empty wantLog means the pass must log nothing at all.
    std::string wantStatus, wantOutput, wantLog;
  };
  // The cases fix the order of the rules: completion is judged first, then failure, then the
  // timeout, so a workflow aged 100 with a timeout of 10 still completes or reports its failure.
  // The limit is inclusive: age 10 against timeout 10 has timed out, age 9 has not, and timeout 0
  // never does. Without tasks a workflow cannot complete, yet can time out. Output keys are sorted
  // by task name, and tasks with empty output are left out.
  const Case cases[] = {
      {"all completed, no outputs",
       "running",
       300,
       0,
       {{"a", "completed", ""}, {"b", "completed", ""}},
       "completed",
       "{}",
       "workflow completed"},
      {"outputs compacted and escaped",
       "running",
       300,
       0,
       {{"b", "completed", "{ \"x\" :\n [1, 2] }"}, {"a", "completed", "\"<b> & c\""}},
       "completed",
       R"({"a":"\u003cb\u003e \u0026 c","b":{"x":[1,2]}})",
       "workflow completed"},
      {"later task of the same name wins",
       "running",
       300,
       0,
       {{"dup", "completed", "1"}, {"other", "completed", ""}, {"dup", "completed", "2"}},
       "completed",
       R"({"dup":2})",
       "workflow completed"},
      {"completed beats timeout",
       "running",
       10,
       100,
       {{"a", "completed", "true"}},
       "completed",
       R"({"a":true})",
       "workflow completed"},
      {"failed for good, siblings still going",
       "running",
       300,
       0,
       {{"a", "failed", "", 3, 3}, {"b", "running", ""}, {"c", "pending", ""}},
       "failed",
       "",
       "workflow failed"},
      {"failed on its last retry under a higher maximum",
       "running",
       300,
       0,
       {{"a", "failed", "", 3, 5}},
       "failed",
       "",
       "workflow failed"},
      {"failure reported before timeout",
       "running",
       10,
       100,
       {{"a", "failed", "", 1, 1}},
       "failed",
       "",
       "workflow failed"},
      {"timeout reached",
       "running",
       10,
       10,
       {{"a", "running", ""}},
       "failed",
       "",
       "workflow timed out"},
      {"timeout not yet reached", "running", 10, 9, {{"a", "running", ""}}, "running", "", ""},
      {"no tasks", "running", 300, 0, {}, "running", "", ""},
      {"no tasks, timed out", "running", 5, 6, {}, "failed", "", "workflow timed out"},
      {"zero timeout never times out",
       "running",
       0,
       100000,
       {{"a", "pending", ""}},
       "running",
       "",
       ""},
      {"pending workflows are not looked at",
       "pending",
       1,
       100,
       {{"a", "completed", "1"}},
       "pending",
       "",
       ""},
      {"cancelled workflows are not looked at",
       "failed",
       300,
       0,
       {{"a", "completed", "1"}},
       "failed",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    std::string id =
        makeWorkflow(c.status, c.timeout, c.age, c.tasks, "name-" + std::to_string(counter_));
    base::Error err = tickAt(ctx_, *store_, now_);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(column(id, "status"), c.wantStatus);
    EXPECT_EQ(column(id, "output"), c.wantOutput);
    // Settling leaves the error column empty even for a failed or timed-out workflow; a cancel
    // does write it, as a later test shows.
    EXPECT_EQ(column(id, "error"), "");
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logged("\"msg\":\"" + c.wantLog + "\",\"workflow_id\":\"" + id + "\""));
    } else {
      EXPECT_EQ(lines_.size(), 0u);
    }
    // Settled workflows are never looked at again.
    exec("UPDATE workflows SET status = 'failed' WHERE id = ?", {std::string_view(id)});
  }
}

// Of tasks sharing a name, the later one in the workflow's list gives the
// output, whichever completed last: a completed row that moved (PostgreSQL
// writes an updated row anew) must not change whose output wins.
TEST_P(SchedulerTest, LaterTaskOfTheSameNameWinsWhicheverCompletedLast) {
  struct Case {
    const char* name;
    std::vector<size_t> completionOrder;  // places in the workflow's list
    bool fullPass;                        // every running workflow, or the nudged ones
  };
  const Case cases[] = {
      {"in list order, nudged", {0, 1, 2}, false},
      {"in reverse order, nudged", {2, 1, 0}, false},
      {"in list order, full pass", {0, 1, 2}, true},
      {"in reverse order, full pass", {2, 1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wf =
        makeWorkflow("running", 300, 0,
                     {{"dup", "running", ""}, {"other", "running", ""}, {"dup", "running", ""}});
    for (size_t place : c.completionOrder) {
      const std::string id =
          queryOne("SELECT id FROM tasks WHERE workflow_id = ? ORDER BY position LIMIT 1 OFFSET ?",
                   {std::string_view(wf), static_cast<int64_t>(place)});
      // The output is the place itself, so the expected text shows which row won: dup at places 0
      // and 2 must give 2, in either completion order.
      const std::string output = std::to_string(place);
      exec("UPDATE tasks SET status = 'completed', output = ? WHERE id = ?",
           {std::string_view(output), std::string_view(id)});
    }
    base::Error err =
        c.fullPass ? tickAt(ctx_, *store_, now_) : settleWorkflows(ctx_, *store_, {wf});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(column(wf, "status"), "completed");
    EXPECT_EQ(column(wf, "output"), R"({"dup":2,"other":1})");
  }
}

TEST_P(SchedulerTest, SettlesMoreWorkflowsThanOneBatchInOnePass) {
  // Created at second 1 with a timeout of 300, all of these are long overdue; they still complete
  // because completion is judged before the timeout.
  for (int i = 0; i < 600; ++i) {
    std::string wf = "wf_bulk_" + std::to_string(i);
    exec(
        "INSERT INTO workflows (id, name, tenant_id, status, timeout_sec, created_at, updated_at) "
        "VALUES (?, 'bulk', 't', 'running', 300, 1, 1)",
        {std::string_view(wf)});
    // Each task's output is its workflow's number, so an output credited to the wrong workflow
    // would show: wf_bulk_599 must end with 599.
    exec(
        "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
        "output, scheduled_at, created_at, updated_at) "
        "VALUES (?, ?, 't', 'only', 'completed', 1, 3, ?, 0, 1, 1)",
        {std::string_view("task_" + wf), std::string_view(wf), int64_t{i}});
  }
  ASSERT_FALSE(tick(ctx_, *store_));
  // A pass that stopped after its first batch would leave this count short of 600.
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE status = 'completed'"), "600");
  EXPECT_EQ(column("wf_bulk_599", "output"), R"({"only":599})");
}

// Every completion nudges its workflow, so a pass that read all of a
// workflow's tasks on each nudge cost a workflow of n tasks n reads per
// completion: with 20,000 tasks the scheduler spent a whole core re-reading
// rows. Only a workflow that completes needs its tasks' outputs. Here each
// workflow keeps a completed task whose row cannot be read: a pass that
// reads the tasks of a workflow it does not complete fails on it.
TEST_P(SchedulerTest, PassesReadNoTaskRowsOfWorkflowsTheyDoNotComplete) {
  struct Case {
    const char* name;
    int64_t timeout, age;
    std::vector<TaskSpec> tasks;  // an unreadable completed task comes first
    bool timeoutPass;             // the timeout pass, or a nudged one
    std::string wantStatus, wantLog;
  };
  // In the third case the age of 20 is past the timeout of 10, but the failed task is what gets
  // reported: a nudged pass keeps failure ahead of the timeout too.
  const Case cases[] = {
      {"still at work", 300, 0, {{"b", "running", ""}, {"c", "pending", ""}}, false, "running", ""},
      {"a task failed for good",
       300,
       0,
       {{"b", "failed", "", 3, 3}},
       false,
       "failed",
       "workflow failed"},
      {"a task failed, nudged after the timeout",
       10,
       20,
       {{"b", "failed", "", 1, 1}},
       false,
       "failed",
       "workflow failed"},
      {"past its timeout", 10, 20, {{"b", "running", ""}}, true, "failed", "workflow timed out"},
  };
  // Each case also by the full pass over every running workflow, which
  // decides alike.
  for (const Case& c : cases) {
    for (const bool fullPass : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fullPass ? ", full pass" : ""));
      lines_.clear();
      std::vector<TaskSpec> tasks = {{"a", "completed", "1"}};
      tasks.insert(tasks.end(), c.tasks.begin(), c.tasks.end());
      const std::string id = makeWorkflow("running", c.timeout, c.age, tasks);
      // Reading a task row with a NULL attempt fails, so a pass that loads this workflow's tasks
      // returns an error instead of going unnoticed. TaskReadFailureEndsThePass relies on the same
      // failure.
      exec("UPDATE tasks SET attempt = NULL WHERE workflow_id = ? AND name = 'a'",
           {std::string_view(id)});
      base::Error err = fullPass        ? tick(ctx_, *store_)
                        : c.timeoutPass ? settleTimedOut(ctx_, *store_)
                                        : settleWorkflows(ctx_, *store_, {id});
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(column(id, "status"), c.wantStatus);
      if (!c.wantLog.empty()) {
        EXPECT_TRUE(logged("\"msg\":\"" + c.wantLog + "\",\"workflow_id\":\"" + id + "\""));
      }
      // The workflow still at work would otherwise stay running and, with its unreadable row, be
      // looked at by the next round's full pass.
      exec("UPDATE workflows SET status = 'failed' WHERE id = ?", {std::string_view(id)});
    }
  }
}

TEST_P(SchedulerTest, SettlementNeverOverwritesACancel) {
  std::string id = makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
  ASSERT_FALSE(store_->CancelWorkflow(ctx_, id, "t"));
  // Plays a pass that judged the workflow completed just before the cancel landed. The update must
  // apply only to rows still running, so it changes nothing and reports false.
  auto changed = store_->SettleRunningWorkflows(ctx_, {{id, "completed", std::string("{}")}});
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<bool>{false});
  EXPECT_EQ(column(id, "status"), "failed");
  EXPECT_EQ(column(id, "error"), "cancelled");
  EXPECT_EQ(column(id, "output"), "");
}

TEST_P(SchedulerTest, SettlementBatchKeepsEveryByteAndReportsEachRow) {
  // Outputs that quoting or array syntax could corrupt, a settlement without
  // output (the stored one stays), and a workflow no longer running in between.
  const std::vector<std::string> outputs = {R"({"a":"say \"hi\" \\ {x,y}"})", "NULL", "",
                                            "{\"k\":\"\xc3\xa9\xe2\x80\xa8\"}", "{\"}"};
  std::vector<store::Store::Settlement> batch;
  for (const std::string& out : outputs) {
    batch.push_back({makeWorkflow("running", 300, 0, {{"a", "completed", "1"}}), "completed", out});
  }
  std::string keep = makeWorkflow("running", 300, 0, {{"a", "failed", ""}});
  exec("UPDATE workflows SET output = 'before' WHERE id = ?", {std::string_view(keep)});
  // nullopt means no new output, which differs from an empty string: the row keeps its earlier
  // text.
  batch.push_back({keep, "failed", std::nullopt});
  std::string done = makeWorkflow("completed", 300, 0, {{"a", "completed", "1"}});
  // Inserted at index 2, the finished workflow falls between the second and third outputs. The
  // batch then runs: two outputs, done, three outputs, keep, which is why only the third flag
  // below is false.
  batch.insert(batch.begin() + 2, {done, "failed", std::string("x")});

  auto changed = store_->SettleRunningWorkflows(ctx_, batch);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(*changed, (std::vector<bool>{true, true, false, true, true, true, true}));
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].id == done || batch[i].id == keep) continue;
    EXPECT_EQ(column(batch[i].id, "status"), "completed");
    EXPECT_EQ(column(batch[i].id, "output"), *batch[i].output);
  }
  EXPECT_EQ(column(keep, "status"), "failed");
  EXPECT_EQ(column(keep, "output"), "before");
  EXPECT_EQ(column(done, "status"), "completed");
}

TEST_P(SchedulerTest, TimedOutLineCarriesTheTimeout) {
  std::string id = makeWorkflow("running", 10, 30, {{"a", "pending", ""}});
  ASSERT_FALSE(tick(ctx_, *store_));
  EXPECT_TRUE(logged(R"("level":"WARN","msg":"workflow timed out","workflow_id":")" + id +
                     R"(","timeout_sec":10})"));
}

TEST_P(SchedulerTest, CountsEachSettledWorkflowOnceByOutcome) {
  // One workflow for each result of a pass: completed, failed, timed out (age 30 against 10), and
  // still running, which must not be counted.
  makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
  makeWorkflow("running", 300, 0, {{"a", "failed", ""}, {"b", "completed", "1"}});
  makeWorkflow("running", 10, 30, {{"a", "pending", ""}});
  makeWorkflow("running", 300, 0, {{"a", "running", ""}});
  metrics::Registry stats("test");
  ASSERT_FALSE(tick(ctx_, *store_, &stats));
  ASSERT_FALSE(tick(ctx_, *store_, &stats));  // settles nothing more
  ASSERT_FALSE(settleTimedOut(ctx_, *store_, &stats));
  const std::string page = stats.Render({});
  // A timeout has its own outcome here although the workflow's status is stored as failed. The
  // cancelled line must appear at 0 even though nothing was cancelled.
  for (const char* line : {"ravlin_workflows_finished_total{outcome=\"completed\"} 1\n",
                           "ravlin_workflows_finished_total{outcome=\"failed\"} 1\n",
                           "ravlin_workflows_finished_total{outcome=\"timed_out\"} 1\n",
                           "ravlin_workflows_finished_total{outcome=\"cancelled\"} 0\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
}

TEST_P(SchedulerTest, TaskReadFailureEndsThePass) {
  std::string broken = makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
  // The only task is completed, so the pass needs its output and has to read this row.
  exec("UPDATE tasks SET attempt = NULL WHERE workflow_id = ?", {std::string_view(broken)});
  base::Error err = tick(ctx_, *store_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("scan task: ", 0), 0u) << err.message();
  EXPECT_EQ(column(broken, "status"), "running");
}

TEST_P(SchedulerTest, CancelledContextFailsThePass) {
  makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  base::Error err = tick(cancelled, *store_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::ErrorKind::kCancelled)) << err.message();
}

TEST_P(SchedulerTest, RunsFirstPassAfterOneSecondAndStopsOnCancel) {
  std::string id = makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
  base::Context ctx = base::Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  // Use only EXPECT until the join: an ASSERT that fails returns from the test, and destroying a
  // thread that is still joinable ends the process.
  std::thread t([&] { RunScheduler(ctx, *store_); });
  while (column(id, "status") != "completed" && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(column(id, "status"), "completed");
  // Allows 50 ms below the one second before the first pass. The clock starts before the thread
  // does, so a slow thread start can only lengthen the time.
  EXPECT_GE(took, 950ms);
  // Cancel has to come first or the join would wait forever; after the join the stopped line has
  // been logged.
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(logged("\"msg\":\"scheduler started\"}"));
  EXPECT_TRUE(logged("\"msg\":\"scheduler stopped\"}"));
}

// Whatever escapes a pass (here out of memory, then something that is not
// even a std::exception) is logged and the schedule goes on to settle work.
TEST_P(SchedulerTest, PassesThatThrowAreLoggedAndTheNextTickRuns) {
  // Past its timeout, so that the third tick (a timeout pass, not a full one)
  // finds it; its tasks are all done, so it completes.
  std::string id = makeWorkflow("running", 1, 100, {{"a", "completed", "1"}});
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<int> passes{0};
  auto failFirstTwo = [&passes] {
    // The increment yields the new count, so the first call throws bad_alloc, the second an int,
    // and later calls return normally.
    const int n = ++passes;
    if (n == 1) throw std::bad_alloc();
    if (n == 2) throw 42;
  };
  std::thread t([&] { RunScheduler(ctx, *store_, nullptr, 20ms, nullptr, failFirstTwo); });
  const auto start = std::chrono::steady_clock::now();
  while (column(id, "status") != "completed" && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  ctx.Cancel();
  t.join();
  EXPECT_EQ(column(id, "status"), "completed");
  EXPECT_GE(passes.load(), 3);
  // For a std::exception the logged error is its what() text; the thrown int has none, so a fixed
  // text takes its place.
  EXPECT_TRUE(logged(R"("level":"ERROR","msg":"scheduler tick failed","error":"std::bad_alloc"})"));
  EXPECT_TRUE(
      logged(R"("level":"ERROR","msg":"scheduler tick failed","error":"unknown exception"})"));
  EXPECT_TRUE(logged("\"msg\":\"scheduler stopped\"}"));
}

// A pass that fails leaves the workflows it did not settle to the next tick, a
// second later. Neither a nudge taken by a failed pass nor the failure of the
// first pass after start may leave a workflow whose tasks have all completed
// running until the pass that looks at every workflow once a minute.
TEST_P(SchedulerTest, WorkflowsAFailedPassLeftAreSettledOnTheNextTick) {
  struct Case {
    const char* name;
    bool nudged;  // the failing pass: a nudged one, or the first tick's
  };
  const Case cases[] = {{"a nudged pass fails", true}, {"the first pass fails", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // The store refuses to complete a workflow while hold.f is 1.
    exec("DROP TABLE IF EXISTS hold");
    // A one-row switch that the triggers read, so the test can turn the refusal off while the
    // scheduler runs.
    exec("CREATE TABLE hold (f INTEGER)");
    exec("INSERT INTO hold VALUES (1)");
    // Both triggers raise the same text, which the test later looks for in the log. PostgreSQL
    // needs a separate function for the trigger body, SQLite takes it inline.
    if (GetParam() == "postgres") {
      exec(
          "CREATE OR REPLACE FUNCTION hold() RETURNS trigger AS $$ BEGIN IF NEW.status = "
          "'completed' AND (SELECT f FROM hold) = 1 THEN RAISE EXCEPTION 'settlement refused'; END "
          "IF; RETURN NEW; END $$ LANGUAGE plpgsql");
      exec("DROP TRIGGER IF EXISTS hold ON workflows");
      exec("CREATE TRIGGER hold BEFORE UPDATE ON workflows FOR EACH ROW EXECUTE FUNCTION hold()");
    } else {
      exec("DROP TRIGGER IF EXISTS hold");
      exec(
          "CREATE TRIGGER hold BEFORE UPDATE OF status ON workflows WHEN NEW.status = 'completed' "
          "AND (SELECT f FROM hold) = 1 BEGIN SELECT RAISE(ABORT, 'settlement refused'); END");
    }
    Nudges nudges;
    std::atomic<int> passes{0};
    auto countPass = [&passes] { ++passes; };
    // Gives up silently after ten seconds, so a wait that returns proves nothing; the EXPECTs
    // further down have to check the outcome.
    auto waitFor = [](const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    };
    std::string id;
    // Has to exist before the thread starts, so that the first tick's pass is the one that meets
    // the refusal.
    if (!c.nudged) id = makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
    base::Context ctx = base::Context::Background().WithCancel();
    std::thread t([&] { RunScheduler(ctx, *store_, &nudges, 20ms, nullptr, countPass); });
    if (c.nudged) {
      waitFor([&] { return passes.load() >= 1; });  // the first tick's pass is over
      // Created only after the first pass, so that pass cannot have taken it and the nudge is what
      // brings the scheduler to it.
      id = makeWorkflow("running", 300, 0, {{"a", "completed", "1"}});
      nudges.Add({id});
    }
    waitFor([&] { return logged("settlement refused"); });
    EXPECT_TRUE(logged("\"msg\":\"scheduler tick failed\"")) << "the pass did not fail";
    exec("UPDATE hold SET f = 0");
    // The next tick looks at the workflow again; give it three passes.
    const int failedAt = passes.load();
    // Bounded by passes and not only by time: a workflow still running after three more ticks
    // fails the EXPECT below instead of waiting for a later full pass to pick it up.
    waitFor([&] { return column(id, "status") == "completed" || passes.load() >= failedAt + 3; });
    ctx.Cancel();
    t.join();
    EXPECT_EQ(column(id, "status"), "completed");
    exec("UPDATE workflows SET status = 'failed' WHERE id = ?", {std::string_view(id)});
  }
}

// The parameter is also the test name's suffix, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Databases, SchedulerTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(SchedulerRules, AllCompletedAndAnyFailed) {
  auto task = [](const char* status) {
    store::Task t;
    t.status = status;
    return t;
  };
  // An empty list is not completed; were it true, a workflow without tasks would complete on its
  // first pass.
  EXPECT_FALSE(allCompleted({}));
  EXPECT_TRUE(allCompleted({task("completed"), task("completed")}));
  EXPECT_FALSE(allCompleted({task("completed"), task("running")}));
  EXPECT_FALSE(anyPermanentlyFailed({}));
  EXPECT_TRUE(anyPermanentlyFailed({task("completed"), task("failed")}));
  EXPECT_FALSE(anyPermanentlyFailed({task("pending"), task("running")}));
  EXPECT_EQ(combinedOutput({}), "{}");
}

}  // namespace
}  // namespace ravlin::engine
