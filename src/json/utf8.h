#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravlin::json {

// One step of a UTF-8 decoder that consumes exactly one byte per error, so a
// caller replacing errors with U+FFFD emits one replacement per bad byte.
struct Rune {
  char32_t code = 0;   // the code point; meaningless when !valid
  size_t size = 1;     // bytes consumed: the sequence length, or 1 on error
  bool valid = false;  // false for stray, truncated, overlong, surrogate or > U+10FFFF forms
};

// Decodes the code point that starts at s[i]. REQUIRES: i < s.size().
Rune DecodeRune(std::string_view s, size_t i);

// Appends `code` encoded as UTF-8. REQUIRES: code is a scalar value (not a surrogate, <= U+10FFFF).
void AppendRune(std::string& out, char32_t code);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace ravlin::json
