#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace ravlin::bench {

enum class DbKind { kSqlite, kPostgres };

const char* DbName(DbKind kind);  // "SQLite" or "PostgreSQL"

// An empty database that lives for one scenario: a SQLite file in a data
// folder, or a PostgreSQL database created on a cluster. The destructor
// removes it (the file and its WAL, or DROP DATABASE).
class FreshDatabase {
 public:
  // `pgCluster` is a URL of the cluster (any existing database on it);
  // `tag` makes the name unique within this run.
  static base::Result<std::unique_ptr<FreshDatabase>> Create(DbKind kind,
                                                             const std::string& dataDir,
                                                             const std::string& pgCluster,
                                                             const std::string& tag);
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  DbKind kind() const { return kind_; }
  // The server's RAVLIN_DB value.
  const std::string& dsn() const { return dsn_; }

  // Runs statements without parameters, as one transaction.
  base::Error Exec(const std::string& sql) const;

 private:
  FreshDatabase() = default;
  DbKind kind_ = DbKind::kSqlite;
  std::string dsn_;
  std::string pgCluster_;  // set for PostgreSQL
  std::string pgName_;
};

}  // namespace ravlin::bench
