#pragma once

#include <chrono>
#include <functional>

#include "api_client.h"
#include "base/error.h"
#include "figures.h"
#include "options.h"

namespace ravlin::bench {

// The latest instant any wait of one scenario phase may reach.
Clock::time_point PhaseDeadline(const Options& opt);

// Calls `done` every `every` until it is true or `deadline` passes; true when
// it became true.
bool WaitUntil(Clock::time_point deadline, std::chrono::milliseconds every,
               const std::function<bool()>& done);

// Waits until the server lists no workflow with status `status`. Listing one
// workflow is enough to tell, so each check is cheap.
base::Error WaitNoneWithStatus(ApiClient& api, const std::string& status,
                               Clock::time_point deadline,
                               std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Checks that `count` workflows are "completed" and none "failed" (the
// server holds nothing else, being fresh).
base::Error CheckAllCompleted(ApiClient& api, long count);

}  // namespace ravlin::bench
