#include "store/migrate.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "store/clock.h"
#include "store/migrations.h"
#include "store/store_impl.h"
#include "store/tx.h"

namespace ravlin::store {

namespace {

constexpr std::string_view kCreateSchemaVersion =
    "CREATE TABLE IF NOT EXISTS schema_version (\n\t\tversion INTEGER PRIMARY KEY,\n\t\t"
    "applied_at BIGINT NOT NULL\n\t)";
constexpr std::string_view kCurrentVersion = "SELECT COALESCE(MAX(version), 0) FROM schema_version";
constexpr std::string_view kRecordMigration =
    "INSERT INTO schema_version (version, applied_at) VALUES (?, ?)";

// The key of the advisory lock under which PostgreSQL migrations run ("ravlin").
constexpr int64_t kMigrationLockKey = 0x7261766c696e;

// Several servers may start together on one fresh PostgreSQL database; each
// would create the tables and apply the files at once, and all but one would
// fail. They take turns instead: the lock is held by a transaction of its own
// for as long as the migration runs, so it is released on every way out, even
// if the connection breaks. Later servers find the work done.
Result<std::unique_ptr<Tx>> lockMigrations(const std::shared_ptr<Pool>& pool,
                                           const Driver& driver) {
  if (driver != "postgres") return std::unique_ptr<Tx>();
  const Context bg = Context::Background();
  Result<std::unique_ptr<Tx>> tx = Tx::Begin(pool, bg);
  if (!tx.ok()) return Error::Wrap("lock migrations", tx.error());
  Result<int64_t> locked =
      (*tx)->ExecContext(bg, "SELECT pg_advisory_xact_lock($1)", {kMigrationLockKey});
  if (!locked.ok()) return Error::Wrap("lock migrations", locked.error());
  return tx;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The entries of `dir` in `set`; a set holds exactly one directory.
Result<std::vector<const MigrationEntry*>> listDir(const MigrationSet& set, std::string_view dir) {
  if (set.dir != dir) return Error("open " + std::string(dir) + ": file does not exist");
  std::vector<const MigrationEntry*> entries;
  entries.reserve(set.entries.size());
  for (const MigrationEntry& e : set.entries)
    entries.push_back(&e);
  return entries;
}

// Applies one file and records it in the same transaction, so that a file is
// either applied and recorded or neither: a failure in between can never leave
// a database whose next Migrate trips over a half-applied file.
Error applyOne(const std::shared_ptr<Pool>& pool, const Driver& driver, const MigrationEntry& entry,
               int64_t version) {
  const Context bg = Context::Background();
  Result<std::unique_ptr<Tx>> tx = Tx::Begin(pool, bg);
  if (!tx.ok()) return Error::Wrap("apply migration " + entry.name, tx.error());
  if (Error err = (*tx)->ExecScript(entry.text)) {
    return Error::Wrap("apply migration " + entry.name, err);
  }
  Result<int64_t> recorded =
      (*tx)->ExecContext(bg, rebindFor(driver, kRecordMigration), {version, nowUnix()});
  if (!recorded.ok()) return Error::Wrap("record migration " + entry.name, recorded.error());
  if (Error err = (*tx)->Commit()) return Error::Wrap("record migration " + entry.name, err);
  return Error();
}

Error migrate(const Driver& driver, const std::shared_ptr<Pool>& pool, Querier& db,
              const MigrationSet* override) {
  Result<std::unique_ptr<Tx>> lock = lockMigrations(pool, driver);
  if (!lock.ok()) return lock.error();
  const Context bg = Context::Background();
  Result<int64_t> created = db.ExecContext(bg, kCreateSchemaVersion, {});
  if (!created.ok()) return Error::Wrap("create schema_version table", created.error());

  Row row = db.QueryRowContext(bg, kCurrentVersion, {});
  if (row.err()) return Error::Wrap("get current schema version", row.err());
  Result<int64_t> current = row.values().Int64(0);
  if (!current.ok()) return Error::Wrap("get current schema version", current.error());

  const MigrationSet* set;
  std::string_view dir;
  if (driver == "sqlite") {
    set = &sqliteMigrations();
    dir = "migrations/sqlite";
  } else if (driver == "postgres") {
    set = &postgresMigrations();
    dir = "migrations/postgres";
  } else {
    return Error("unsupported driver for migrations: " + driver);
  }
  if (override != nullptr) set = override;

  Result<std::vector<const MigrationEntry*>> entries = listDir(*set, dir);
  if (!entries.ok()) return Error::Wrap("read migrations dir", entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const MigrationEntry* a, const MigrationEntry* b) { return a->name < b->name; });

  for (const MigrationEntry* e : *entries) {
    if (e->is_dir || !e->name.ends_with(".sql")) continue;
    std::optional<int64_t> version = migrationNumber(e->name);
    if (!version || *version <= current.value()) continue;
    if (Error err = applyOne(pool, driver, *e, *version)) return err;
  }
  return Error();
}

}  // namespace

std::optional<int64_t> migrationNumber(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && isBlank(name[i]))
    ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  size_t digits = i;
  // Accumulate toward the sign so that the most negative value still fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    int d = name[i] - '0';
    if (negative) {
      if (v < (kMin + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  if (i == digits) return std::nullopt;
  return v;
}

Error Store::Migrate() {
  return migrate(impl_->driver, impl_->pool, impl_->db, nullptr);
}

Error Store::MigrateWith(const MigrationSet& set) {
  return migrate(impl_->driver, impl_->pool, impl_->db, &set);
}

}  // namespace ravlin::store
