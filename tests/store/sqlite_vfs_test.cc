#include "store/sqlite_vfs.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/context.h"
#include "store/sqlite_conn.h"

// The next `failSyncs` calls of fdatasync in this test binary fail with EIO,
// as the kernel reports a lost write back once; every other call syncs.
static std::atomic<int> failSyncs{0};
extern "C" int fdatasync(int fd) {
  if (failSyncs.load() > 0) {
    --failSyncs;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace ravlin::store::testing {
namespace {

namespace fs = std::filesystem;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  Db owned(db);
  EXPECT_EQ(rc, SQLITE_OK) << (db != nullptr ? sqlite3_errmsg(db) : "");
  return owned;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (err != nullptr ? err : "");
}

// The first row of a query, its columns joined with "|".
std::string row(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) out += "|";
      const unsigned char* text = sqlite3_column_text(stmt, i);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

class CoalescingLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CoalescingVfsName(), nullptr);
    std::string tmpl = (fs::temp_directory_path() / "ravlin-vfs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/v.db";
    writer_ = open(path_, CoalescingVfsName());
    exec(writer_.get(),
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0;"
         "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);");
    // A second connection through the default VFS sees only the file.
    other_ = open(path_, nullptr);
  }
  void TearDown() override {
    writer_.reset();
    other_.reset();
    fs::remove_all(dir_);
  }

  std::string dir_, path_;
  Db writer_, other_;
};

// What a commit acknowledged must be in the log file itself when the commit
// returns, not in the writer's memory: another connection checkpoints it
// from the file, also after the log restarted from its start.
TEST_F(CoalescingLog, CommittedFramesAreInTheFileWhenTheCommitReturns) {
  int id = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int tx = 0; tx < 20; ++tx) {
      std::string sql = "BEGIN;";
      for (int i = 0; i < 30; ++i, ++id) {
        sql += "INSERT INTO t VALUES (" + std::to_string(id) + ", printf('%.*c', 300, 'a'));";
      }
      exec(writer_.get(), sql + "COMMIT;");
    }
    const std::string wal = path_ + "-wal";
    const auto pageSize = std::stoll(row(writer_.get(), "PRAGMA page_size"));
    const std::string status = row(other_.get(), "PRAGMA wal_checkpoint(RESTART)");
    // busy|frames in the log|frames checkpointed
    const auto frames = std::stoll(status.substr(status.find('|') + 1));
    ASSERT_GT(frames, 0) << status;
    EXPECT_EQ(status, "0|" + std::to_string(frames) + "|" + std::to_string(frames));
    EXPECT_GE(static_cast<long long>(fs::file_size(wal)), 32 + frames * (pageSize + 24));
    EXPECT_EQ(row(other_.get(), "SELECT count(*), sum(length(body)) FROM t"),
              std::to_string(id) + "|" + std::to_string(id * 300));
    EXPECT_EQ(row(other_.get(), "PRAGMA integrity_check"), "ok");
  }
}

// A transaction larger than the page cache spills pages into the log before
// it commits and reads them back; one larger than what is held in memory
// reaches the file in several writes.
TEST_F(CoalescingLog, ATransactionLargerThanTheCacheReadsBackWhatItSpilled) {
  exec(writer_.get(), "PRAGMA cache_size=16");
  exec(writer_.get(),
       "BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO t SELECT i, printf('%.*c', 2000, 'b') FROM n;"
       "UPDATE t SET body = printf('%d:%s', id, substr(body, 1, 100));"
       "COMMIT;");
  const std::string expect = "3000|" + row(writer_.get(), "SELECT sum(length(body)) FROM t");
  EXPECT_EQ(row(writer_.get(),
                "SELECT count(*) FROM t WHERE body = printf('%d:%.*c', id, 100, "
                "'b')"),
            "3000");
  EXPECT_EQ(row(other_.get(), "SELECT count(*), sum(length(body)) FROM t"), expect);
  EXPECT_EQ(row(other_.get(), "PRAGMA integrity_check"), "ok");
  // The last connection to close checkpoints the log into the database
  // through the same VFS, and removes the log.
  other_.reset();
  writer_.reset();
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  Db reopened = open(path_, nullptr);
  EXPECT_EQ(row(reopened.get(), "SELECT count(*), sum(length(body)) FROM t"), expect);
}

// With deferral on, a commit is in the file and seen by every reader when it
// returns, and counts as not yet durable; one sync then covers every commit
// made before it, and a later wait for an earlier commit syncs nothing more.
TEST_F(CoalescingLog, DeferredCommitsAreVisibleAtOnceAndShareOneSync) {
  exec(writer_.get(), "INSERT INTO t VALUES (0, 'synced as SQLite asks')");
  std::shared_ptr<LogSync> log = LogSyncOf(writer_.get());
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->usable());
  EXPECT_EQ(log->Unsynced(), 0u);

  std::vector<DeferredSync> left;
  for (int id = 1; id <= 3; ++id) {
    exec(writer_.get(), "BEGIN; INSERT INTO t VALUES (" + std::to_string(id) + ", 'x')");
    ASSERT_TRUE(DeferLogSyncs(writer_.get(), true));
    exec(writer_.get(), "COMMIT");
    ASSERT_TRUE(DeferLogSyncs(writer_.get(), false));
    std::optional<DeferredSync> sync = TakeDeferredSync(writer_.get());
    ASSERT_TRUE(sync.has_value()) << "commit " << id << " synced on its own";
    EXPECT_FALSE(TakeDeferredSync(writer_.get()).has_value()) << "taken twice";
    left.push_back(*sync);
    EXPECT_EQ(row(other_.get(), "SELECT count(*) FROM t"), std::to_string(id + 1));
  }
  EXPECT_EQ(log->Unsynced(), 3u);
  const uint64_t before = log->syncs();
  EXPECT_FALSE(left.back().log->SyncThrough(left.back().request));
  EXPECT_EQ(log->syncs(), before + 1);
  for (const DeferredSync& d : left)
    EXPECT_FALSE(d.log->SyncThrough(d.request));
  EXPECT_EQ(log->syncs(), before + 1) << "earlier commits synced again";
  EXPECT_EQ(log->Unsynced(), 0u);

  // With deferral off a commit syncs as SQLite asks and covers what was
  // left before it.
  exec(writer_.get(), "BEGIN; INSERT INTO t VALUES (4, 'x')");
  ASSERT_TRUE(DeferLogSyncs(writer_.get(), true));
  exec(writer_.get(), "COMMIT");
  ASSERT_TRUE(DeferLogSyncs(writer_.get(), false));
  ASSERT_TRUE(TakeDeferredSync(writer_.get()).has_value());
  exec(writer_.get(), "INSERT INTO t VALUES (5, 'x')");
  EXPECT_FALSE(TakeDeferredSync(writer_.get()).has_value());
  EXPECT_EQ(log->Unsynced(), 0u);
}

// A log that restarts after a checkpoint gets a new header, which SQLite
// syncs before the frames that follow it: that sync is never left for later,
// only the commit's own.
TEST_F(CoalescingLog, ARestartedLogSyncsItsHeaderAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    exec(writer_.get(), "INSERT INTO t (body) VALUES ('before the restart')");
    const std::string status = row(other_.get(), "PRAGMA wal_checkpoint(RESTART)");
    ASSERT_EQ(status.substr(0, 2), "0|") << status;
    std::shared_ptr<LogSync> log = LogSyncOf(writer_.get());
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->Unsynced(), 0u);

    exec(writer_.get(), "BEGIN; INSERT INTO t (body) VALUES ('first in the new log')");
    ASSERT_TRUE(DeferLogSyncs(writer_.get(), true));
    exec(writer_.get(), "COMMIT");
    ASSERT_TRUE(DeferLogSyncs(writer_.get(), false));
    std::optional<DeferredSync> sync = TakeDeferredSync(writer_.get());
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(log->Unsynced(), 1u) << "the header's sync was left for later";
    EXPECT_FALSE(sync->log->SyncThrough(sync->request));
    EXPECT_EQ(row(other_.get(), "PRAGMA integrity_check"), "ok");
  }
}

// Once a sync of the log has failed, nothing written after it is
// acknowledged, however its sync comes about: left to another thread, made
// by the commit itself (the first commits in a log that started over sync
// their header at once), or owed by a transaction that wrote nothing.
TEST(FailedLogSync, FailsEveryLaterCommitAndEveryAnswerThatReadsAfterIt) {
  std::string tmpl = (fs::temp_directory_path() / "ravlin-vfs-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = dir + "/v.db";
  auto conn = SQLiteConn::Open(path, CoalescingVfsName());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Conn& writer = **conn;
  // As the server's writer, with the log cut back to nothing after a
  // checkpoint so that the test need not fill 64 MiB first.
  ASSERT_FALSE(writer.ExecScript(
      "PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0; PRAGMA journal_size_limit=0;"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO t SELECT i, printf('%.*c', 1000, 'x') FROM n;"));
  Db other = open(path, nullptr);
  const base::Context ctx = base::Context::Background();
  // What a batch's requests would be told: the commit's error, or its
  // sync's.
  auto batch = [&](const std::string& statement) {
    EXPECT_TRUE(writer.Exec(ctx, "BEGIN IMMEDIATE", {}).ok());
    EXPECT_TRUE(writer.Exec(ctx, statement, {}).ok());
    DurableWait durable;
    if (base::Error err = writer.CommitLeavingSync(&durable)) return err;
    return durable ? durable() : base::Error();
  };

  EXPECT_FALSE(batch("INSERT INTO t VALUES (1000, 'fine')"));
  failSyncs = 1;
  base::Error lost = batch("INSERT INTO t VALUES (1001, 'lost')");
  failSyncs = 0;
  ASSERT_TRUE(lost) << "the failed sync was reported as success";
  // The checkpoint beside the writer starts the log over.
  row(other.get(), "PRAGMA wal_checkpoint(RESTART)");
  for (int id = 1002; id < 1005; ++id) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(batch("INSERT INTO t VALUES (" + std::to_string(id) + ", 'after')"));
  }
  EXPECT_TRUE(batch("UPDATE t SET body = 'x' WHERE id = -1")) << "a write of nothing";
  other.reset();
  conn->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ravlin::store::testing
