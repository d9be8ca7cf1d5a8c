#include "api/task_gauges.h"

#include <algorithm>

#include "constants/status.h"
#include "log/logger.h"
#include "store/clock.h"

namespace ravlin::api {

std::optional<metrics::Gauges::Tasks> TaskGauges::Get(const base::Context& ctx, store::Store& s) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (readAt_ && now - *readAt_ < maxAge_) return last_;
  // A failed read also waits its turn: a database in trouble is not asked
  // again on every scrape.
  readAt_ = now;
  const int64_t nowUnix = store::nowUnix();
  auto stats = s.GetTaskStats(ctx, nowUnix);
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
