/*
 * Checks CleanPath against a table of request paths, covering dot segments, repeated slashes and
 * the leading and trailing slash of the result.
 */
#include "http/clean_path.h"

#include <gtest/gtest.h>

namespace ravlin::http {
namespace {

TEST(CleanPath, RemovesDotsAndRepeatedSlashesKeepingTrailingSlash) {
  struct Case {
    std::string_view in, want;
  };
  // Apart from the root, a trailing slash survives only when the input ends in one: /a/./ gives
  // /a/, while /a/. gives /a.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/v1/workflows", "/v1/workflows"},
      {"/v1/workflows/", "/v1/workflows/"},
      {"v1", "/v1"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/..b/c", "/a/..b/c"},  // only whole segments are dots
      {"/a%2F..", "/a%2F.."},    // escapes are not decoded first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace ravlin::http
