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

}  // namespace ravlin::bench
