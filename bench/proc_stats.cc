#include "proc_stats.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace ravlin::bench {
namespace {

// The number that follows "<key>:" in /proc/<pid>/status.
std::optional<long> statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> ProcStats::CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  if (!fields) return std::nullopt;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::optional<double> ProcStats::PeakRssMiB(pid_t pid) {
  auto kib = statusField(pid, "VmHWM");
  if (!kib) return std::nullopt;
  return double(*kib) / 1024.0;
}

std::optional<double> ProcStats::RssMiB(pid_t pid) {
  auto kib = statusField(pid, "VmRSS");
  if (!kib) return std::nullopt;
  return double(*kib) / 1024.0;
}

std::optional<long> ProcStats::Threads(pid_t pid) {
  return statusField(pid, "Threads");
}

}  // namespace ravlin::bench
