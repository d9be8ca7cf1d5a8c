#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravlin::log {

// Texts from callers that the log shows longer than this are clipped.
inline constexpr size_t kMaxLoggedTextBytes = 4096;

// `text` itself when it has at most `maxBytes` bytes; otherwise its first
// `maxBytes` bytes followed by "…(truncated)", cut earlier by up to three bytes
// when the cut would split a UTF-8 sequence, so the line stays valid UTF-8.
std::string Clip(std::string_view text, size_t maxBytes = kMaxLoggedTextBytes);

}  // namespace ravlin::log
