#include "engine/engine.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/waiters.h"
#include "engine/write_batcher.h"
#include "log/logger.h"
#include "store/clock.h"
#include "store/tx.h"
#include "testing/test_store.h"

namespace ravlin::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

store::Task taskNamed(const std::string& name) {
  store::Task t;
  t.id = "task_" + name;
  t.name = name;
  return t;
}

// --- the waiter and the board, without a database ---

TEST(Waiter, HandOffAndGiveUpRaceHasOneWinner) {
  for (int i = 0; i < 2000; ++i) {
    Waiter w;
    std::atomic<bool> go{false};
    bool handed = false, gaveUp = false;
    std::thread hand([&] {
      while (!go) {
      }
      store::Task t = taskNamed("t");
      handed = w.TryHand(t);
    });
    std::thread expire([&] {
      while (!go) {
      }
      gaveUp = w.TryGiveUp();
    });
    go = true;
    hand.join();
    expire.join();
    ASSERT_NE(handed, gaveUp) << "iteration " << i;
    if (handed) {
      w.WaitHanded();
      ASSERT_TRUE(w.task().has_value());
      EXPECT_EQ(w.task()->name, "t");
    } else {
      EXPECT_EQ(w.state(), Waiter::kGaveUp);
      EXPECT_FALSE(w.task().has_value());
    }
  }
}

TEST(WaiterBoard, HandsOutInArrivalOrderAndReturnsWhatNobodyTook) {
  WaiterBoard board;
  auto w1 = std::make_shared<Waiter>(), w2 = std::make_shared<Waiter>(),
       w3 = std::make_shared<Waiter>();
  board.Add("acme", w1);
  board.Add("acme", w2);
  board.Add("acme", w3);
  ASSERT_TRUE(w2->TryGiveUp());  // its deadline passed before it could leave the board
  EXPECT_EQ(board.BeginClaim("acme"), 2u);
  std::vector<store::Task> left =
      board.Distribute("acme", {taskNamed("a"), taskNamed("b"), taskNamed("c"), taskNamed("d")});
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "c");
  EXPECT_EQ(left[1].name, "d");
  EXPECT_EQ(w1->task()->name, "a");
  EXPECT_FALSE(w2->task().has_value());
  EXPECT_EQ(w3->task()->name, "b");
  EXPECT_FALSE(board.EndClaim("acme", true));  // nobody is left to claim for
}

TEST(WaiterBoard, WakeDuringAClaimRunsItOnceMore) {
  WaiterBoard board;
  auto w1 = std::make_shared<Waiter>(), w2 = std::make_shared<Waiter>();
  board.Add("acme", w1);
  board.Add("acme", w2);
  EXPECT_FALSE(board.Wake("other"));  // no waiters there
  ASSERT_TRUE(board.Wake("acme"));    // starts a claim
  EXPECT_FALSE(board.Wake("acme"));   // one is in flight: asked to run again instead
  EXPECT_EQ(board.BeginClaim("acme"), 2u);
  EXPECT_FALSE(board.Wake("acme"));
  // The claim found one task; the wake-up that came meanwhile runs it again.
  EXPECT_TRUE(board.Distribute("acme", {taskNamed("a")}).empty());
  EXPECT_TRUE(board.EndClaim("acme", false));
  EXPECT_EQ(board.BeginClaim("acme"), 1u);
  EXPECT_FALSE(board.EndClaim("acme", false));  // nothing new: the claim ends
  EXPECT_TRUE(board.Wake("acme"));              // and the next wake-up starts one

  // A claim to ride a write starts only when none is in flight, and does not
  // ask the one in flight to run again.
  EXPECT_FALSE(board.StartClaimIfIdle("acme"));
  EXPECT_EQ(board.BeginClaim("acme"), 1u);
  EXPECT_FALSE(board.EndClaim("acme", false));
  EXPECT_TRUE(board.StartClaimIfIdle("acme"));
  EXPECT_FALSE(board.StartClaimIfIdle("other"));
}

TEST(WaiterBoard, CloseGivesEveryWaiterUpAndRefusesNewOnes) {
  WaiterBoard board;
  auto w1 = std::make_shared<Waiter>(), w2 = std::make_shared<Waiter>();
  board.Add("a", w1);
  board.Close();
  board.Add("b", w2);
  EXPECT_EQ(w1->state(), Waiter::kGaveUp);
  EXPECT_EQ(w2->state(), Waiter::kGaveUp);
  EXPECT_FALSE(board.Wake("a"));
  EXPECT_EQ(board.WaitingCount(), 0u);
}

// --- the engine on a real database ---

class EngineTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store_) return;
    log::Logger::Default().SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    EngineOptions o;
    o.recheckPeriod = std::chrono::hours(1);  // every wake-up must come from its own signal
    engine_ = std::make_unique<Engine>(*store_, o);
  }
  void TearDown() override {
    engine_.reset();
    log::Logger::Default().SetSink(nullptr);
    StoreTest::TearDown();
  }

  struct TaskShape {
    std::string name;
    std::string depends_on;
    int64_t max_attempts = 3;
  };
  std::string create(const std::vector<TaskShape>& tasks, const std::string& tenant = "acme",
                     const std::string& name = "wf") {
    store::Store::NewWorkflow nw;
    nw.workflow.id = "wf_" + std::to_string(++counter_);
    nw.workflow.name = name;
    nw.workflow.status = "pending";
    nw.workflow.timeout_sec = 300;
    for (const TaskShape& s : tasks) {
      store::Task& t = nw.tasks.emplace_back();
      t.id = nw.workflow.id + "_" + s.name;
      t.workflow_id = nw.workflow.id;
      t.name = s.name;
      t.status = "pending";
      t.max_attempts = s.max_attempts;
      t.depends_on = s.depends_on;
    }
    auto failed = engine_->CreateWorkflow(tenant, nw);
    EXPECT_FALSE(failed) << failed->err.message();
    return nw.workflow.id;
  }
  Engine::PollResult poll(std::chrono::milliseconds wait, const std::string& tenant = "acme",
                          base::Context ctx = base::Context::Background()) {
    return engine_->Poll(ctx, tenant, Clock::now() + wait);
  }
  std::future<Engine::PollResult> pollLater(std::chrono::milliseconds wait,
                                            const std::string& tenant = "acme") {
    return std::async(std::launch::async, [this, wait, tenant] { return poll(wait, tenant); });
  }
  std::string taskColumn(const std::string& id, const std::string& col) {
    return queryOne("SELECT " + col + " FROM tasks WHERE id = ?", {std::string_view(id)});
  }
  // Until the engine has `n` parked polls, so that what follows happens to a
  // waiting poll rather than racing its arrival.
  void awaitWaiting(size_t n) {
    auto until = Clock::now() + 10s;
    while (engine_->WaitingPolls() < n && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(engine_->WaitingPolls(), n);
  }
  // The workflow's status once it is `wanted`, or the last one seen after 10 s.
  std::string awaitWorkflowStatus(const std::string& wf, const std::string& wanted) {
    auto until = Clock::now() + 10s;
    std::string status;
    while ((status = queryOne("SELECT status FROM workflows WHERE id = ?",
                              {std::string_view(wf)})) != wanted &&
           Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return status;
  }
  bool logged(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<Engine> engine_;
  int counter_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_P(EngineTest, ParkedPollIsWokenByACreateAndByACompletionThatUnblocks) {
  auto first = pollLater(20s);
  awaitWaiting(1);
  auto start = Clock::now();
  std::string wf = create({{"a", ""}, {"b", "a"}});
  Engine::PollResult a = first.get();
  ASSERT_EQ(a.kind, Engine::PollResult::kTask);
  EXPECT_EQ(a.task->name, "a");
  EXPECT_EQ(a.task->attempt, 1);
  EXPECT_LT(Clock::now() - start, 5s);  // not the hour-long re-check
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(wf)}),
            "running");

  auto second = pollLater(20s);
  awaitWaiting(1);
  start = Clock::now();
  auto done = engine_->Complete("acme", a.task->id, "{\"x\":1}");
  ASSERT_TRUE(done.ok() && done->has_value());
  Engine::PollResult b = second.get();
  ASSERT_EQ(b.kind, Engine::PollResult::kTask);
  EXPECT_EQ(b.task->name, "b");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_P(EngineTest, DeadlineWithoutATaskIsATimeoutAndLeavesNoWaiter) {
  auto start = Clock::now();
  Engine::PollResult r = poll(300ms);
  EXPECT_EQ(r.kind, Engine::PollResult::kTimeout);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(engine_->WaitingPolls(), 0u);
}

TEST_P(EngineTest, ClientGoneBeforeAClaimTakesNothing) {
  base::Context ctx = base::Context::Background().WithCancel();
  auto gone = std::async(std::launch::async, [&] { return poll(20s, "acme", ctx); });
  awaitWaiting(1);
  ctx.Cancel();
  EXPECT_EQ(gone.get().kind, Engine::PollResult::kCancelled);
  EXPECT_EQ(engine_->WaitingPolls(), 0u);
  create({{"a", ""}});
  Engine::PollResult r = poll(5s);
  ASSERT_EQ(r.kind, Engine::PollResult::kTask);
  EXPECT_EQ(r.task->attempt, 1);  // nobody claimed it for the poll that left
}

TEST_P(EngineTest, HandedBackTaskGoesToTheNextPollUnderItsOldAttempt) {
  create({{"a", ""}});
  Engine::PollResult first = poll(5s);
  ASSERT_EQ(first.kind, Engine::PollResult::kTask);
  auto next = pollLater(20s);
  awaitWaiting(1);
  engine_->HandBack(*first.task);
  Engine::PollResult again = next.get();
  ASSERT_EQ(again.kind, Engine::PollResult::kTask);
  EXPECT_EQ(again.task->id, first.task->id);
  EXPECT_EQ(again.task->attempt, 1);
  EXPECT_EQ(taskColumn(first.task->id, "status"), "running");
  EXPECT_TRUE(logged("\"msg\":\"task handed back\""));

  // A hand-back applies only while the task still runs that attempt.
  ASSERT_TRUE(engine_->Complete("acme", again.task->id, "1").ok());
  engine_->HandBack(*again.task);
  EXPECT_EQ(taskColumn(first.task->id, "status"), "completed");
}

// A hand-back the database failed is owed to a task that no worker ever
// received. Should the task's lease run out before the database is back, the
// hand-back must still win: the expiry would count an attempt that never ran
// and, on the last one, fail the workflow.
TEST_P(EngineTest, HandBackTheDatabaseFailedWinsOverTheLeaseThatRanOutMeanwhile) {
  const std::string wf = create({{"a", "", 1}});
  Engine::PollResult got =
      engine_->Poll(base::Context::Background(), "acme", Clock::now() + 5s, /*leaseSec=*/1);
  ASSERT_EQ(got.kind, Engine::PollResult::kTask);
  // The database refuses to move a task out of "running", as if it were down.
  if (GetParam() == "postgres") {
    exec(
        "CREATE FUNCTION refuse_end() RETURNS trigger AS $f$ BEGIN RAISE EXCEPTION "
        "'database down'; END $f$ LANGUAGE plpgsql");
    exec(
        "CREATE TRIGGER refuse_end BEFORE UPDATE ON tasks FOR EACH ROW WHEN (OLD.status = "
        "'running') EXECUTE FUNCTION refuse_end()");
  } else {
    exec(
        "CREATE TRIGGER refuse_end BEFORE UPDATE ON tasks WHEN OLD.status = 'running' BEGIN "
        "SELECT RAISE(ABORT, 'database down'); END");
  }
  engine_->HandBack(*got.task);  // the poll's reply could not be written
  ASSERT_TRUE(logged("\"msg\":\"hand back failed\""));
  auto until = Clock::now() + 10s;
  while (!logged("\"msg\":\"lease expiry failed\"") && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(logged("\"msg\":\"lease expiry failed\""));  // the lease has run out
  exec("DROP TRIGGER refuse_end" + std::string(GetParam() == "postgres" ? " ON tasks" : ""));

  Engine::PollResult again = poll(5s);
  ASSERT_EQ(again.kind, Engine::PollResult::kTask) << taskColumn(got.task->id, "error");
  EXPECT_EQ(again.task->id, got.task->id);
  EXPECT_EQ(again.task->attempt, 1);
  EXPECT_FALSE(logged("\"msg\":\"task lease expired\""));
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(wf)}),
            "running");
}

TEST_P(EngineTest, TaskClaimedForAPollThatLeftGoesBackAndToTheNextPoll) {
  // The poll gives up after its claim committed and before the hand-out: the
  // claimed task must go back under its old attempt, and the next poll
  // gets it.
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> once{false}, left{false};
  std::atomic<std::thread::id> pollThread;
  EngineOptions o;
  o.recheckPeriod = std::chrono::hours(1);
  o.beforeHandOut = [&](const std::string&) {
    if (once.exchange(true)) return;
    // The poll itself cannot give up while its own thread makes the claim.
    if (std::this_thread::get_id() == pollThread.load()) {
      ADD_FAILURE() << "the claim ran on the poll's own thread";
      return;
    }
    ctx.Cancel();
    // Until the poll has seen its context end and returned.
    auto until = Clock::now() + 10s;
    while (!left && Clock::now() < until)
      std::this_thread::sleep_for(1ms);
  };
  engine_ = std::make_unique<Engine>(*store_, o);
  auto gone = std::async(std::launch::async, [&] {
    pollThread = std::this_thread::get_id();
    Engine::PollResult r = poll(20s, "acme", ctx);
    left = true;
    return r;
  });
  awaitWaiting(1);
  // On PostgreSQL the poll's first claim, which finds nothing, may run on its
  // own thread after it is counted as waiting; the create must come after it.
  std::this_thread::sleep_for(200ms);
  std::string wf = create({{"a", ""}});
  EXPECT_EQ(gone.get().kind, Engine::PollResult::kCancelled);
  // Nobody else waits, so the task goes back rather than to another poll.
  auto until = Clock::now() + 10s;
  while (!logged("\"msg\":\"task handed back\"") && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(logged("\"msg\":\"task handed back\""));
  const std::string task =
      queryOne("SELECT id FROM tasks WHERE workflow_id = ?", {std::string_view(wf)});
  EXPECT_EQ(taskColumn(task, "status"), "pending");
  EXPECT_EQ(taskColumn(task, "attempt"), "0");

  Engine::PollResult next = poll(5s);
  ASSERT_EQ(next.kind, Engine::PollResult::kTask);
  EXPECT_EQ(next.task->id, task);
  EXPECT_EQ(next.task->attempt, 1);  // the claim for the poll that left was undone
}

TEST_P(EngineTest, ClaimsOnlyForLiveWaitersAndNeverHandsATaskOutTwice) {
  for (int i = 0; i < 5; ++i)
    create({{"t" + std::to_string(i), ""}});
  std::vector<std::future<Engine::PollResult>> polls;
  for (int i = 0; i < 3; ++i)
    polls.push_back(pollLater(5s));
  std::set<std::string> got;
  for (auto& p : polls) {
    Engine::PollResult r = p.get();
    ASSERT_EQ(r.kind, Engine::PollResult::kTask);
    got.insert(r.task->id);
  }
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'running'"), "3");
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'pending'"), "2");
}

TEST_P(EngineTest, ManyPollsRacingForFewTasksEachGetOneAndTheRestTimeOut) {
  for (int i = 0; i < 4; ++i)
    create({{"t" + std::to_string(i), ""}});
  std::vector<std::future<Engine::PollResult>> polls;
  for (int i = 0; i < 12; ++i)
    polls.push_back(pollLater(1500ms));
  std::set<std::string> got;
  int timeouts = 0;
  for (auto& p : polls) {
    Engine::PollResult r = p.get();
    if (r.kind == Engine::PollResult::kTask) {
      EXPECT_TRUE(got.insert(r.task->id).second) << "handed out twice: " << r.task->id;
    } else {
      EXPECT_EQ(r.kind, Engine::PollResult::kTimeout);
      ++timeouts;
    }
  }
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(timeouts, 8);
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE status = 'running' AND attempt = 1"), "4");
}

TEST_P(EngineTest, TenantsAreApart) {
  create({{"a", ""}}, "other");
  EXPECT_EQ(poll(300ms, "acme").kind, Engine::PollResult::kTimeout);
  Engine::PollResult r = poll(5s, "other");
  ASSERT_EQ(r.kind, Engine::PollResult::kTask);
  EXPECT_EQ(r.task->tenant_id, "other");
}

TEST_P(EngineTest, RetryFallingDueWakesAParkedPoll) {
  create({{"a", ""}});
  Engine::PollResult first = poll(5s);
  ASSERT_EQ(first.kind, Engine::PollResult::kTask);
  auto failed = engine_->Fail(*first.task, "boom");
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->applied);
  EXPECT_TRUE(failed->retried);
  EXPECT_EQ(failed->retryIn, 5);
  const int64_t due = std::stoll(taskColumn(first.task->id, "scheduled_at"));
  Engine::PollResult second = poll(15s);
  ASSERT_EQ(second.kind, Engine::PollResult::kTask);
  EXPECT_EQ(second.task->attempt, 2);
  EXPECT_GE(store::nowUnix(), due);
  EXPECT_EQ(second.task->error, "boom");
}

TEST_P(EngineTest, FailuresFollowTheRetryPolicyAndAreFencedByAttempt) {
  create({{"a", "", 1}});
  Engine::PollResult r = poll(5s);
  ASSERT_EQ(r.kind, Engine::PollResult::kTask);
  store::Task stale = *r.task;
  stale.attempt = 7;  // a report for an attempt that is not the running one
  auto fenced = engine_->Fail(stale, "late");
  ASSERT_TRUE(fenced.ok());
  EXPECT_FALSE(fenced->applied);
  auto final = engine_->Fail(*r.task, "broke");
  ASSERT_TRUE(final.ok());
  EXPECT_TRUE(final->applied);
  EXPECT_FALSE(final->retried);  // max_attempts 1: the first failure is final
  EXPECT_EQ(taskColumn(r.task->id, "status"), "failed");
  EXPECT_EQ(taskColumn(r.task->id, "error"), "broke");
}

TEST_P(EngineTest, ReleasingWaitersAnswersParkedPollsAtOnce) {
  auto parked = pollLater(30s);
  awaitWaiting(1);
  auto start = Clock::now();
  engine_->ReleaseWaiters();
  EXPECT_EQ(parked.get().kind, Engine::PollResult::kShutdown);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(poll(30s).kind, Engine::PollResult::kShutdown);  // later polls too
}

// A claim that commits as the engine stops, for a poll released meanwhile,
// hands its task back even though the engine refuses new work by then: a
// task left running for a poll that never got it would never be handed out
// again, now or after a restart. The claim rides its tenant's create here,
// and on PostgreSQL also comes from another server's create, on a writer
// thread.
TEST_P(EngineTest, ClaimCommittingAsTheEngineStopsHandsItsTaskBack) {
  std::vector<bool> viaOtherServer = {false};
  if (GetParam() == "postgres") viaOtherServer.push_back(true);
  for (bool other : viaOtherServer) {
    SCOPED_TRACE(other ? "another server's create" : "this server's create");
    std::atomic<bool> once{false}, stopStarted{false};
    std::thread stopper;
    Engine* stopping = nullptr;
    EngineOptions o;
    o.recheckPeriod = std::chrono::hours(1);
    // The shutdown lands between the claim's commit and its hand-out; the
    // parked poll answers at once, so nothing delays Stop.
    o.beforeHandOut = [&](const std::string&) {
      if (once.exchange(true)) return;
      stopping->ReleaseWaiters();
      stopper = std::thread([&] { stopping->Stop(); });
      stopStarted = true;
      std::this_thread::sleep_for(300ms);  // Stop is under way before the hand-out
    };
    engine_ = std::make_unique<Engine>(*store_, o);
    stopping = engine_.get();
    auto parked = pollLater(30s);
    awaitWaiting(1);
    std::this_thread::sleep_for(100ms);  // the poll's own claim, which found nothing, is over

    std::string wf;
    std::unique_ptr<Engine> otherServer;
    if (other) {
      EngineOptions quiet;
      quiet.recheckPeriod = std::chrono::hours(1);
      otherServer = std::make_unique<Engine>(*store_, quiet);
      std::swap(engine_, otherServer);
      wf = create({{"a", ""}});
      std::swap(engine_, otherServer);
    } else {
      wf = create({{"a", ""}});
    }
    EXPECT_EQ(parked.get().kind, Engine::PollResult::kShutdown);
    auto until = Clock::now() + 10s;
    while (!stopStarted && Clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stopStarted) << "the claim never reached its hand-out";
    stopper.join();
    otherServer.reset();

    EXPECT_FALSE(logged("\"msg\":\"hand back failed\""));
    EXPECT_TRUE(logged("\"msg\":\"task handed back\""));
    EXPECT_EQ(taskColumn(wf + "_a", "status"), "pending");
    EXPECT_EQ(taskColumn(wf + "_a", "attempt"), "0");
    // The next start hands it out.
    engine_ = std::make_unique<Engine>(*store_, EngineOptions{});
    Engine::PollResult next = poll(5s);
    ASSERT_EQ(next.kind, Engine::PollResult::kTask);
    EXPECT_EQ(next.task->id, wf + "_a");
    auto done = engine_->Complete("acme", next.task->id, "{}", next.task->attempt);
    ASSERT_TRUE(done.ok() && done->has_value());
    std::lock_guard lock(mu_);
    lines_.clear();
  }
}

TEST_P(EngineTest, CompletionSettlesItsWorkflowWithoutWaitingForAFullPass) {
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread scheduler([&] { engine_->RunScheduler(ctx); });
  // After the first tick's full pass, timer ticks only look at timeouts (and
  // every minute at everything), so only the nudge can settle this one soon.
  std::this_thread::sleep_for(1300ms);
  std::string wf = create({{"a", ""}}, "acme", "nudged");
  Engine::PollResult r = poll(5s);
  ASSERT_EQ(r.kind, Engine::PollResult::kTask);
  ASSERT_TRUE(engine_->Complete("acme", r.task->id, "{\"v\": 1}").ok());
  EXPECT_EQ(awaitWorkflowStatus(wf, "completed"), "completed");
  EXPECT_EQ(queryOne("SELECT output FROM workflows WHERE id = ?", {std::string_view(wf)}),
            "{\"a\":{\"v\":1}}");
  ctx.Cancel();
  scheduler.join();
  EXPECT_TRUE(logged("\"msg\":\"workflow completed\",\"workflow_id\":\"" + wf));
}

TEST_P(EngineTest, TimerPassFailsARunningWorkflowPastItsTimeout) {
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread scheduler([&] { engine_->RunScheduler(ctx); });
  std::this_thread::sleep_for(1300ms);  // past the first, full pass
  std::string wf = create({{"a", ""}, {"b", ""}});
  exec("UPDATE workflows SET timeout_sec = 1 WHERE id = ?", {std::string_view(wf)});
  ASSERT_EQ(poll(5s).kind, Engine::PollResult::kTask);
  EXPECT_EQ(awaitWorkflowStatus(wf, "failed"), "failed");
  ctx.Cancel();
  scheduler.join();
  EXPECT_TRUE(
      logged("\"msg\":\"workflow timed out\",\"workflow_id\":\"" + wf + "\",\"timeout_sec\":1"));
}

INSTANTIATE_TEST_SUITE_P(Databases, EngineTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// --- group commit ---

// One writer, held up by a lock the test owns, so that items submitted
// meanwhile are taken together as the next batch.
class BatchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store_) return;
    log::Logger::Default().SetSink([](std::string_view) {});
    batcher_ = std::make_unique<WriteBatcher>(*store_, 1, "", nullptr);
  }
  void TearDown() override {
    batcher_.reset();
    log::Logger::Default().SetSink(nullptr);
    StoreTest::TearDown();
  }
  bool pg() const { return GetParam() == "postgres"; }

  static store::Store::NewWorkflow workflow(const std::string& id, const std::string& name = "w") {
    store::Store::NewWorkflow nw;
    nw.workflow.id = id;
    nw.workflow.name = name;
    nw.workflow.status = "pending";
    nw.workflow.timeout_sec = 300;
    store::Task& t = nw.tasks.emplace_back();
    t.id = id + "_t";
    t.workflow_id = id;
    t.name = "t";
    t.status = "pending";
    t.max_attempts = 3;
    return nw;
  }
  // A running task to report on.
  std::string runningTask(const std::string& wf) {
    auto nw = workflow(wf);
    EXPECT_FALSE(batcher_->Create("acme", nw));
    const base::Context ctx = base::Context::Background();
    auto tx = store_->BeginWrite(ctx);
    EXPECT_TRUE(tx.ok());
    if (!tx.ok()) return "";
    auto claimed = store_->ClaimReadyTasksTx(ctx, **tx, "acme", 1, store::nowUnix());
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_TRUE(claimed.ok() && claimed->size() == 1);
    return claimed.ok() && !claimed->empty() ? claimed->front().id : "";
  }

  // Runs `submit` while the writer is held up by a first write, so that
  // everything it submits goes into one batch once the hold ends.
  void asOneBatch(const std::function<void(std::vector<std::thread>&)>& submit) {
    auto hold = store_->Begin(ctx_);
    ASSERT_TRUE(hold.ok()) << hold.error().message();
    // SQLite: the held transaction owns the one writable connection.
    // PostgreSQL: the lock stops the first batch at its first statement.
    if (pg()) {
      ASSERT_TRUE((*hold)->ExecContext(ctx_, "LOCK TABLE workflows", {}).ok());
    }
    std::vector<std::thread> threads;
    auto blocker = workflow("wf_blocker");
    threads.emplace_back([&] { EXPECT_FALSE(batcher_->Create("acme", blocker)); });
    std::this_thread::sleep_for(200ms);  // the writer has taken the blocker alone
    submit(threads);
    std::this_thread::sleep_for(300ms);  // the rest queue up behind it
    ASSERT_FALSE((*hold)->Commit());
    for (auto& t : threads)
      t.join();
  }

  std::unique_ptr<WriteBatcher> batcher_;
};

// Stop with several writers while a write runs outside them (PostgreSQL
// writes a lone request's batch on the caller's thread): it returns once
// that write ends, the write itself answered as usual.
TEST_P(BatchTest, StopReturnsOnceAWriteUnderWayEnds) {
  auto batcher = std::make_unique<WriteBatcher>(*store_, 2, "", nullptr);
  auto nw = workflow("wf_held");
  ASSERT_FALSE(batcher->Create("acme", nw));
  exec("UPDATE tasks SET status = 'running', attempt = 1 WHERE id = 'wf_held_t'");
  // SQLite: the held transaction owns the one writable connection.
  // PostgreSQL: the row lock stops the completion at its statement.
  auto hold = store_->Begin(ctx_);
  ASSERT_TRUE(hold.ok()) << hold.error().message();
  if (pg()) {
    ASSERT_TRUE(
        (*hold)
            ->ExecContext(ctx_, "SELECT id FROM tasks WHERE id = 'wf_held_t' FOR UPDATE", {})
            .ok());
  }
  auto done = std::async(std::launch::async, [&] {
    return batcher->Complete({"wf_held_t", "acme", "1", 1});
  });
  std::this_thread::sleep_for(300ms);  // the completion waits for the row
  std::thread stopper([&] { batcher->Stop(); });
  std::this_thread::sleep_for(300ms);  // every writer has seen Stop and waits
  ASSERT_FALSE((*hold)->Commit());
  auto result = done.get();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(result->has_value());
  auto stopped = std::async(std::launch::async, [&] { stopper.join(); });
  if (stopped.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "Stop still waits 20 s after the last write ended";
    // Its threads would hang the test binary at exit.
    std::quick_exit(1);
  }
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = 'wf_held_t'"), "completed");
}

TEST_P(BatchTest, ABadItemDoesNotFailTheOthersInItsBatch) {
  auto existing = workflow("wf_taken");
  ASSERT_FALSE(batcher_->Create("acme", existing));
  auto good1 = workflow("wf_good1"), dup = workflow("wf_taken", "again"),
       good2 = workflow("wf_good2");
  std::optional<WriteError> r1, r2, r3;
  asOneBatch([&](std::vector<std::thread>& threads) {
    threads.emplace_back([&] { r1 = batcher_->Create("acme", good1); });
    threads.emplace_back([&] { r2 = batcher_->Create("acme", dup); });
    threads.emplace_back([&] { r3 = batcher_->Create("acme", good2); });
  });
  EXPECT_FALSE(r1);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->err.Is(base::ErrorKind::kConstraint)) << r2->err.message();
  EXPECT_FALSE(r3);
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE id IN ('wf_good1', 'wf_good2')"), "2");
  EXPECT_EQ(queryOne("SELECT name FROM workflows WHERE id = 'wf_taken'"), "w");
}

TEST_P(BatchTest, TwoCompletionsOfOneTaskGetOneSuccessInOneBatchAndAcrossBatches) {
  std::string id = runningTask("wf_a");
  base::Result<std::optional<store::Task>> c1 = base::Error("unset"), c2 = base::Error("unset");
  asOneBatch([&](std::vector<std::thread>& threads) {
    threads.emplace_back([&] { c1 = batcher_->Complete({id, "acme", "\"first\""}); });
    threads.emplace_back([&] { c2 = batcher_->Complete({id, "acme", "\"second\""}); });
  });
  ASSERT_TRUE(c1.ok()) << c1.error().message();
  ASSERT_TRUE(c2.ok()) << c2.error().message();
  EXPECT_NE(c1->has_value(), c2->has_value());
  const std::string winner = c1->has_value() ? "\"first\"" : "\"second\"";
  EXPECT_EQ(queryOne("SELECT output FROM tasks WHERE id = ?", {std::string_view(id)}), winner);

  std::string other = runningTask("wf_b");
  auto once = batcher_->Complete({other, "acme", "1"});
  auto twice = batcher_->Complete({other, "acme", "2"});
  ASSERT_TRUE(once.ok() && twice.ok());
  EXPECT_TRUE(once->has_value());
  EXPECT_FALSE(twice->has_value());
}

TEST_P(BatchTest, AFailedCommitFailsEveryItemAndWritesNothing) {
  // A deferred check that fails only at commit, for a workflow named "boom".
  exec("CREATE TABLE boom_guard (wf TEXT REFERENCES workflows(id) DEFERRABLE INITIALLY DEFERRED)");
  if (pg()) {
    exec(
        "CREATE FUNCTION boom() RETURNS trigger AS $$ BEGIN IF NEW.name = 'boom' THEN INSERT INTO "
        "boom_guard VALUES ('nowhere'); END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER boom AFTER INSERT ON workflows FOR EACH ROW EXECUTE FUNCTION boom()");
  } else {
    exec(
        "CREATE TRIGGER boom AFTER INSERT ON workflows WHEN NEW.name = 'boom' BEGIN INSERT INTO "
        "boom_guard VALUES ('nowhere'); END");
  }
  std::string running = runningTask("wf_run");
  auto boom = workflow("wf_boom", "boom"), fine = workflow("wf_fine");
  std::optional<WriteError> rBoom, rFine;
  base::Result<std::optional<store::Task>> rDone = base::Error("unset");
  asOneBatch([&](std::vector<std::thread>& threads) {
    threads.emplace_back([&] { rBoom = batcher_->Create("acme", boom); });
    threads.emplace_back([&] { rFine = batcher_->Create("acme", fine); });
    threads.emplace_back([&] { rDone = batcher_->Complete({running, "acme", "1"}); });
  });
  ASSERT_TRUE(rBoom);
  EXPECT_EQ(rBoom->stage, WriteStage::kCommit) << rBoom->err.message();
  ASSERT_TRUE(rFine);
  EXPECT_EQ(rFine->stage, WriteStage::kCommit);
  EXPECT_FALSE(rDone.ok());
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE id IN ('wf_boom', 'wf_fine')"), "0");
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE workflow_id IN ('wf_boom', 'wf_fine')"),
            "0");
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = ?", {std::string_view(running)}),
            "running");
  // The writer goes on with the next batch.
  auto after = workflow("wf_after");
  EXPECT_FALSE(batcher_->Create("acme", after));
}

// Two writers: writes held up behind a batch of writes wait to form the next
// batch rather than start a second one beside it, while a claim for waiting
// polls runs at once on the other writer.
TEST_P(BatchTest, WritesWaitForTheBatchUnderWayAndAClaimDoesNot) {
  if (!pg()) GTEST_SKIP() << "SQLite has one writer";
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::vector<store::Task>>> claimed;
  WriteBatcher::ClaimHooks hooks;
  hooks.begin = [](const std::string&, std::vector<int64_t>*) { return size_t{1}; };
  hooks.end = [&](const std::string&, size_t, base::Result<std::vector<store::Task>> r) {
    std::lock_guard lock(mu);
    claimed = std::move(r);
    cv.notify_all();
  };
  batcher_ = std::make_unique<WriteBatcher>(*store_, 2, "", nullptr, hooks);

  std::string held = runningTask("wf_held");
  auto ready = workflow("wf_ready");
  ASSERT_FALSE(batcher_->Create("acme", ready));
  auto hold = store_->Begin(ctx_);
  ASSERT_TRUE(hold.ok()) << hold.error().message();
  ASSERT_TRUE((*hold)
                  ->ExecContext(ctx_, "SELECT id FROM tasks WHERE id = $1 FOR UPDATE",
                                {std::string_view(held)})
                  .ok());

  base::Result<std::optional<store::Task>> done = base::Error("unset");
  std::optional<WriteError> created = WriteError{base::Error("unset")};
  std::thread completer([&] { done = batcher_->Complete({held, "acme", "1"}); });
  std::this_thread::sleep_for(200ms);  // a writer waits for the held row
  auto second = workflow("wf_second");
  std::atomic<bool> createReturned = false;
  std::thread creator([&] {
    created = batcher_->Create("acme", second);
    createReturned = true;
  });
  batcher_->WantClaim("acme", false);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return claimed.has_value(); }));
  }
  ASSERT_TRUE(claimed->ok()) << claimed->error().message();
  ASSERT_EQ((*claimed)->size(), 1u);
  EXPECT_EQ((*claimed)->front().id, "wf_ready_t");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(createReturned);
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE id = 'wf_second'"), "0");

  ASSERT_FALSE((*hold)->Commit());
  completer.join();
  creator.join();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(done->has_value());
  EXPECT_FALSE(created) << created->err.message();
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE id = 'wf_second'"), "1");
}

// A tenant with waiting polls gets its claim in the batch of its create,
// after the create, so the new task is claimed by the transaction that makes
// it and the commit need not wake the tenant; a tenant whose claim may not
// ride gets none and is woken by the commit.
TEST_P(BatchTest, AClaimRidesTheBatchOfItsTenantsCreate) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;
  std::atomic<bool> createReturned = false;
  std::optional<bool> answeredBeforeClaim;
  std::optional<base::Result<std::vector<store::Task>>> claimed;
  WriteBatcher::ClaimHooks hooks;
  hooks.ride = [&](const std::string& tenant) {
    std::lock_guard lock(mu);
    asked.push_back(tenant);
    return tenant == "acme";
  };
  hooks.begin = [&](const std::string&, std::vector<int64_t>*) {
    std::lock_guard lock(mu);
    answeredBeforeClaim = createReturned.load();
    return size_t{2};
  };
  hooks.end = [&](const std::string&, size_t, base::Result<std::vector<store::Task>> r) {
    std::lock_guard lock(mu);
    claimed = std::move(r);
    cv.notify_all();
  };
  std::vector<std::string> readyAfterCommit;  // the tenants each commit wakes
  int commits = 0;
  auto afterCommit = [&](const Committed& c) {
    std::lock_guard lock(mu);
    readyAfterCommit.insert(readyAfterCommit.end(), c.readyTenants.begin(), c.readyTenants.end());
    ++commits;
    cv.notify_all();
  };
  batcher_ = std::make_unique<WriteBatcher>(*store_, pg() ? 2 : 1, "", afterCommit, hooks);

  auto other = workflow("wf_other");
  ASSERT_FALSE(batcher_->Create("other", other));
  auto fresh = workflow("wf_fresh");
  ASSERT_FALSE(batcher_->Create("acme", fresh));
  createReturned = true;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return claimed.has_value(); }));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"other", "acme"}));
  EXPECT_EQ(answeredBeforeClaim, false);  // the claim started with the create's batch
  ASSERT_TRUE(claimed->ok()) << claimed->error().message();
  ASSERT_EQ((*claimed)->size(), 1u);  // only what there was: nothing of the other tenant
  EXPECT_EQ((*claimed)->front().id, "wf_fresh_t");
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = 'wf_fresh_t'"), "running");
  EXPECT_EQ(queryOne("SELECT status FROM tasks WHERE id = 'wf_other_t'"), "pending");
  // The claim saw the create, so its commit wakes nobody of "acme" for it.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return commits == 2; }));
  EXPECT_EQ(readyAfterCommit, (std::vector<std::string>{"other"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, BatchTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::engine
