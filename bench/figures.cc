/*
 * Computes latency figures and formats them as text. PercentileWithUnfinished merges finished and
 * unfinished samples, ranks them with Percentile and flags the result, which Describe prints
 * through Fmt.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace ravlin::bench {

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 10 values and p = 99 this is ceil(9.9) = 10, the largest value.
  size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

BoundedPercentile PercentileWithUnfinished(const std::vector<double>& done,
                                           const std::vector<double>& unfinishedAges, double p) {
  std::vector<double> all = done;
  all.insert(all.end(), unfinishedAges.begin(), unfinishedAges.end());
  BoundedPercentile v;
  v.ms = Percentile(all, p);
  // With 10 and 20 done, one unfinished at 15 and p = 100, the figure is 20 and a lower bound,
  // since 15 may still grow past it.
  v.lowerBound = std::any_of(unfinishedAges.begin(), unfinishedAges.end(),
                             [&](double age) { return age <= v.ms; });
  return v;
}

std::string Describe(const char* label, BoundedPercentile v, int decimals) {
  return Fmt("%s %s%.*f ms", label, v.lowerBound ? ">= " : "", decimals, v.ms);
}

std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return "";
  // vsnprintf returns the untruncated length, so longer text is capped at 511 characters.
  return std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace ravlin::bench
