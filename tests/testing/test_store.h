#pragma once

// A fresh, migrated store of either kind for tests, on a FreshDatabase.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/fresh_database.h"

namespace ravlin::testing {

// A parameterised fixture holding one fresh store per test.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && envOr("RAVLIN_TEST_PG").empty()) {
      if (envOr("RAVLIN_REQUIRE_PG") == "1") FAIL() << "RAVLIN_TEST_PG is required but not set";
      GTEST_SKIP() << "no test PostgreSQL configured";
    }
    db_ = std::make_unique<FreshDatabase>(GetParam());
    dsn_ = db_->dsn();
    auto opened = store::Store::Open(dsn_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    db_.reset();
  }

  // Runs raw SQL written with "?" placeholders in either dialect.
  void exec(const std::string& sql, store::Args args = {}) {
    auto r = store_->ExecForTest(ctx_, store_->rebind(sql), args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  std::string queryOne(const std::string& sql, store::Args args = {}) {
    auto r = store_->QueryForTest(ctx_, store_->rebind(sql), args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    if (!r.ok() || r->empty() || r->front().empty() || !r->front().front()) return "";
    return *r->front().front();
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FreshDatabase> db_;
  std::string dsn_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace ravlin::testing
