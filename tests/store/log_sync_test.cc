#include "store/log_sync.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravlin::store::testing {
namespace {

// Concurrent waits for the same requests share the syncs they need, and
// every wait returns only once its request is covered.
TEST(LogSync, WaitsReturnOnceCoveredAndShareSyncs) {
  LogSync log("/proc/self/exe");  // any regular file syncs
  ASSERT_TRUE(log.usable());
  std::vector<uint64_t> requests;
  for (int i = 0; i < 50; ++i)
    requests.push_back(log.Request());
  EXPECT_EQ(log.Unsynced(), 50u);
  std::vector<std::thread> waiters;
  std::vector<int> failed(requests.size(), -1);
  for (size_t i = 0; i < requests.size(); ++i) {
    waiters.emplace_back([&, i] { failed[i] = log.SyncThrough(requests[i]) ? 1 : 0; });
  }
  for (std::thread& t : waiters)
    t.join();
  for (int f : failed)
    EXPECT_EQ(f, 0);
  EXPECT_EQ(log.Unsynced(), 0u);
  EXPECT_LE(log.syncs(), 50u);
  EXPECT_GE(log.syncs(), 1u);
  // The writer's own sync covers what was requested before it.
  const uint64_t later = log.Request();
  log.Synced(log.Requested());
  const uint64_t before = log.syncs();
  EXPECT_FALSE(log.SyncThrough(later));
  EXPECT_EQ(log.syncs(), before);
}

// A failed sync fails the requests it should have covered and every later
// one, even when a later sync would succeed.
TEST(LogSync, AFailedSyncFailsEveryLaterWait) {
  {
    LogSync log("/dev/null");  // a device that cannot be synced
    ASSERT_TRUE(log.usable());
    const uint64_t first = log.Request();
    base::Error err = log.SyncThrough(first);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("sync log: ", 0), 0u) << err.message();
    log.Synced(log.Requested());
    EXPECT_TRUE(log.SyncThrough(log.Request()));
    EXPECT_TRUE(log.SyncThrough(first));
  }
  {
    LogSync log("/proc/self/exe");
    const uint64_t n = log.Request();
    log.Failed(base::Error("sync log: SQLite error 10"));
    EXPECT_TRUE(log.SyncThrough(n));
  }
  EXPECT_FALSE(LogSync("/nonexistent/dir/log").usable());
}

}  // namespace
}  // namespace ravlin::store::testing
