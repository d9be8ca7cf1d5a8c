#include "store/sqlite_conn.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "store/log_sync.h"
#include "store/sqlite_vfs.h"

namespace ravlin::store {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Statements beyond this many distinct texts are prepared for one use only, so
// ad-hoc SQL cannot grow the cache without bound.
constexpr size_t kMaxCachedStatements = 128;
// VM instructions between two looks at the running statement's context.
constexpr int kProgressInterval = 1000;

ErrorKind kindOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::kConstraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kBusy;
    default:
      return ErrorKind::kOther;
  }
}

Value columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, i));
      return std::string(buf);
    }
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    }
  }
}

void readRow(sqlite3_stmt* stmt, RowValues& row) {
  int n = sqlite3_column_count(stmt);
  std::vector<Value>& values = row.values();
  values.clear();
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    values.push_back(columnValue(stmt, i));
}

}  // namespace

// A prepared statement on loan from the connection: a cached one is reset and
// handed back on destruction, a one-off one is finalized. Empty when the SQL
// text held no statement.
class SQLiteConn::Stmt {
 public:
  Stmt(sqlite3_stmt* stmt, Cached* cached) : stmt_(stmt), cached_(cached) {}
  Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), cached_(o.cached_) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (stmt_ == nullptr) return;
    if (cached_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->inUse = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  Cached* cached_;
};

// While alive, the end of `ctx` interrupts the connection: a stop request at
// once through sqlite3_interrupt, a deadline through the progress handler.
class SQLiteConn::Active {
 public:
  Active(SQLiteConn& conn, const Context& ctx)
      : conn_(conn), ctx_(ctx), prev_(conn.active_), onStop_(ctx.token(), InterruptConn{&conn}) {
    conn_.active_ = &ctx_;
  }
  ~Active() { conn_.active_ = prev_; }
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;

 private:
  SQLiteConn& conn_;
  Context ctx_;
  const Context* prev_;
  InterruptOnStop onStop_;
};

class SQLiteConn::SQLiteCursor final : public Cursor {
 public:
  SQLiteCursor(SQLiteConn& conn, Stmt stmt, const Context& ctx)
      : conn_(conn),
        stmt_(std::move(stmt)),
        active_(std::make_unique<Active>(conn, ctx)),
        ctx_(ctx) {}

  // Runs the first step, so that a failing query fails the Query call itself.
  Error Start() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      readRow(stmt_.get(), row_);
      buffered_ = true;
      return Error();
    }
    if (rc == SQLITE_DONE) {
      done_ = true;
      return Error();
    }
    return conn_.errorFor(ctx_, rc);
  }

  bool Next() override {
    if (buffered_) {
      buffered_ = false;
      return true;
    }
    if (done_) return false;
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      readRow(stmt_.get(), row_);
      return true;
    }
    done_ = true;
    if (rc != SQLITE_DONE) err_ = conn_.errorFor(ctx_, rc);
    return false;
  }
  const RowValues& row() const override { return row_; }
  Error err() const override { return err_; }

 private:
  SQLiteConn& conn_;
  Stmt stmt_;
  // Destroyed before stmt_: the interrupt is disarmed while the statement is
  // still active, so it can never reach a later statement.
  std::unique_ptr<Active> active_;
  Context ctx_;
  RowValues row_;
  bool buffered_ = false;
  bool done_ = false;
  Error err_;
};

SQLiteConn::SQLiteConn(sqlite3* db) : db_(db) {
  sqlite3_progress_handler(db_, kProgressInterval, &SQLiteConn::onProgress, this);
}

SQLiteConn::~SQLiteConn() {
  for (auto& [sql, c] : cache_)
    sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Conn>> SQLiteConn::Open(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, vfs);
  if (rc != SQLITE_OK) {
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), kindOf(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // An empty path or an in-memory database ("", ":memory:", a URI with
  // mode=memory) names no file: each connection would get a database of its
  // own, and the store's writer, readers and checkpointer would never see
  // one another's schema or rows.
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') {
    sqlite3_close_v2(db);
    return Error("the path names no database file (a temporary or in-memory database)");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<SQLiteConn> conn(new SQLiteConn(db));
  if (Error err = conn->ExecScript("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;")) {
    return err;
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

int SQLiteConn::onProgress(void* self) {
  const Context* ctx = static_cast<SQLiteConn*>(self)->active_;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

void SQLiteConn::Interrupt() {
  sqlite3_interrupt(db_);
}

Error SQLiteConn::CommitLeavingSync(DurableWait* durable) {
  *durable = nullptr;
  const bool deferring = DeferLogSyncs(db_, true);
  Result<int64_t> r = Exec(Context::Background(), "COMMIT", {});
  if (!deferring) return r.ok() ? Error() : r.error();
  DeferLogSyncs(db_, false);
  std::optional<DeferredSync> left = TakeDeferredSync(db_);
  if (!r.ok()) return r.error();
  if (left) {
    *durable = [log = std::move(left->log), n = left->request] { return log->SyncThrough(n); };
  } else if (std::shared_ptr<LogSync> log = LogSyncOf(db_);
             log && (log->Unsynced() > 0 || log->Failure())) {
    // Nothing written, but what it read may come from commits not yet
    // durable (a second completion of a task refused because of a first one
    // still syncing): its answers wait for those, or fail with their sync.
    *durable = [log, n = log->Requested()] { return log->SyncThrough(n); };
  }
  return Error();
}

Error SQLiteConn::errorFor(const Context& ctx, int rc) const {
  // Whatever the statement reported, a context that ended is the reason.
  if (ctx.Done()) return ctx.Err();
  return Error(sqlite3_errmsg(db_), kindOf(rc));
}

Result<SQLiteConn::Stmt> SQLiteConn::prepare(std::string_view sql, std::span<const Arg> args) {
  std::optional<Stmt> stmt;
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    stmt.emplace(it->second.stmt, &it->second);
  } else {
    bool keep = it == cache_.end() && cache_.size() < kMaxCachedStatements;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_), kindOf(rc));
    if (keep && raw != nullptr) {
      Cached& c = cache_[std::string(sql)];
      c = Cached{raw, true};
      stmt.emplace(raw, &c);
    } else {
      stmt.emplace(raw, nullptr);
    }
  }
  sqlite3_stmt* s = stmt->get();
  int want = s != nullptr ? sqlite3_bind_parameter_count(s) : 0;
  if (static_cast<size_t>(want) != args.size()) {
    return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                 std::to_string(args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc;
    if (const auto* text = std::get_if<std::string_view>(&args[i])) {
      rc = sqlite3_bind_text64(s, idx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(s, idx, std::get<int64_t>(args[i]));
    }
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_), kindOf(rc));
  }
  return std::move(*stmt);
}

Result<int64_t> SQLiteConn::Exec(const Context& ctx, std::string_view sql,
                                 std::span<const Arg> args) {
  if (ctx.Done()) return ctx.Err();
  Result<Stmt> stmt = prepare(sql, args);
  if (!stmt.ok()) return stmt.error();
  if (stmt->get() == nullptr) return int64_t{0};
  int rc;
  {
    Active active(*this, ctx);
    do {
      rc = sqlite3_step(stmt->get());
    } while (rc == SQLITE_ROW);
  }
  if (rc != SQLITE_DONE) return errorFor(ctx, rc);
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<std::unique_ptr<Cursor>> SQLiteConn::Query(const Context& ctx, std::string_view sql,
                                                  std::span<const Arg> args) {
  if (ctx.Done()) return ctx.Err();
  Result<Stmt> stmt = prepare(sql, args);
  if (!stmt.ok()) return stmt.error();
  if (stmt->get() == nullptr) return Error("sql: empty statement");
  auto cursor = std::make_unique<SQLiteCursor>(*this, std::move(stmt).value(), ctx);
  if (Error err = cursor->Start()) return err;
  return std::unique_ptr<Cursor>(std::move(cursor));
}

Error SQLiteConn::ExecScript(std::string_view script) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, std::string(script).c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  Error err(msg != nullptr ? msg : sqlite3_errstr(rc), kindOf(rc));
  sqlite3_free(msg);
  return err;
}

Error SQLiteConn::Ping(const Context& ctx) {
  Result<int64_t> r = Exec(ctx, "SELECT 1", {});
  return r.ok() ? Error() : r.error();
}

}  // namespace ravlin::store
