#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "metrics/registry.h"
#include "store/store.h"

namespace ravlin::api {

// The task gauges of the metrics page: tasks by status and the age of the
// oldest ready task. Counting them reads the whole table, so the result is
// kept and read again only once it is older than `maxAge`, however often
// Prometheus (or several of them) scrape. Thread-safe; concurrent scrapes
// that find it stale wait for one read.
class TaskGauges {
 public:
  explicit TaskGauges(std::chrono::steady_clock::duration maxAge = std::chrono::seconds(10))
      : maxAge_(maxAge) {}

  // None while the last read failed (or none succeeded yet): an unknown
  // count is left off the page rather than shown stale. The read does not
  // run under the caller's request: one scraper that leaves must not cost
  // the others the counts.
  std::optional<metrics::Gauges::Tasks> Get(store::Store& s);

 private:
  const std::chrono::steady_clock::duration maxAge_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> readAt_;  // guarded by mu_
  std::optional<metrics::Gauges::Tasks> last_;                   // guarded by mu_
};

}  // namespace ravlin::api
