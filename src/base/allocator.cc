#include "base/allocator.h"

#include <malloc.h>

namespace ravlin::base {

void TuneAllocatorForServer() {
  constexpr int kMiB = 1 << 20;
  // Setting any of these also ends glibc's adaptive mmap threshold, so the
  // threshold is set too: larger blocks are mapped and unmapped on their own.
  mallopt(M_MMAP_THRESHOLD, kMiB);
  mallopt(M_TRIM_THRESHOLD, kMiB);
  mallopt(M_TOP_PAD, kMiB / 2);
}

}  // namespace ravlin::base
