#pragma once

// One fixture for every store test, run on both databases: a SQLite file in a
// new temporary directory, or a new database on the PostgreSQL cluster named
// by RAVLIN_TEST_PG (dropped after the test).

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include "base/context.h"
#include "store/clock.h"
#include "store/store.h"
#include "store/tx.h"
#include "testing/fresh_database.h"

namespace ravlin::store::testing {

using ::ravlin::testing::adminExec;
using ::ravlin::testing::envOr;
using ::ravlin::testing::FreshDatabase;
using ::ravlin::testing::randomName;
using ::ravlin::testing::withDatabase;

// Skips (or, with RAVLIN_REQUIRE_PG=1, fails) when PostgreSQL is wanted but
// not configured. Use as the first statement of a test or SetUp.
#define RAVLIN_NEED_DATABASE(kind)                                                           \
  do {                                                                                       \
    if ((kind) == "postgres" && ::ravlin::store::testing::envOr("RAVLIN_TEST_PG").empty()) { \
      if (::ravlin::store::testing::envOr("RAVLIN_REQUIRE_PG") == "1") {                     \
        FAIL() << "RAVLIN_REQUIRE_PG=1 but RAVLIN_TEST_PG is not set";                       \
      }                                                                                      \
      GTEST_SKIP() << "PostgreSQL tests skipped: RAVLIN_TEST_PG is not set";                 \
    }                                                                                        \
  } while (0)

using Table = std::vector<std::vector<std::optional<std::string>>>;

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    RAVLIN_NEED_DATABASE(GetParam());
    db_ = std::make_unique<FreshDatabase>(GetParam());
    if (autoOpen_) {
      auto opened = Store::Open(db_->dsn());
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      store_ = std::move(opened).value();
    }
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
  }

  bool pg() const { return GetParam() == "postgres"; }

  // Raw SQL written with "?" placeholders, for either dialect.
  void exec(const std::string& sql, Args args = {}) {
    auto r = store_->ExecForTest(ctx_, store_->rebind(sql), args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  Table query(const std::string& sql, Args args = {}) {
    auto r = store_->QueryForTest(ctx_, store_->rebind(sql), args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    return r.ok() ? std::move(r).value() : Table{};
  }
  // The first column of the first row; "<none>" without a row, "<null>" for NULL.
  std::string queryOne(const std::string& sql, Args args = {}) {
    Table rows = query(sql, args);
    if (rows.empty() || rows.front().empty()) return "<none>";
    return rows.front().front().value_or("<null>");
  }

  // Runs `op` in a transaction of BeginWrite and commits it, as the engine's
  // write batcher does; a failure fails the test and yields an empty T.
  template <typename T>
  T inWrite(const std::function<Result<T>(Tx&)>& op) {
    auto tx = store_->BeginWrite(ctx_);
    EXPECT_TRUE(tx.ok()) << tx.error().message();
    if (!tx.ok()) return T{};
    Result<T> r = op(**tx);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return T{};
    Error err = (*tx)->Commit();
    EXPECT_FALSE(err) << err.message();
    return std::move(r).value();
  }

  void create(std::vector<Store::NewWorkflow>& batch, const std::string& tenant, int64_t now) {
    auto tx = store_->BeginWrite(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    Error err = store_->CreateWorkflowsTx(ctx_, **tx, batch, tenant, now);
    ASSERT_FALSE(err) << err.message();
    err = (*tx)->Commit();
    ASSERT_FALSE(err) << err.message();
  }
  std::vector<Task> claim(const std::string& tenant, int64_t limit, int64_t now) {
    return inWrite<std::vector<Task>>(
        [&](Tx& tx) { return store_->ClaimReadyTasksTx(ctx_, tx, tenant, limit, now); });
  }
  std::vector<std::optional<Task>> complete(const std::vector<Store::Completion>& batch,
                                            int64_t now,
                                            std::vector<std::string>* unblocked = nullptr) {
    std::vector<std::string> ignored;
    return inWrite<std::vector<std::optional<Task>>>([&](Tx& tx) {
      return store_->CompleteTasksTx(ctx_, tx, batch, now, unblocked ? unblocked : &ignored);
    });
  }
  std::vector<bool> endAttempts(const std::vector<Store::AttemptEnd>& batch, int64_t now) {
    return inWrite<std::vector<bool>>(
        [&](Tx& tx) { return store_->EndAttemptsTx(ctx_, tx, batch, now); });
  }

  struct TaskSpec {
    TaskSpec(std::string n, std::string s = "pending", std::string deps = "", int64_t at = 0)
        : name(std::move(n)), status(std::move(s)), depends_on(std::move(deps)), scheduled_at(at) {}
    std::string name;
    std::string status;  // "pending", "running", "completed" or "failed"
    std::string depends_on;
    int64_t scheduled_at;
  };

  // A workflow of `tenant` with `tasks`, created as the engine creates one:
  // through CreateWorkflowsTx, every task pending with the unmet count the
  // store gives it. Task ids are "<wf>_<index>". Returns the workflow id.
  //
  // Other task statuses are then reached the way the system reaches them, so
  // that unmet_deps is only ever kept by the code under test: a raw write
  // stands in for the claim of that one task (ClaimReadyTasksTx cannot be
  // aimed at a task, and a claim leaves unmet counts alone), then "completed"
  // goes through CompleteTasksTx and "failed" through EndAttemptsTx.
  std::string addWorkflow(const std::string& tenant, const std::vector<TaskSpec>& tasks,
                          const std::string& status = "pending") {
    const int64_t now = nowUnix();
    Store::NewWorkflow nw;
    nw.workflow.id = randomName("wf_");
    nw.workflow.name = "wf";
    nw.workflow.status = status;
    nw.workflow.input = "{}";
    nw.workflow.timeout_sec = 300;
    for (size_t i = 0; i < tasks.size(); ++i) {
      Task& t = nw.tasks.emplace_back();
      t.id = nw.workflow.id + "_" + std::to_string(i);
      t.workflow_id = nw.workflow.id;
      t.name = tasks[i].name;
      t.status = "pending";
      t.max_attempts = 3;
      t.depends_on = tasks[i].depends_on;
      t.scheduled_at = tasks[i].scheduled_at;
    }
    const std::string id = nw.workflow.id;
    std::vector<Store::NewWorkflow> batch{std::move(nw)};
    create(batch, tenant, now);

    std::vector<Store::Completion> completions;
    std::vector<Store::AttemptEnd> failures;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const std::string& want = tasks[i].status;
      if (want == "pending") continue;
      EXPECT_TRUE(want == "running" || want == "completed" || want == "failed") << want;
      const std::string tid = id + "_" + std::to_string(i);
      exec("UPDATE tasks SET status = 'running', attempt = 1 WHERE id = ?",
           {std::string_view(tid)});
      if (want == "completed") completions.push_back({tid, tenant, ""});
      if (want == "failed") failures.push_back({tid, 1, "failed", "boom", 0, false});
    }
    if (!completions.empty()) {
      for (const auto& done : complete(completions, now))
        EXPECT_TRUE(done.has_value());
    }
    if (!failures.empty()) {
      for (bool ended : endAttempts(failures, now))
        EXPECT_TRUE(ended);
    }
    return id;
  }

  base::Context ctx_ = base::Context::Background();
  bool autoOpen_ = true;
  std::unique_ptr<FreshDatabase> db_;
  std::unique_ptr<Store> store_;
};

inline std::string kindName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace ravlin::store::testing

#define RAVLIN_BOTH_DATABASES(Fixture)                                                  \
  INSTANTIATE_TEST_SUITE_P(Databases, Fixture, ::testing::Values("sqlite", "postgres"), \
                           ::ravlin::store::testing::kindName)
