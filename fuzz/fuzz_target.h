#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// What every fuzz target shares: a broken property aborts, which libFuzzer
// reports like a crash and saves the input that caused it.
namespace ravlin::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravlin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
