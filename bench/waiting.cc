/*
 * Polls the server until a condition holds or a deadline passes, and checks the final workflow
 * counts. WaitNoneWithStatus builds on WaitUntil, while CheckAllCompleted looks once without
 * waiting, so the workflows must have settled before it is called.
 */
#include "waiting.h"

#include <thread>

namespace ravlin::bench {

using base::Error;

Clock::time_point PhaseDeadline(const Options& opt) {
  return Clock::now() + std::chrono::seconds(opt.maxSeconds);
}

bool WaitUntil(Clock::time_point deadline, std::chrono::milliseconds every,
               const std::function<bool()>& done) {
  for (;;) {
    // Tested before the clock, so the condition is checked at least once even with a deadline
    // already past.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

Error WaitNoneWithStatus(ApiClient& api, const std::string& status, Clock::time_point deadline,
                         std::chrono::milliseconds every) {
  Error last;
  bool none = WaitUntil(deadline, every, [&] {
    auto n = api.ListCount(status, 1, 0);
    if (!n.ok()) {
      // A failed request counts as not done yet; its error is reported only if time runs out.
      last = n.error();
      return false;
    }
    return *n == 0;
  });
  if (none) return Error();
  if (last) return Error::Wrap("waiting for no \"" + status + "\" workflow", last);
  return Error("workflows still \"" + status + "\" at the time limit");
}

Error CheckAllCompleted(ApiClient& api, long count) {
  // The count-th newest completed workflow exists when at least count are completed.
  auto nth = api.ListCount("completed", 1, count - 1);
  if (!nth.ok()) return nth.error();
  // For count 100, offset 99 must list one workflow and offset 100 none, which together mean
  // exactly 100.
  auto more = api.ListCount("completed", 1, count);
  if (!more.ok()) return more.error();
  auto failed = api.ListCount("failed", 1, 0);
  if (!failed.ok()) return failed.error();
  if (*nth != 1) return Error("fewer than " + std::to_string(count) + " workflows completed");
  if (*more != 0) return Error("more workflows completed than were created");
  if (*failed != 0) return Error("some workflows failed");
  return Error();
}

}  // namespace ravlin::bench
