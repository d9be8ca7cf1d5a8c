#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "metrics/registry.h"
#include "store/records.h"
#include "store/store.h"

namespace ravlin::engine {

// The workflows that may have changed since the scheduler last looked: a
// completion or a final failure adds its workflow and wakes the scheduler.
// Thread-safe.
class Nudges {
 public:
  void Add(const std::vector<std::string>& workflowIDs);
  // Waits until something was added, `until` passes or `stop()` holds (re-
  // checked on Wake); then takes what was added.
  std::vector<std::string> Wait(std::chrono::steady_clock::time_point until,
                                const std::function<bool()>& stop);
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::string> ids_;  // guarded by mu_
};

// Settles workflows until ctx is cancelled. On a timer of one second, fixed
// from its start: the first pass looks at every running workflow (so work a
// previous process left is settled), later passes at the running workflows
// past their timeout, and one pass a minute at every running workflow again.
// Between ticks, nudged workflows are settled as they come, passes at least
// `spacing` apart so that a busy server settles many per pass. A pass that
// overruns is followed by at most one immediate tick. Cancellation is noticed
// between passes. A pass that fails, by an error or by anything it throws, is
// logged as "scheduler tick failed" and the schedule goes on; the next tick
// looks again at what it left (the nudged workflows, or every workflow). `stats`, when
// given, receives each pass's duration and each workflow this process
// settled. `beforePass`, when set, runs at the start of every pass, inside
// that guard (a test seam).
void RunScheduler(const base::Context& ctx, store::Store& s, Nudges* nudges = nullptr,
                  std::chrono::milliseconds spacing = std::chrono::milliseconds(20),
                  metrics::Registry* stats = nullptr, const std::function<void()>& beforePass = {});

// A pass over the given workflows (those still running) only.
base::Error settleWorkflows(const base::Context& ctx, store::Store& s,
                            const std::vector<std::string>& ids,
                            metrics::Registry* stats = nullptr);
// A pass over the running workflows whose timeout has passed.
base::Error settleTimedOut(const base::Context& ctx, store::Store& s,
                           metrics::Registry* stats = nullptr);

// One pass: completes, fails or times out each running workflow. Stops at the
// first store error, which it returns; what it already did stays done.
base::Error tick(const base::Context& ctx, store::Store& s, metrics::Registry* stats = nullptr);
// The same pass with timeouts judged at `now` (seconds since the epoch), so a
// caller that dated the workflows itself is not caught by a second turning.
base::Error tickAt(const base::Context& ctx, store::Store& s, int64_t now,
                   metrics::Registry* stats = nullptr);

// True when the list is not empty and every task is "completed".
bool allCompleted(const std::vector<store::Task>& tasks);

// True when some task is "failed". A failed task never changes again, so its
// workflow can never complete.
bool anyPermanentlyFailed(const std::vector<store::Task>& tasks);

// The combined output: a compact JSON object with one member per task that
// has an output, named by the task's name (a later task of the same name
// wins), members in ascending byte order of their names.
std::string combinedOutput(const std::vector<store::Task>& tasks);

}  // namespace ravlin::engine
