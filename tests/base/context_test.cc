/*
 * Checks how contexts end and carry values: cancellation passes down to derived contexts but not
 * up, a cancel or a deadline cuts a wait short, and a lookup searches outward from the innermost
 * value.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <typeindex>

namespace ravlin::base {
namespace {

using namespace std::chrono_literals;

// Cancelling the background context has no effect. `WaitFor` returns true when the whole time
// passed and false when the context ended first.
TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // A context derived only to carry a value still ends with the one it came from.
  Context grandchild = child.WithValue(typeid(int), "k", std::any(1));
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrorKind::kCancelled));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineEndsWaits) {
  Context ctx = Context::Background().WithDeadline(Context::Clock::now() + 20ms);
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10s));
  // The bound lies far above the 20 ms deadline, to tolerate a busy machine, yet well below the 10
  // s wait.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
}

TEST(Context, ValuesAreKeyedByTypeAndText) {
  struct KeyA {};
  struct KeyB {};
  // The text is the same three times: the type keeps the second value apart, and `nearest` hides
  // `a` because it was added last.
  Context ctx = Context::Background()
                    .WithValue(typeid(KeyA), "tenant_id", std::any(std::string("a")))
                    .WithValue(typeid(KeyB), "tenant_id", std::any(std::string("b")))
                    .WithValue(typeid(KeyA), "tenant_id", std::any(std::string("nearest")));
  const std::any* a = ctx.Value(typeid(KeyA), "tenant_id");
  const std::any* b = ctx.Value(typeid(KeyB), "tenant_id");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*a), "nearest");
  EXPECT_EQ(std::any_cast<std::string>(*b), "b");
  EXPECT_EQ(ctx.Value(typeid(KeyA), "other"), nullptr);
}

}  // namespace
}  // namespace ravlin::base
