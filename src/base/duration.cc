/*
 * Turns duration text into signed nanoseconds and quotes rejected text for error messages.
 * ParseDuration strips the sign, then reads term after term: whole digits, an optional fraction,
 * and a unit that scales both. The terms are summed as an unsigned magnitude, checked against one
 * limit at each step, and the sign is applied only at the end.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

namespace ravlin::base {

namespace {

// 2^63 is one more than int64_t can hold, but it is the magnitude of the smallest negative value,
// so the parser admits it until the sign is considered.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + QuoteText(orig));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes leading digits into *x; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // With v at most 2^63 / 10, v * 10 + 9 still fits in 64 unsigned bits, so the exact check
    // after the multiplication sees a true value and not a wrapped one.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  *x = v;
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction; digits past what fits are dropped.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Surplus digits are still stepped over, so that they are removed from the text and not taken
    // for the start of the unit.
    if (overflow) continue;
    if (v > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + uint64_t(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s.remove_prefix(i);
}

bool unitValue(std::string_view u, uint64_t* unit) {
  if (u == "ns")
    *unit = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
    *unit = 1000;  // micro sign, mu
  else if (u == "ms")
    *unit = 1000000;
  else if (u == "s")
    *unit = 1000000000;
  else if (u == "m")
    *unit = 60ULL * 1000000000;
  else if (u == "h")
    *unit = 3600ULL * 1000000000;
  else
    return false;
  return true;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed; a negative value would break the range test and the index into
    // kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, &v)) return invalid(orig);
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      leadingFraction(s, &f, &scale);
      post = n != s.size();
    }
    if (!pre && !post) return invalid(orig);

    size_t i = 0;
    // A unit runs up to the next digit or point, which is how "1h30m" splits into two terms.
    while (i < s.size() && s[i] != '.' && !isDigit(s[i]))
      ++i;
    if (i == 0) return Error("time: missing unit in duration " + QuoteText(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitValue(u, &unit)) {
      return Error("time: unknown unit " + QuoteText(u) + " in duration " + QuoteText(orig));
    }
    if (v > kMaxMagnitude / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so this adds 5 * (3.6e12 / 10) = 1.8e12 ns to the
      // 3.6e12 of the whole hour.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxMagnitude) return invalid(orig);
    }
    // Both are at most 2^63, so their sum can reach 2^64 and wrap to zero.
    if (v > kMaxMagnitude - total) return invalid(orig);
    total += v;
  }
  // Negating while unsigned lets a total of 2^63 become the smallest int64_t; the positive case
  // below has to refuse it.
  if (neg) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > kMaxMagnitude - 1) return invalid(orig);
  return std::chrono::nanoseconds(int64_t(total));
}

}  // namespace ravlin::base
