#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "store/dsn.h"
#include "store/pg_conn.h"
#include "store/sqlite_conn.h"
#include "store/sqlite_vfs.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

// SQLite serialises writers on the file anyway; one writable connection for
// the whole process avoids "database is locked" between our own threads.
// Reads run on read-only connections beside it.
constexpr int kSQLiteMaxOpen = 1;
constexpr int kSQLiteMaxIdle = 1;
constexpr int kSQLiteReaders = 4;
constexpr int kPostgresMaxOpen = 25;
constexpr int kPostgresMaxIdle = 5;
// How long opening the store may spend warming PostgreSQL connections.
constexpr std::chrono::seconds kWarmLimit{5};
// The size, 64 MiB, that a SQLite log grown in a burst is cut back to when it
// restarts; set on every connection that may restart it.
constexpr std::string_view kSQLiteLogLimit = "PRAGMA journal_size_limit=67108864;";

Error ping(Pool& pool) {
  Result<Lease> lease = pool.Acquire(Context::Background());
  if (!lease.ok()) return lease.error();
  return lease->conn().Ping(Context::Background());
}

// A new PostgreSQL connection is a new server process with empty catalog
// caches: its first statements over our tables take tens of milliseconds
// while it loads them, and that would land on the first workers to poll
// after a start. Every idle connection the pool keeps is opened now, side by
// side, and plans a read of each table (planning opens all of a table's
// indexes and reads the statistics of the columns the claim filters on).
// Best effort: a connection that cannot be made now is made on demand later.
void warmPostgres(Pool& pool) {
  constexpr std::string_view kWarm =
      "SELECT count(*) FROM tasks WHERE tenant_id = '' AND status = 'pending' AND unmet_deps = 0 "
      "AND scheduled_at <= 0; SELECT count(*) FROM tasks WHERE id = '' OR workflow_id = ''; "
      "SELECT count(*) FROM workflows WHERE id = '' AND status = 'running'; "
      "SELECT count(*) FROM api_keys WHERE key_hash = '';";
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<Lease> leases;  // held until all are warm, so each is a distinct connection
  for (int i = 0; i < kPostgresMaxIdle; ++i) {
    threads.emplace_back([&] {
      Result<Lease> lease =
          pool.Acquire(Context::Background().WithDeadline(Context::Clock::now() + kWarmLimit));
      if (!lease.ok()) return;
      (void)lease->conn().ExecScript(kWarm);
      std::lock_guard lock(mu);
      leases.push_back(std::move(lease).value());
    });
  }
  for (std::thread& t : threads)
    t.join();
}

// A new connection that has run `script`, or the failure of either.
Result<std::unique_ptr<Conn>> withScript(Result<std::unique_ptr<Conn>> conn,
                                         std::string_view script) {
  if (!conn.ok()) return conn;
  if (Error err = (*conn)->ExecScript(script)) return err;
  return conn;
}

}  // namespace

// The driver-specific steps of opening: make the pool (nothing connects yet),
// ping it (which makes the first connection), then migrate unless told not to.
struct StoreOpener {
  static Result<std::unique_ptr<Store>> open(std::string_view dsn, bool migrate) {
    if (dsn.empty()) dsn = "ravlin.db";
    auto [driver, conn] = parseDSN(dsn);
    if (driver == "sqlite") return openSQLite(conn, migrate);
    if (driver == "postgres") return openPostgres(conn, migrate);
    return Error("unsupported database driver: " + driver);
  }

  static Result<std::unique_ptr<Store>> openSQLite(const std::string& path, bool migrate) {
    // An acknowledged write must survive a power cut: FULL syncs the log on
    // every commit. Checkpoints run beside the writer, never on it. The log
    // keeps its size once restarted, so commits overwrite blocks the file
    // already has: syncing an overwrite costs the disk a fraction of syncing
    // an append, whose new length must be journalled too. A log that grew
    // past the limit under a burst is cut back to it when it restarts. The
    // writer's log is written once per commit, not once per page.
    std::shared_ptr<Pool> pool = Pool::Make(
        [path](const Context&) {
          return withScript(
              SQLiteConn::Open(path, CoalescingVfsName()),
              "PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-65536; " +
                  std::string(kSQLiteLogLimit));
        },
        kSQLiteMaxOpen, kSQLiteMaxIdle);
    if (Error err = ping(*pool)) {
      pool->Close();
      return Error::Wrap("ping sqlite", err);
    }
    std::shared_ptr<Pool> readers = Pool::Make(
        [path](const Context&) {
          return withScript(SQLiteConn::Open(path),
                            "PRAGMA query_only=1; PRAGMA cache_size=-16384;");
        },
        kSQLiteReaders, kSQLiteReaders);
    Result<std::unique_ptr<Conn>> checkpointConn =
        withScript(SQLiteConn::Open(path), kSQLiteLogLimit);
    if (!checkpointConn.ok()) {
      pool->Close();
      return Error::Wrap("open sqlite", checkpointConn.error());
    }
    Result<std::unique_ptr<Store>> store = finish("sqlite", std::move(pool), migrate, readers);
    if (store.ok()) {
      (*store)->impl_->checkpointer =
          std::make_unique<Checkpointer>(std::move(checkpointConn).value());
    }
    return store;
  }

  static Result<std::unique_ptr<Store>> openPostgres(const std::string& connStr, bool migrate) {
    std::shared_ptr<Pool> pool =
        Pool::Make([connStr](const Context& ctx) { return PGConn::Open(connStr, ctx); },
                   kPostgresMaxOpen, kPostgresMaxIdle);
    if (Error err = ping(*pool)) {
      pool->Close();
      return Error::Wrap("ping postgres", err);
    }
    Result<std::unique_ptr<Store>> store = finish("postgres", pool, migrate);
    if (store.ok()) (*store)->impl_->connStr = connStr;
    if (store.ok() && migrate) warmPostgres(*pool);
    return store;
  }

  static Result<std::unique_ptr<Store>> finish(Driver driver, std::shared_ptr<Pool> pool,
                                               bool migrate,
                                               std::shared_ptr<Pool> readers = nullptr) {
    std::unique_ptr<Store> store(new Store(
        std::make_unique<Store::Impl>(std::move(driver), std::move(pool), std::move(readers))));
    if (migrate) {
      if (Error err = store->Migrate()) {
        (void)store->Close();
        return err;
      }
    }
    return store;
  }
};

Result<std::unique_ptr<Store>> Store::Open(std::string_view dsn) {
  return StoreOpener::open(dsn, true);
}

Result<std::unique_ptr<Store>> Store::OpenWithoutMigrating(std::string_view dsn) {
  return StoreOpener::open(dsn, false);
}

}  // namespace ravlin::store
