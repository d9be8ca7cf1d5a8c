#pragma once

// A fresh, migrated store of either kind for tests: a SQLite file in a new
// temporary directory, or a new database on the test PostgreSQL cluster
// (RAVLIN_TEST_PG). Header-only so every test executable can use it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include "store/store.h"

namespace ravlin::testing {

inline bool postgresConfigured() {
  const char* url = std::getenv("RAVLIN_TEST_PG");
  return url != nullptr && *url != '\0';
}

inline bool postgresRequired() {
  const char* v = std::getenv("RAVLIN_REQUIRE_PG");
  return v != nullptr && std::string(v) == "1";
}

// A new empty database on the test cluster; its URL.
inline std::string createPostgresDatabase() {
  static std::mt19937_64 rng(std::random_device{}() ^ uint64_t(::getpid()));
  std::string base = std::getenv("RAVLIN_TEST_PG");
  std::string name = "t_";
  for (int i = 0; i < 12; ++i)
    name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36]);
  PGconn* conn = PQconnectdb(base.c_str());
  PGresult* res = PQexec(conn, ("CREATE DATABASE " + name).c_str());
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "CREATE DATABASE: " << PQerrorMessage(conn);
  }
  PQclear(res);
  PQfinish(conn);
  size_t q = base.find('?');
  std::string query = q == std::string::npos ? "" : base.substr(q);
  std::string path = base.substr(0, q);
  return path.substr(0, path.rfind('/') + 1) + name + query;
}

// The DSN of a new database of `kind` ("sqlite" or "postgres"); empty when the
// kind is not available here (the caller skips).
inline std::string freshDSN(const std::string& kind) {
  if (kind == "postgres") {
    if (!postgresConfigured()) {
      if (postgresRequired()) ADD_FAILURE() << "RAVLIN_TEST_PG is required but not set";
      return "";
    }
    return createPostgresDatabase();
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "ravlin-test-XXXXXX").string();
  return std::string(::mkdtemp(tmpl.data())) + "/test.db";
}

// A parameterised fixture holding one fresh store per test.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dsn_ = freshDSN(GetParam());
    if (dsn_.empty()) GTEST_SKIP() << "no test PostgreSQL configured";
    auto opened = store::Store::Open(dsn_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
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
  std::string dsn_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace ravlin::testing
