/*
 * Checks how store calls end when a context is cancelled, a deadline passes or the store is
 * closed, on both PostgreSQL and SQLite. The tests have a call refused at the start, interrupted
 * while its statement runs, or stopped while it waits for a lock or a pooled connection. They then
 * check the error's kind or text, and many query again to see that the store still works and
 * nothing was half written. CancelLater supplies the cancel from a second thread, because the
 * test's own thread is blocked in the call. The fixture's ctx_ is the context that stays live,
 * used for setup and for checks afterwards.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

using base::Context;
using base::ErrorKind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CancelTest : public StoreTest {
 protected:
  // A statement that runs for many seconds unless stopped.
  std::string slowQuery() const {
    // PostgreSQL can simply sleep; SQLite is given a recursive count up to a billion, which keeps
    // it stepping through rows.
    return pg() ? "SELECT pg_sleep(10)"
                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                  "1000000000) SELECT count(*) FROM c";
  }
};

// Cancels `ctx` from another thread after `after`.
class CancelLater {
 public:
  // The context is taken by value, yet cancelling this copy ends the caller's context too: copies
  // share one state.
  CancelLater(Context ctx, std::chrono::milliseconds after)
      : thread_([ctx, after] {
          std::this_thread::sleep_for(after);
          ctx.Cancel();
        }) {}
  // Destroying a thread that is still joinable would end the process. The join also means that a
  // block holding a CancelLater is left only after the cancel has happened.
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_P(CancelTest, CancelledContextFailsAtOnceBehindThePrefix) {
  addWorkflow("acme", {{"a"}});
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  struct Case {
    const char* prefix;
    std::function<Error()> call;
  };
  // The write operations run under `ctx` inside a live transaction of their own.
  auto inTx = [&](const std::function<Error(Tx&)>& op) {
    // Opened under the live ctx_, since a cancelled context would make BeginWrite itself fail and
    // the operation under test would never run. The transaction is dropped uncommitted when the
    // lambda returns, which frees the single SQLite writer for the next case.
    auto tx = store_->BeginWrite(ctx_);
    if (!tx.ok()) return tx.error();
    return op(**tx);
  };
  std::vector<Store::NewWorkflow> batch(1);
  batch[0].workflow.id = "wf_new";
  // The id "x" matches no row, so a call that looked at the data before its context would report
  // something other than the cancel. Begin and BeginWrite have an empty prefix because they pass
  // the context's error on as it is.
  const Case cases[] = {
      {"get task: ", [&] { return store_->GetTaskByID(ctx, "x", "acme").error(); }},
      {"get workflow: ", [&] { return store_->GetWorkflowByID(ctx, "x", "acme").error(); }},
      {"list workflows: ", [&] { return store_->ListWorkflows(ctx, "acme", "", 5, 0).error(); }},
      {"cancel workflow: ", [&] { return store_->CancelWorkflow(ctx, "x", "acme"); }},
      {"lookup tenant: ", [&] { return store_->LookupTenantByKeyHash(ctx, "h").error(); }},
      {"find ready tenants: ",
       [&] { return store_->TenantsWithReadyTasks(ctx, {"acme"}, 10).error(); }},
      {"get workflows by status: ",
       [&] { return store_->GetRunningWorkflows(ctx, {"x"}).error(); }},
      {"get workflows by status: ",
       [&] { return store_->GetRunningWorkflowsPastTimeout(ctx, 10).error(); }},
      {"get tasks by workflow: ", [&] { return store_->GetTasksOfWorkflows(ctx, {"x"}).error(); }},
      {"settle workflows: ",
       [&] {
         return store_->SettleRunningWorkflows(ctx, {{"x", "failed", {}}}).error();
       }},
      {"", [&] { return store_->Begin(ctx).error(); }},
      {"", [&] { return store_->BeginWrite(ctx).error(); }},
      {"create workflow: ",
       [&] {
         return inTx([&](Tx& tx) { return store_->CreateWorkflowsTx(ctx, tx, batch, "acme", 1); });
       }},
      {"claim pending task: ",
       [&] {
         return inTx(
             [&](Tx& tx) { return store_->ClaimReadyTasksTx(ctx, tx, "acme", 1, 10).error(); });
       }},
      {"update task: ",
       [&] {
         return inTx([&](Tx& tx) {
           std::vector<std::string> unblocked;
           return store_->CompleteTasksTx(ctx, tx, {{"x", "acme", ""}}, 10, &unblocked).error();
         });
       }},
      {"update task: ",
       [&] {
         return inTx([&](Tx& tx) {
           return store_->EndAttemptsTx(ctx, tx, {{"x", 1, "failed", "", 0, false}}, 10).error();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Error err = c.call();
    EXPECT_EQ(err.message(), std::string(c.prefix) + "context canceled");
    EXPECT_TRUE(err.Is(ErrorKind::kCancelled));
  }
  // The claim case ran for the tenant that owns this ready task, so a claim that got through and
  // was kept would show as running here.
  EXPECT_EQ(queryOne("SELECT status FROM tasks"), "pending");
}

TEST_P(CancelTest, RunningStatementIsInterrupted) {
  Context ctx = Context::Background().WithCancel();
  auto start = Clock::now();
  {
    // The block makes the cancelling thread finish before the elapsed time is read and the
    // connection is used again.
    CancelLater cancel(ctx, 200ms);
    auto r = store_->QueryForTest(ctx, slowQuery());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().message();
  }
  // Five seconds lies well between the cancel at 200 ms and the ten seconds PostgreSQL would
  // sleep, so passing means the statement was cut short, with room for a slow machine.
  EXPECT_LT(Clock::now() - start, 5s);
  // The connection is fine afterwards.
  EXPECT_EQ(queryOne("SELECT 1"), "1");
}

TEST_P(CancelTest, DeadlineInterruptsTheStatement) {
  // No second thread is needed: the deadline fires by itself while the statement runs, and it must
  // be reported as a kind of its own, not as a cancel.
  Context ctx = Context::Background().WithDeadline(Clock::now() + 200ms);
  auto start = Clock::now();
  auto r = store_->ExecForTest(ctx, slowQuery());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(queryOne("SELECT 1"), "1");
}

TEST_P(CancelTest, BlockedOperationStopsWhenCancelled) {
  std::string wf = addWorkflow("acme", {});
  // The transaction holds the workflow's row lock (PostgreSQL) or the only
  // connection (SQLite): the update below must wait.
  auto tx = store_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)
                  ->ExecContext(ctx_,
                                store_->rebind("UPDATE workflows SET name = 'held' WHERE id = ?"),
                                {std::string_view(wf)})
                  .ok());
  Context ctx = Context::Background().WithCancel();
  auto start = Clock::now();
  {
    CancelLater cancel(ctx, 200ms);
    // The workflow exists and is pending, so without the held transaction this call would succeed
    // at once; the error can come only from ending the wait.
    Error err = store_->CancelWorkflow(ctx, wf, "acme");
    EXPECT_EQ(err.message(), "cancel workflow: context canceled");
    EXPECT_TRUE(err.Is(ErrorKind::kCancelled));
  }
  EXPECT_LT(Clock::now() - start, 5s);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // asserts success.
  ASSERT_FALSE((*tx)->Commit());
  Workflow got = *store_->GetWorkflowByID(ctx_, wf, "acme").value();
  // The holder's update went through, and the status is still pending, so the interrupted cancel
  // did not take effect later, once the lock was released.
  EXPECT_EQ(got.name, "held");
  EXPECT_EQ(got.status, "pending");
}

TEST_P(CancelTest, PoolWaiterStopsWhenCancelled) {
  // Every connection the pool may open is taken.
  const int maxOpen = pg() ? 25 : 1;
  std::vector<std::unique_ptr<Tx>> held;
  for (int i = 0; i < maxOpen; ++i) {
    auto tx = store_->Begin(ctx_);
    // The index in the message tells how many connections were open when the pool refused another
    // one.
    ASSERT_TRUE(tx.ok()) << i << ": " << tx.error().message();
    held.push_back(std::move(tx).value());
  }
  Context ctx = Context::Background().WithCancel();
  {
    CancelLater cancel(ctx, 200ms);
    // No workflow "x" exists, so a call that did get a connection would answer "not found"
    // instead; the cancel message shows it ended while still waiting in the pool.
    Error err = store_->CancelWorkflow(ctx, "x", "acme");
    EXPECT_EQ(err.message(), "cancel workflow: context canceled");
  }
  // Made only after the first wait is over, because a deadline is a fixed point in time and would
  // otherwise have passed before the call began.
  Context timed = Context::Background().WithDeadline(Clock::now() + 100ms);
  Error err = store_->SettleRunningWorkflows(timed, {{"x", "failed", {}}}).error();
  EXPECT_EQ(err.message(), "settle workflows: context deadline exceeded");
  // On SQLite reads have connections of their own beside the one writer, so
  // a held writer never stops a read.
  if (!pg()) {
    EXPECT_TRUE(store_->GetWorkflowByID(ctx_, "x", "acme").ok());
  }

  // A connection that comes back serves the next caller.
  ASSERT_FALSE(held.back()->Commit());
  // "Not found" is the wanted answer here: it takes a statement that really ran, on the connection
  // just given back.
  EXPECT_EQ(store_->CancelWorkflow(ctx_, "x", "acme").message(),
            "workflow not found or not cancellable");
  held.clear();
  if (pg()) {
    // Only five of them stay open once idle past the pool's grace period;
    // the surplus is closed when a connection next comes back.
    std::this_thread::sleep_for(1100ms);
    // This read takes a connection and returns it, and that return is what sets off the closing of
    // the surplus.
    EXPECT_TRUE(store_->GetWorkflowByID(ctx_, "x", "acme").ok());
    std::string open;
    // The server may list a session for a moment after the client has closed it, so the count is
    // polled, 50 times 20 ms or about one second at most.
    for (int i = 0; i < 50; ++i) {
      open = queryOne(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
          "pg_backend_pid()");
      // The query leaves out its own backend, so five open connections are counted as four.
      if (open == "4") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(open, "4") << "five kept, one of them running this query";
  }
}

TEST_P(CancelTest, TransactionEndsWithItsContext) {
  Context ctx = Context::Background().WithCancel();
  auto tx = store_->BeginWrite(ctx);
  ASSERT_TRUE(tx.ok());
  // The two batches use different ids, so the second insert cannot fail as a duplicate and its
  // error must come from the ended context.
  std::vector<Store::NewWorkflow> first(1), second(1);
  first[0].workflow = {"wf_x", "n", "", "pending", "", "", "", 1, 0, 0};
  second[0].workflow = {"wf_y", "n", "", "pending", "", "", "", 1, 0, 0};
  ASSERT_FALSE(store_->CreateWorkflowsTx(ctx_, **tx, first, "acme", 1));
  ctx.Cancel();
  // The statement's own context, ctx_, is still live; the call fails because the transaction was
  // begun under ctx. A transaction is thus bound to both contexts.
  Error err = store_->CreateWorkflowsTx(ctx_, **tx, second, "acme", 1);
  EXPECT_EQ(err.message(), "create workflow: context canceled");
  err = (*tx)->Commit();
  // Commit must report the cancel instead of success, or a caller would believe that wf_x had been
  // stored.
  EXPECT_TRUE(err.Is(ErrorKind::kCancelled)) << err.message();
  EXPECT_FALSE((*tx)->Rollback());  // already rolled back: nothing to do
  tx->reset();
  // The first insert had succeeded inside the transaction, so a count of 0 shows that the whole
  // transaction was undone and not just the refused statement.
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows"), "0");
}

TEST_P(CancelTest, TransactionStatementInterruptedWhenItsContextEnds) {
  Context ctx = Context::Background().WithCancel();
  auto tx = store_->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  auto start = Clock::now();
  {
    CancelLater cancel(ctx, 200ms);
    // The statement itself runs under a context that never ends.
    auto r = (*tx)->ExecContext(ctx_, slowQuery(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().message();
  }
  EXPECT_LT(Clock::now() - start, 5s);
  // The transaction stays ended after the interrupted statement, and Commit gives the same cancel
  // as its reason.
  EXPECT_TRUE((*tx)->Commit().Is(ErrorKind::kCancelled));
}

TEST_P(CancelTest, EveryCallFailsAfterClose) {
  addWorkflow("acme", {{"a"}});
  // Begun before the close so that the operations that need a transaction, and Commit, have a real
  // one to run on afterwards.
  auto tx = store_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // Close returns although tx is still open on this same thread, so it does not wait for
  // transactions to finish.
  EXPECT_FALSE(store_->Close());
  EXPECT_FALSE(store_->Close());  // idempotent

  APIKey key{"k", "h", "t", "", 0};
  const std::function<Error()> calls[] = {
      [&] { return store_->Ping(); },
      [&] { return store_->Begin(ctx_).error(); },
      [&] { return store_->CreateAPIKey(ctx_, key); },
      [&] { return store_->LookupTenantByKeyHash(ctx_, "h").error(); },
      [&] { return store_->GetWorkflowByID(ctx_, "x", "acme").error(); },
      [&] { return store_->ListWorkflows(ctx_, "acme", "", 5, 0).error(); },
      [&] { return store_->GetWorkflowsByStatus(ctx_, "pending").error(); },
      [&] { return store_->CancelWorkflow(ctx_, "x", "acme"); },
      [&] { return store_->GetTaskByID(ctx_, "x", "acme").error(); },
      [&] { return store_->GetWorkflowProgress(ctx_, {"x"}).error(); },
      [&] {
        return store_->SettleRunningWorkflows(ctx_, {{"x", "failed", {}}}).error();
      },
      [&] { return store_->BeginWrite(ctx_).error(); },
      [&] { return store_->TenantsWithReadyTasks(ctx_, {"acme"}, 10).error(); },
      [&] { return store_->GetRunningWorkflows(ctx_, {"x"}).error(); },
      [&] { return store_->GetRunningWorkflowsPastTimeout(ctx_, 10).error(); },
      [&] { return store_->GetTasksOfWorkflows(ctx_, {"x"}).error(); },
      [&] { return store_->Migrate(); },
      [&] { return store_->ExecForTest(ctx_, "SELECT 1").error(); },
      [&] {
        std::vector<Store::NewWorkflow> batch(1);
        return store_->CreateWorkflowsTx(ctx_, **tx, batch, "acme", 1);
      },
      [&] { return store_->ClaimReadyTasksTx(ctx_, **tx, "acme", 1, 10).error(); },
      [&] {
        std::vector<std::string> unblocked;
        return store_->CompleteTasksTx(ctx_, **tx, {{"x", "acme", ""}}, 10, &unblocked).error();
      },
      [&] {
        return store_->EndAttemptsTx(ctx_, **tx, {{"x", 1, "failed", "", 0, false}}, 10).error();
      },
      [&] { return (*tx)->Commit(); },
  };
  int i = 0;
  for (const auto& call : calls) {
    // The calls carry no names, so the trace gives the position in the list above, counted from 0.
    SCOPED_TRACE(i++);
    Error err = call();
    // Only the kind is checked, since the message text may differ from one operation to another.
    EXPECT_TRUE(err.Is(ErrorKind::kClosed)) << err.message();
  }
}

TEST_P(CancelTest, CloseWhileOtherThreadsCall) {
  addWorkflow("acme", {{"a"}, {"b"}});
  std::atomic<int> closedSeen{0};
  std::atomic<int> otherErrors{0};
  std::vector<std::thread> threads;
  // Even threads claim and hand back, odd ones read, so the close meets write transactions and
  // plain reads at the same time.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // This context never ends, so a loop can stop only through the close or an unexpected error.
      Context ctx = Context::Background();
      for (;;) {
        Error err;
        if (i % 2 == 0) {
          // Claims and hands the tasks back, so there is always work.
          auto tx = store_->BeginWrite(ctx);
          err = tx.error();
          if (!err) {
            auto got = store_->ClaimReadyTasksTx(ctx, **tx, "acme", 2, 10);
            err = got.error();
            std::vector<Store::AttemptEnd> back;
            if (!err) {
              // The attempt and claims values come from the claimed task itself, so the hand-back
              // refers to exactly this claim. The list may be empty when the other claiming thread
              // holds both tasks, and EndAttemptsTx must accept that as well.
              for (const Task& t : *got)
                back.push_back({t.id, t.attempt, "", "", 0, true, t.claims});
              err = store_->EndAttemptsTx(ctx, **tx, back, 10).error();
            }
            // The claim and the hand-back commit together, so other transactions never see these
            // tasks as running.
            if (!err) err = (*tx)->Commit();
          }
        } else {
          err = store_->GetWorkflowsByStatus(ctx, "pending").error();
        }
        // The close may hit any step of the loop, from BeginWrite to Commit, and each must report
        // it as kClosed; any other error is counted separately and fails the test.
        if (err.Is(ErrorKind::kClosed)) {
          ++closedSeen;
          return;
        }
        if (err) {
          ++otherErrors;
          ADD_FAILURE() << err.message();
          return;
        }
      }
    });
  }
  // Gives the threads time to get into their loops, so that the close lands among calls in
  // progress.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(store_->Close());
  for (auto& t : threads)
    t.join();
  // A thread returns after raising exactly one of the two counters, so 4 here means that every
  // loop ended through the close.
  EXPECT_EQ(closedSeen.load(), 4);
  EXPECT_EQ(otherErrors.load(), 0);
}

// TEST_P bodies run only through an instantiation of their suite; a new test added to this class
// is covered by this line without any change.
RAVLIN_BOTH_DATABASES(CancelTest);

}  // namespace
}  // namespace ravlin::store::testing
