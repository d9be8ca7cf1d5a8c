#pragma once

#include <optional>

#include <sys/types.h>

namespace ravlin::bench {

// Figures of a running process read from /proc; nullopt when the process or
// the field cannot be read.
struct ProcStats {
  // User plus system CPU time, in seconds (utime + stime of /proc/<pid>/stat).
  static std::optional<double> CpuSeconds(pid_t pid);
  // Peak resident set (VmHWM) and current resident set (VmRSS), in MiB.
  static std::optional<double> PeakRssMiB(pid_t pid);
  static std::optional<double> RssMiB(pid_t pid);
  // Number of threads of the process.
  static std::optional<long> Threads(pid_t pid);
};

// The whole machine's CPU time (first line of /proc/stat), in clock ticks, to
// tell how busy every core was over a window, whoever used it.
struct MachineCpu {
  unsigned long long busy = 0;
  unsigned long long total = 0;

  static MachineCpu Now();
  // Busy share of all cores between `before` and this reading, in percent.
  double BusyPercentSince(const MachineCpu& before) const;
};

}  // namespace ravlin::bench
