#include "http/fd_limit.h"

#include <algorithm>

#include <sys/resource.h>

namespace ravlin::http {

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // The kernel refuses an unlimited soft limit for descriptors; the old one stays.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

size_t ConnectionsThatFit(uint64_t openFiles, size_t wanted) {
  if (openFiles <= kReservedDescriptors) return 1;
  return static_cast<size_t>(std::clamp<uint64_t>(openFiles - kReservedDescriptors, 1, wanted));
}

}  // namespace ravlin::http
