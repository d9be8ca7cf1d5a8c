#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ravlin::bench {

using Clock = std::chrono::steady_clock;

// Seconds between two instants, as a double.
double SecondsBetween(Clock::time_point from, Clock::time_point to);

// The p-th percentile (0 < p <= 100) by nearest rank; 0 for an empty list.
double Percentile(std::vector<double> values, double p);

// A percentile of latencies where samples that never finished count at their
// age when the wait ended. Should one of those lie at or below the figure,
// its true value could too, and the figure is only a lower bound.
struct BoundedPercentile {
  double ms = 0;
  bool lowerBound = false;
};
BoundedPercentile PercentileWithUnfinished(const std::vector<double>& done,
                                           const std::vector<double>& unfinishedAges, double p);
// "p99 812.0 ms", or "p99 >= 812.0 ms" for a lower bound; `decimals` after the point.
std::string Describe(const char* label, BoundedPercentile v, int decimals);

// printf-style formatting into a std::string.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ravlin::bench
