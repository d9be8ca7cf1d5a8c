#include "log/clip.h"

namespace ravlin::log {

namespace {

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string Clip(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // A sequence is at most four bytes, so a cut inside one is at most three
  // bytes past its start; text that is not UTF-8 is cut where it falls.
  size_t cut = maxBytes;
  for (size_t back = 0; back < 3 && cut > 0 && isContinuation(text[cut]); ++back)
    --cut;
  if (isContinuation(text[cut])) cut = maxBytes;
  std::string out(text.substr(0, cut));
  out += "\u2026(truncated)";
  return out;
}

}  // namespace ravlin::log
