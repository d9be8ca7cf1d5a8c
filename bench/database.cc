/*
 * Provides a throwaway database on either engine, runs SQL against it and deletes it on
 * destruction. For SQLite, Create only clears old files and fixes the path; for PostgreSQL it
 * drops and recreates a database through the cluster URL. Exec and the destructor branch on the
 * same stored kind and reuse the names Create saved.
 */
#include "database.h"

#include <cctype>
#include <cstdio>

#include <sqlite3.h>
#include <unistd.h>

#include "pg_exec.h"

namespace ravlin::bench {

using base::Error;

const char* DbName(DbKind kind) {
  return kind == DbKind::kSqlite ? "SQLite" : "PostgreSQL";
}

base::Result<std::unique_ptr<FreshDatabase>> FreshDatabase::Create(DbKind kind,
                                                                   const std::string& dataDir,
                                                                   const std::string& pgCluster,
                                                                   const std::string& tag) {
  std::unique_ptr<FreshDatabase> db(new FreshDatabase());
  db->kind_ = kind;
  if (kind == DbKind::kSqlite) {
    db->dsn_ = dataDir + "/" + tag + ".db";
    // The side files must go too, or SQLite could apply an old write-ahead log to the new
    // database.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::remove((db->dsn_ + suffix).c_str());
    return db;
  }
  if (pgCluster.empty()) return Error("PostgreSQL needs --pg-url (or RAVLIN_TEST_PG)");
  if (!IsLoopbackPgURL(pgCluster)) return Error("PostgreSQL URL is not on this machine");
  // Process 4242 with tag "Bulk-1" gets ravlin_bench_4242_bulk_1.
  std::string name = "ravlin_bench_" + std::to_string(::getpid()) + "_";
  // An unquoted identifier: lower-case letters, digits and underscores only.
  for (char c : tag)
    name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '_';
  if (Error err = PgExec(pgCluster, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"))
    return err;
  if (Error err = PgExec(pgCluster, "CREATE DATABASE " + name)) return err;
  auto url = WithDatabase(pgCluster, name);
  if (!url.ok()) return url.error();
  db->pgCluster_ = pgCluster;
  db->pgName_ = name;
  db->dsn_ = *url;
  return db;
}

FreshDatabase::~FreshDatabase() {
  if (kind_ == DbKind::kSqlite) {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::remove((dsn_ + suffix).c_str());
  } else if (!pgName_.empty()) {
    (void)PgExec(pgCluster_, "DROP DATABASE IF EXISTS " + pgName_ + " WITH (FORCE)");
  }
}

Error FreshDatabase::Exec(const std::string& sql) const {
  if (kind_ == DbKind::kPostgres) return PgExec(dsn_, "BEGIN; " + sql + "; COMMIT;");
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, so something else must have created the
  // database before Exec is called.
  int rc = sqlite3_open_v2(dsn_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Takes ownership before rc is checked, because a failed open can still return a handle that
  // needs closing.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
  if (rc != SQLITE_OK) return Error("open " + dsn_ + ": " + sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  std::string all = "BEGIN; " + sql + "; COMMIT;";
  char* msg = nullptr;
  // A failing statement stops the run before COMMIT, and closing the connection then rolls the
  // transaction back.
  if (sqlite3_exec(raw, all.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err("SQLite: " + std::string(msg ? msg : "unknown error"));
    sqlite3_free(msg);
    return err;
  }
  return Error();
}

}  // namespace ravlin::bench
