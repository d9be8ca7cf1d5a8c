#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ravlin::metrics {

// A duration histogram with fixed upper bounds (in seconds, ascending). Each
// bucket is an atomic counter of the observations that fell into it alone, and
// the sum is kept in whole nanoseconds, so Observe takes no lock and may run
// on any number of threads at once. A value equal to a bound belongs to that
// bound's bucket; one above the last bound only to the implicit "+Inf" one.
class Histogram {
 public:
  static constexpr size_t kMaxBounds = 16;

  // At most kMaxBounds bounds, strictly ascending and positive; anything else
  // is a programming fault and aborts.
  Histogram(std::initializer_list<double> boundsSeconds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(std::chrono::nanoseconds d);

  // What one read of the histogram saw. `cumulative[i]` counts the
  // observations at or below bounds[i]; the last entry is "+Inf" and equals
  // `count`. Observations that land while the read runs may be missing from
  // some counts and present in others, as with any lock-free read.
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // bounds.size() + 1 entries
    uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> boundsNs_;
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<int64_t> sumNs_{0};
};

}  // namespace ravlin::metrics
