#include "store/dsn.h"
#include "store/pg_conn.h"
#include "store/sqlite_conn.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

// SQLite serialises writers on the file anyway; one connection shared by the
// whole process avoids "database is locked" between our own threads.
constexpr int kSQLiteMaxOpen = 1;
constexpr int kSQLiteMaxIdle = 1;
constexpr int kPostgresMaxOpen = 25;
constexpr int kPostgresMaxIdle = 5;

Error ping(Pool& pool) {
  Result<Lease> lease = pool.Acquire(Context::Background());
  if (!lease.ok()) return lease.error();
  return lease->conn().Ping();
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
    std::shared_ptr<Pool> pool =
        Pool::Make([path] { return SQLiteConn::Open(path); }, kSQLiteMaxOpen, kSQLiteMaxIdle);
    if (pool == nullptr) return Error::Wrap("open sqlite", Error("cannot make the pool"));
    if (Error err = ping(*pool)) {
      pool->Close();
      return Error::Wrap("ping sqlite", err);
    }
    return finish("sqlite", std::move(pool), migrate);
  }

  static Result<std::unique_ptr<Store>> openPostgres(const std::string& connStr, bool migrate) {
    std::shared_ptr<Pool> pool =
        Pool::Make([connStr] { return PGConn::Open(connStr); }, kPostgresMaxOpen, kPostgresMaxIdle);
    if (pool == nullptr) return Error::Wrap("open postgres", Error("cannot make the pool"));
    if (Error err = ping(*pool)) {
      pool->Close();
      return Error::Wrap("ping postgres", err);
    }
    return finish("postgres", std::move(pool), migrate, connStr);
  }

  static Result<std::unique_ptr<Store>> finish(Driver driver, std::shared_ptr<Pool> pool,
                                               bool migrate, std::string connStr = {}) {
    std::unique_ptr<Store> store(new Store(
        std::make_unique<Store::Impl>(std::move(driver), std::move(pool), std::move(connStr))));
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
