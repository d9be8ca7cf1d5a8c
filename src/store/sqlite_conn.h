#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "store/conn.h"

namespace ravlin::store {

// A SQLite connection with its own cache of prepared statements, keyed by SQL
// text. Each connection runs with WAL journaling, foreign keys enforced and a
// 5000 ms busy timeout.
class SQLiteConn final : public Conn {
 public:
  // Opens (creating when missing) the database file at `path`, through the
  // VFS named `vfs` (nullptr: the default one).
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path,
                                                  const char* vfs = nullptr);
  ~SQLiteConn() override;
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                             std::span<const Arg> args) override;
  base::Result<std::unique_ptr<Cursor>> Query(const base::Context& ctx, std::string_view sql,
                                              std::span<const Arg> args) override;
  base::Error ExecScript(std::string_view script) override;
  base::Error Ping(const base::Context& ctx) override;
  void Interrupt() override;
  bool broken() const override { return sqlite3_get_autocommit(db_) == 0; }
  base::Error CommitLeavingSync(DurableWait* durable) override;

  class Stmt;
  class Active;

 private:
  class SQLiteCursor;
  explicit SQLiteConn(sqlite3* db);

  base::Result<Stmt> prepare(std::string_view sql, std::span<const Arg> args);
  base::Error errorFor(const base::Context& ctx, int rc) const;
  static int onProgress(void* self);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  // The context of the statement now running, polled by the progress handler
  // so that a deadline (which raises no stop request) also interrupts it.
  const base::Context* active_ = nullptr;
};

}  // namespace ravlin::store
