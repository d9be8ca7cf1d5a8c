/*
 * Counts durations in buckets and sums them, using relaxed atomics. The constructor fixes the
 * bounds, Observe bumps one bucket and the sum, and Read turns the separate counts into running
 * totals.
 */
#include "metrics/histogram.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ravlin::metrics {

Histogram::Histogram(std::initializer_list<double> boundsSeconds) : bounds_(boundsSeconds) {
  bool ok = bounds_.size() <= kMaxBounds;
  for (size_t i = 0; ok && i < bounds_.size(); ++i) {
    // A NaN bound fails these comparisons too, and so aborts.
    ok = bounds_[i] > 0 && (i == 0 || bounds_[i] > bounds_[i - 1]);
  }
  if (!ok) {
    std::fprintf(stderr, "metrics: invalid histogram bounds\n");
    std::abort();
  }
  // Compared in whole nanoseconds, so that a duration exactly on a bound is
  // never pushed past it by rounding.
  for (double b : bounds_)
    boundsNs_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  size_t i = 0;
  // With bounds 1 s and 2 s, exactly 1 s stops at index 0, while 3 s ends at index 2, the "+Inf"
  // bucket.
  while (i < boundsNs_.size() && ns > boundsNs_[i])
    ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(ns, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace ravlin::metrics
