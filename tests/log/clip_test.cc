#include "log/clip.h"

#include <gtest/gtest.h>

namespace ravlin::log {
namespace {

const std::string kMark = "\xe2\x80\xa6(truncated)";

TEST(Clip, KeepsShortTextsWhole) {
  for (size_t n : {size_t{0}, size_t{1}, kMaxLoggedTextBytes}) {
    const std::string text(n, 'x');
    EXPECT_EQ(Clip(text), text);
  }
}

// The first 4 KiB and a mark; a cut that would split a UTF-8 sequence moves
// back to the start of that sequence.
TEST(Clip, CutsLongTextsOnACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string text;
    size_t kept;
  };
  const Case cases[] = {
      {std::string(kMaxLoggedTextBytes + 1, 'x'), kMaxLoggedTextBytes},
      {std::string(16 << 20, 'y'), kMaxLoggedTextBytes},
      // The euro sign starts at 4095: its bytes 4096 and 4097 would be cut off.
      {std::string(kMaxLoggedTextBytes - 1, 'a') + euro + "b", kMaxLoggedTextBytes - 1},
      // It starts at 4094 and ends at 4096: kept whole.
      {std::string(kMaxLoggedTextBytes - 3, 'a') + euro + "b", kMaxLoggedTextBytes},
      // A four-byte character straddling the cut by three bytes.
      {std::string(kMaxLoggedTextBytes - 1, 'a') + "\xf0\x9f\x98\x80", kMaxLoggedTextBytes - 1},
      // Not UTF-8 at all: cut where it falls.
      {std::string(kMaxLoggedTextBytes + 8, '\x80'), kMaxLoggedTextBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    const std::string got = Clip(c.text);
    EXPECT_EQ(got, c.text.substr(0, c.kept) + kMark);
  }
}

}  // namespace
}  // namespace ravlin::log
