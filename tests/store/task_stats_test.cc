#include <map>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

class TaskStatsTest : public StoreTest {
 protected:
  Store::TaskStats stats(int64_t now) {
    auto s = store_->GetTaskStats(ctx_, now);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : Store::TaskStats{};
  }
  static std::map<std::string, int64_t> counts(const Store::TaskStats& s) {
    return {s.byStatus.begin(), s.byStatus.end()};
  }
};

TEST_P(TaskStatsTest, EmptyDatabaseHasNoCountsAndNoReadyTask) {
  Store::TaskStats s = stats(nowUnix());
  EXPECT_TRUE(s.byStatus.empty());
  EXPECT_FALSE(s.oldestReadySince.has_value());
}

TEST_P(TaskStatsTest, CountsEveryTenantAndDatesReadinessFromCreationOrSchedule) {
  const int64_t now = nowUnix();
  addWorkflow("t1", {{"a", "pending", "", now - 50},  // ready since its creation, not before
                     {"b", "pending", "a"},           // blocked by a
                     {"c", "completed"}});
  addWorkflow("t2", {{"d", "pending", "", now + 100},  // ready only later
                     {"e", "running"},
                     {"f", "failed"}});
  const int64_t created = std::stoll(queryOne("SELECT MIN(created_at) FROM tasks"));
  const std::map<std::string, int64_t> want = {
      {"pending", 3}, {"running", 1}, {"completed", 1}, {"failed", 1}};

  Store::TaskStats s = stats(now);
  EXPECT_EQ(counts(s), want);
  ASSERT_TRUE(s.oldestReadySince.has_value());
  EXPECT_EQ(*s.oldestReadySince, created);

  // Once a is taken, d is the only ready task, from its scheduled time.
  exec("UPDATE tasks SET status = 'running' WHERE name = 'a'");
  s = stats(now + 1000);
  ASSERT_TRUE(s.oldestReadySince.has_value());
  EXPECT_EQ(*s.oldestReadySince, now + 100);
  EXPECT_FALSE(stats(now).oldestReadySince.has_value());
}

// A task with dependencies waits for its siblings first: it has waited for a
// worker only since the last of them completed, not since its creation.
TEST_P(TaskStatsTest, TaskWithDependenciesIsReadyFromItsLastDependencysCompletion) {
  const int64_t now = nowUnix();
  const std::string wf =
      addWorkflow("t1", {{"a", "running"}, {"b", "running"}, {"c", "pending", "a,b"}});
  complete({{wf + "_0", "t1", ""}}, now + 30);
  EXPECT_FALSE(stats(now + 40).oldestReadySince.has_value());  // c still waits for b
  complete({{wf + "_1", "t1", ""}}, now + 60);
  Store::TaskStats s = stats(now + 70);
  ASSERT_TRUE(s.oldestReadySince.has_value());
  EXPECT_EQ(*s.oldestReadySince, now + 60);

  // Its claim reads that moment back, for the ready-wait histogram.
  std::vector<Task> claimed = claim("t1", 5, now + 80);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].name, "c");
  EXPECT_EQ(claimed[0].ready_at, now + 60);

  // Set back for a retry after that, it is ready from its new scheduled time.
  exec("UPDATE tasks SET status = 'pending', scheduled_at = ? WHERE id = ?",
       {now + 100, std::string_view(wf + "_2")});
  s = stats(now + 110);
  ASSERT_TRUE(s.oldestReadySince.has_value());
  EXPECT_EQ(*s.oldestReadySince, now + 100);
}

// Dependencies that name no sibling count as met: such a task is ready as it
// is created, and says so; a task without dependencies keeps 0 there.
TEST_P(TaskStatsTest, TaskWhoseDependenciesNameNoSiblingIsReadyFromItsCreation) {
  addWorkflow("t1", {{"a", "pending", "ghost"}, {"b"}, {"c", "pending", "b"}});
  const int64_t created = std::stoll(queryOne("SELECT MIN(created_at) FROM tasks"));
  std::vector<Task> claimed = claim("t1", 5, created + 1);
  ASSERT_EQ(claimed.size(), 2u);
  std::map<std::string, int64_t> readyAt;
  for (const Task& t : claimed)
    readyAt[t.name] = t.ready_at;
  EXPECT_EQ(readyAt, (std::map<std::string, int64_t>{{"a", created}, {"b", 0}}));
  EXPECT_EQ(queryOne("SELECT ready_at FROM tasks WHERE name = 'c'"), "0");  // still blocked
}

RAVLIN_BOTH_DATABASES(TaskStatsTest);

}  // namespace
}  // namespace ravlin::store::testing
