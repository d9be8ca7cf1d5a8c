#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ravlin::base {

// Parses a signed duration: an optional "+" or "-", then one or more terms
// such as "1.5m" or "300ms" written together (units ns, us, µs, ms, s, m, h),
// or "0" alone. Errors name the rejected text, e.g.
// `time: missing unit in duration "30"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// `text` in double quotes as the parser's errors show it: quotes and
// backslashes escaped, control bytes and bytes past ASCII as \xNN, so a
// message that names it stays on one line.
std::string QuoteText(std::string_view text);

}  // namespace ravlin::base
