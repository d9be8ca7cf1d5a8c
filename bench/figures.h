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

// printf-style formatting into a std::string.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ravlin::bench
