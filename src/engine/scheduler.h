#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/records.h"
#include "store/store.h"

namespace ravlin::engine {

// Runs a pass over the running workflows once a second, on a fixed schedule
// measured from its start, until ctx is cancelled. A pass that overruns is
// followed by at most one immediate pass. Cancellation is noticed between passes.
void RunScheduler(const base::Context& ctx, store::Store& s);

// One pass: completes, fails or times out each running workflow. Stops at the
// first store error, which it returns; what it already did stays done.
base::Error tick(const base::Context& ctx, store::Store& s);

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
