#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "engine/scheduler.h"
#include "engine/waiters.h"
#include "engine/write_batcher.h"
#include "metrics/registry.h"
#include "store/store.h"

namespace ravlin::engine {

struct EngineOptions {
  // The safety re-check of tenants with waiting polls; a test stretches it to
  // prove that a wake-up came from its own signal.
  std::chrono::milliseconds recheckPeriod{1000};
  // PostgreSQL: writer threads running batches side by side.
  int postgresWriters = 2;
  // PostgreSQL channel on which servers sharing the database wake each other.
  std::string channel = "ravlin_ready";
  // The lease, in seconds, of a poll that asks for none; 0: no lease.
  int64_t defaultLeaseSec = 0;
  // Runs once a claim that took tasks has committed, before they are handed
  // out; a test makes a poll give up in that gap.
  std::function<void(const std::string& tenant)> beforeHandOut;
};

// The task lifecycle: waiting polls and the claims made for them,
// the write batcher, wake-ups, the retry policy and the nudges that let the
// scheduler settle workflows as soon as they may have changed. Thread-safe;
// one per server process.
class Engine {
 public:
  // `metrics` receives the engine's counts and must outlive it; without one
  // the engine keeps its own.
  Engine(store::Store& s, EngineOptions opts = {}, metrics::Registry* metrics = nullptr);
  ~Engine();  // Stop()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Replies parked polls with "no task" at once and makes new polls return at
  // once (an orderly shutdown must not wait for them).
  void ReleaseWaiters();
  // Stops every thread; writes after this fail with a kClosed error.
  void Stop();

  // Stores a workflow with its tasks durably and wakes the tenant's polls.
  std::optional<WriteError> CreateWorkflow(const std::string& tenant,
                                           store::Store::NewWorkflow& wf);

  struct PollResult {
    enum Kind { kTask, kTimeout, kCancelled, kShutdown, kError } kind = kTimeout;
    std::optional<store::Task> task;
    base::Error err;
  };
  // Waits for the tenant's next ready task until `deadline`, the end of ctx or
  // shutdown. A task handed over wins over a deadline that passed meanwhile.
  // It is held for `leaseSec` seconds (0: the default lease, if any); the
  // task carries its lease.
  PollResult Poll(const base::Context& ctx, const std::string& tenant,
                  std::chrono::steady_clock::time_point deadline, int64_t leaseSec = 0);
  // Gives back a task whose poll could not deliver it: "pending" again under
  // its previous attempt count, if it is still running under this attempt.
  void HandBack(const store::Task& task);
  // Counts a task whose poll's reply went out. Counted only then: a claim
  // whose reply reached nobody is handed back and offered again, and would
  // otherwise count (and time) one hand-out twice.
  void HandedOut(const store::Task& task);

  // Completes a running task of the tenant; none when it is not one. With
  // `attempt` above 0, only that attempt: while it runs, or after its lease
  // ran out and before the task was claimed again.
  base::Result<std::optional<store::Task>> Complete(const std::string& tenant,
                                                    const std::string& taskID, std::string output,
                                                    int64_t attempt = 0);

  struct FailResult {
    bool applied = false;  // false: the task was no longer running that attempt
    bool retried = false;
    int64_t retryIn = 0;
  };
  // Ends the task's running attempt with a failure: a retry after the fixed
  // delay while attempts and delays remain, else "failed".
  base::Result<FailResult> Fail(const store::Task& task, const std::string& error);
  // A failure report of `task`'s attempt that came after its lease ran out,
  // the task still "pending" for its retry: records the error. False when
  // the task was claimed again meanwhile (or never expired).
  base::Result<bool> LateFail(const store::Task& task, const std::string& error);

  // Extends the lease of the tenant's task under `attempt` by `leaseSec`
  // seconds from now (0: the length it had); an attempt whose lease ran out
  // runs again if the task was not claimed since. None when it was not a
  // leased attempt that may still run.
  base::Result<std::optional<store::Store::Beat>> Heartbeat(const std::string& tenant,
                                                            const std::string& taskID,
                                                            int64_t attempt, int64_t leaseSec);
  // One expiry pass: every running task whose lease has run out fails its
  // attempt with "lease expired". The engine runs one each second.
  void ExpireLeases();

  // The scheduler, with nudges from completions and final failures.
  void RunScheduler(const base::Context& ctx);

  // A notification heard from another server: payload "t:" + tenant, or "*".
  void OnNotice(std::string_view payload);
  // Wakes every tenant with waiting polls (e.g. after missed notifications).
  void WakeAll();

  size_t WaitingPolls() { return board_.WaitingCount(); }
  metrics::Registry& Metrics() { return metrics_; }

 private:
  void wake(const std::string& tenant);
  // A claim riding a batch: how many to take as it starts, and handing out
  // what it took once committed (the batcher's claim hooks).
  size_t beginClaim(const std::string& tenant, std::vector<int64_t>* leases);
  void endClaim(const std::string& tenant, size_t asked,
                base::Result<std::vector<store::Task>> claimed);
  // The end that gives `task` back: "pending" under its previous attempt.
  static store::Store::AttemptEnd handBackEnd(const store::Task& task);
  // Logs a hand-back; one the database did not take is kept for the next
  // retry.
  void loggedHandBack(const store::Task& task, const base::Result<bool>& changed);
  // Tries again the hand-backs the database did not take (it was down or
  // dropped the connection): a task that no poll received would otherwise
  // stay "running" with no worker until its workflow timed out. Each ends
  // once one applies or finds its attempt no longer running.
  void retryHandBacks();
  void afterCommit(const Committed& c);
  void recheckThread();
  void timerThread();
  void leaseThread();
  // The end of a failed attempt of `task` at `now`: a retry after the fixed
  // delay while attempts and delays remain (*retryIn set), else "failed".
  static store::Store::AttemptEnd failure(const store::Task& task, const std::string& error,
                                          int64_t now, int64_t* retryIn);

  store::Store& store_;
  const EngineOptions opts_;
  std::unique_ptr<metrics::Registry> ownMetrics_;  // when none was given
  metrics::Registry& metrics_;
  WaiterBoard board_;
  Nudges nudges_;
  std::unique_ptr<WriteBatcher> batcher_;
  std::unique_ptr<store::Listener> listener_;  // PostgreSQL only

  std::mutex mu_;
  std::condition_variable cv_;                       // the re-check and the retry timers
  bool stopping_ = false;                            // guarded by mu_
  std::multimap<int64_t, std::string> retryTimers_;  // guarded by mu_; Unix second → tenant
  std::vector<store::Task> handBacksDue_;            // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace ravlin::engine
