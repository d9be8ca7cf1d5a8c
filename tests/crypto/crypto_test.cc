/*
 * Checks hashing, ID generation, random bytes and hex encoding against known digests, exact sizes
 * and exact formats.
 */
#include <gtest/gtest.h>

#include <set>

#include "crypto/hash.h"
#include "crypto/random.h"

namespace ravlin::crypto {
namespace {

TEST(SHA256Hex, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 3 keeps the bytes after the NUL; a hash that stopped there would equal
  // that of "a".
  EXPECT_EQ(SHA256Hex(std::string("a\0b", 3)).size(), 64u);
  EXPECT_NE(SHA256Hex(std::string("a\0b", 3)), SHA256Hex("a"));
}

TEST(NewID, PrefixAndSixteenLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID("wf");
    // "wf", "_" and 16 hex digits: 2 + 1 + 16 = 19.
    ASSERT_EQ(id.size(), 19u);
    ASSERT_EQ(id.substr(0, 3), "wf_");
    for (char c : id.substr(3)) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, Length) {
  auto b = RandomBytes(32);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 32u);
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace ravlin::crypto
