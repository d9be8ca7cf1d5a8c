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

MachineCpu MachineCpu::Now() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;  // "cpu": the sum over all cores
  MachineCpu m;
  // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
  for (int i = 0; i < 8; ++i) {
    unsigned long long v = 0;
    if (!(in >> v)) break;
    m.total += v;
    if (i != 3 && i != 4) m.busy += v;
  }
  return m;
}

double MachineCpu::BusyPercentSince(const MachineCpu& before) const {
  if (total <= before.total) return 0;
  return double(busy - before.busy) * 100.0 / double(total - before.total);
}

}  // namespace ravlin::bench
