#include "http/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace ravlin::http {
namespace {

TEST(FdLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_cur > 64) {
    // Start from a lowered soft limit, as a login shell may leave it.
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  uint64_t got = RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(got, after.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

TEST(FdLimit, ConnectionsThatFit) {
  struct Case {
    uint64_t openFiles;
    size_t wanted, want;
  };
  const Case cases[] = {
      {1048576, 10000, 10000},                // plenty
      {10256, 10000, 10000},                  // exactly enough
      {10000, 10000, 9744},                   // the reserve comes off
      {1024, 10000, 768},      {1024, 3, 3},  // a small wish is kept
      {256, 10000, 1},                        // nothing left: still one
      {0, 10000, 1},           {UINT64_MAX, 10000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openFiles);
    EXPECT_EQ(ConnectionsThatFit(c.openFiles, c.wanted), c.want);
  }
}

}  // namespace
}  // namespace ravlin::http
