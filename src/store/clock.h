#pragma once

#include <chrono>
#include <cstdint>

namespace ravlin::store {

// The wall clock in whole Unix seconds, as every write of the store records it.
inline int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ravlin::store
