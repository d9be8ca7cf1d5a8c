#include "api/task_gauges.h"

#include <algorithm>

#include "base/context.h"
#include "constants/status.h"
#include "log/logger.h"
#include "store/clock.h"

namespace ravlin::api {

namespace {
// How long one read of the counts may take before it counts as failed.
constexpr std::chrono::seconds kReadLimit{5};
}  // namespace

std::optional<metrics::Gauges::Tasks> TaskGauges::Get(store::Store& s) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (readAt_ && now - *readAt_ < maxAge_) return last_;
  // A failed read also waits its turn: a database in trouble is not asked
  // again on every scrape.
  readAt_ = now;
  const int64_t nowUnix = store::nowUnix();
  // Not under the scrape's own context: its client may hang up (a scrape
  // timeout, a probe that only opens the page), and a read cut short then
  // would blank the counts for every scraper until the next read. The bound
  // keeps a database that does not answer from holding the page.
  const base::Context readCtx = base::Context::Background().WithDeadline(
      base::After(base::Context::Clock::now(), kReadLimit));
  auto stats = s.GetTaskStats(readCtx, nowUnix);
  if (!stats.ok()) {
    log::Warn("metrics: task stats not read", {{"error", stats.error()}});
    last_.reset();
    return last_;
  }
  metrics::Gauges::Tasks t;
  for (const auto& [status, n] : stats->byStatus) {
    if (status == constants::kPending) t.pending = n;
    if (status == constants::kRunning) t.running = n;
    if (status == constants::kCompleted) t.completed = n;
    if (status == constants::kFailed) t.failed = n;
  }
  if (stats->oldestReadySince) {
    t.oldestReadyAgeSeconds = std::max<int64_t>(0, nowUnix - *stats->oldestReadySince);
  }
  last_ = t;
  return last_;
}

}  // namespace ravlin::api
