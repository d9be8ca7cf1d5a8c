/*
 * Checks that wrapped errors form a chain that can be walked and that a result holds either a
 * value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace ravlin::base {
namespace {

TEST(Error, OkByDefault) {
  // A default error means success, and it matches no kind, not even `kOther`.
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is(ErrorKind::kOther));
}

TEST(Error, WrapKeepsCauseAndKind) {
  Error cause("context canceled", ErrorKind::kCancelled);
  // Each wrap puts its text in front, while the kind still comes from the innermost cause. The
  // chain ends in an ok error.
  Error wrapped = Error::Wrap("claim task", Error::Wrap("get task", cause));
  EXPECT_EQ(wrapped.message(), "claim task: get task: context canceled");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCancelled));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNoRows));
  EXPECT_EQ(wrapped.cause().message(), "get task: context canceled");
  EXPECT_EQ(wrapped.cause().cause().message(), "context canceled");
  EXPECT_TRUE(wrapped.cause().cause().cause().ok());
}

TEST(Result, HoldsValueOrError) {
  Result<int> v(7);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.error().ok());
  Result<int> e(Error("boom"));
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "boom");
}

}  // namespace
}  // namespace ravlin::base
