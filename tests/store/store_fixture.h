#pragma once

// One fixture for every store test, run on both databases: a SQLite file in a
// new temporary directory, or a new database on the PostgreSQL cluster named
// by RAVLIN_TEST_PG (dropped after the test).

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include "base/context.h"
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

  struct TaskSpec {
    TaskSpec(std::string n, std::string s = "pending", std::string deps = "", int64_t at = 0)
        : name(std::move(n)), status(std::move(s)), depends_on(std::move(deps)), scheduled_at(at) {}
    std::string name;
    std::string status;
    std::string depends_on;
    int64_t scheduled_at;
  };

  // A workflow of `tenant` with `tasks`, stored through the transaction API;
  // task ids are "<wf>_<name>" unless the names repeat. Returns the workflow id.
  std::string addWorkflow(const std::string& tenant, const std::vector<TaskSpec>& tasks,
                          const std::string& status = "pending") {
    std::string id = randomName("wf_");
    auto tx = store_->Begin(ctx_);
    EXPECT_TRUE(tx.ok()) << tx.error().message();
    if (!tx.ok()) return id;
    Workflow wf;
    wf.id = id;
    wf.name = "wf";
    wf.status = status;
    wf.input = "{}";
    wf.timeout_sec = 300;
    EXPECT_FALSE(store_->CreateWorkflowTx(ctx_, **tx, wf, tenant));
    int n = 0;
    for (const TaskSpec& wanted : tasks) {
      Task t;
      t.id = id + "_" + std::to_string(n++);
      t.workflow_id = id;
      t.name = wanted.name;
      t.status = "pending";
      t.max_attempts = 3;
      t.depends_on = wanted.depends_on;
      t.scheduled_at = wanted.scheduled_at;
      Error err = store_->CreateTaskTx(ctx_, **tx, t, tenant);
      EXPECT_FALSE(err) << err.message();
    }
    Error err = (*tx)->Commit();
    EXPECT_FALSE(err) << err.message();
    // Statuses other than pending are set afterwards, as the system would.
    n = 0;
    for (const TaskSpec& wanted : tasks) {
      std::string tid = id + "_" + std::to_string(n++);
      if (wanted.status != "pending") {
        exec("UPDATE tasks SET status = ? WHERE id = ?",
             {std::string_view(wanted.status), std::string_view(tid)});
      }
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
