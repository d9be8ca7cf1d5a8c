/*
 * Converts between UTF-8 bytes and code points, one character at a time. DecodeRune accepts only
 * well-formed sequences and returns a default Rune for anything else. AppendRune does not check
 * its argument, so callers must pass a valid code point.
 */
#include "json/utf8.h"

namespace ravlin::json {

namespace {
bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}
}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Read before any length check, so i must lie inside s.
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return Rune{b0, 1, true};

  // The lead byte fixes the length and the range allowed for the second byte;
  // narrowing that range is what rejects overlong forms, surrogates (ED A0..BF)
  // and code points past U+10FFFF.
  size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  // C0 and C1 could only begin overlong forms, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Rune{};
  }
  // Rejects a sequence cut off by the end of the text and keeps the reads below in bounds.
  if (s.size() - i < size) return Rune{};
  const unsigned char b1 = at(1);
  if (b1 < lo || b1 > hi) return Rune{};
  // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  code = (code << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < size; ++k) {
    if (!isContinuation(at(k))) return Rune{};
    code = (code << 6) | (at(k) & 0x3F);
  }
  return Rune{code, size, true};
}

void AppendRune(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    // For example, 0xE9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace ravlin::json
