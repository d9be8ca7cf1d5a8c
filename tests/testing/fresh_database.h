#pragma once

// Fresh databases for tests: a SQLite file in a new temporary directory, or a
// new database on the PostgreSQL cluster named by RAVLIN_TEST_PG (dropped
// again when the holder goes). Header-only so every test executable can use it.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

namespace ravlin::testing {

inline std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs one statement on the cluster's maintenance database.
inline void adminExec(const std::string& sql) {
  PGconn* conn = PQconnectdb(envOr("RAVLIN_TEST_PG").c_str());
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
}

inline std::string randomName(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}() ^ (uint64_t(::getpid()) << 20);
  std::mt19937_64 rng(seed + counter++);
  std::string name = prefix;
  for (int i = 0; i < 12; ++i)
    name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36]);
  return name;
}

// `url` with its database name replaced by `db`.
inline std::string withDatabase(const std::string& url, const std::string& db) {
  size_t q = url.find('?');
  std::string query = q == std::string::npos ? "" : url.substr(q);
  std::string path = url.substr(0, q);
  size_t hostStart = path.find("://") + 3;
  size_t slash = path.find('/', hostStart);
  return (slash == std::string::npos ? path : path.substr(0, slash)) + "/" + db + query;
}

// A fresh database of one kind and the means to drop it.
class FreshDatabase {
 public:
  // Empty dsn() when PostgreSQL is not configured.
  explicit FreshDatabase(const std::string& kind) {
    if (kind == "postgres") {
      if (envOr("RAVLIN_TEST_PG").empty()) return;
      pgName_ = randomName("t_");
      adminExec("CREATE DATABASE " + pgName_);
      dsn_ = withDatabase(envOr("RAVLIN_TEST_PG"), pgName_);
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "ravlin-store-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
      dsn_ = dir_ + "/test.db";
    }
  }
  ~FreshDatabase() {
    if (!pgName_.empty()) adminExec("DROP DATABASE IF EXISTS " + pgName_ + " WITH (FORCE)");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& dsn() const { return dsn_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dsn_;
  std::string dir_;
  std::string pgName_;
};

}  // namespace ravlin::testing
