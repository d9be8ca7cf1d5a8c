#include "store/sqlite_vfs.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// A small file system of 1 KiB blocks, as mkfs.ext4 makes one on a volume
// under 512 MiB, mounted for the test's life; unmounted and removed at the
// end. `error()` says why there is none (not root, no loop devices).
class SmallBlockVolume {
 public:
  SmallBlockVolume() {
    std::string tmpl = (fs::temp_directory_path() / "ravlin-volume-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    mnt_ = dir_ + "/mnt";
    fs::create_directory(mnt_);
    const std::string image = dir_ + "/fs.img";
    if (::geteuid() != 0) {
      error_ = "mounting needs root";
      return;
    }
    const std::string make = "truncate -s 8M " + image + " && mkfs.ext4 -q -F -m 0 -b 1024 " +
                             image + " >/dev/null 2>&1 && mount -o loop " + image + " " + mnt_ +
                             " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      error_ = "cannot make and mount a loop file system";
      return;
    }
    mounted_ = true;
  }
  ~SmallBlockVolume() {
    if (mounted_) (void)std::system(("umount " + mnt_).c_str());
    fs::remove_all(dir_);
  }
  SmallBlockVolume(const SmallBlockVolume&) = delete;
  SmallBlockVolume& operator=(const SmallBlockVolume&) = delete;

  const std::string& error() const { return error_; }
  const std::string& path() const { return mnt_; }

  // Takes all free space but `free` bytes into one file.
  void FillLeaving(int64_t free) {
    const std::string filler = mnt_ + "/filler";
    fs::remove(filler);
    ::sync();
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mnt_.c_str(), &st), 0);
    const int64_t avail = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string zeros(4096, '\0');
    for (int64_t left = avail - free; left > 0;) {
      const ssize_t n =
          ::write(fd, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, 4096)));
      if (n <= 0) break;
      left -= n;
    }
    ::fsync(fd);
    ::close(fd);
  }

 private:
  std::string dir_, mnt_, error_;
  bool mounted_ = false;
};

// The writer's first commit after a start, on a disk nearly full, fails the
// commit; it must never end the process. SQLite sizes the shared-memory index
// beside the log by writing one byte at the end of each memory page: where a
// block is smaller than a page the rest of the page stays a hole, and the
// first store into it on a full disk is a SIGBUS. Each amount of free space
// runs in a child process, which reports how its commit went.
TEST(FullDisk, ACommitOnASmallBlockVolumeFailsWithoutEndingTheProcess) {
  ASSERT_NE(CoalescingVfsName(), nullptr);
  SmallBlockVolume volume;
  if (!volume.error().empty()) GTEST_SKIP() << volume.error();
  const std::string path = volume.path() + "/v.db";
  const std::string pristine = volume.path() + "/../pristine.db";
  {
    Db db = open(path, CoalescingVfsName());
    exec(db.get(),
         "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
         "INSERT INTO t (body) VALUES ('made while there was room');");
  }  // the last connection to close removes the log and the index
  fs::copy_file(path, pristine);

  int full = 0, committed = 0;
  for (int64_t freeKiB = 4; freeKiB <= 96; freeKiB += 4) {
    SCOPED_TRACE("free KiB " + std::to_string(freeKiB));
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(path + suffix);
    fs::copy_file(pristine, path);
    volume.FillLeaving(freeKiB * 1024);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      sqlite3* db = nullptr;
      int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, CoalescingVfsName());
      if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        rc = sqlite3_exec(db,
                          "PRAGMA synchronous=FULL; INSERT INTO t (body) "
                          "SELECT printf('%.*c', 900, 'x') FROM t, t AS u, t AS w;",
                          nullptr, nullptr, nullptr);
      }
      // Committed, refused for a full disk, or another error (the index
      // could not even be sized).
      const char outcome = rc == SQLITE_OK ? 'c' : (rc & 0xff) == SQLITE_FULL ? 'f' : 'e';
      (void)::write(report[1], &outcome, 1);
      sqlite3_close_v2(db);
      ::_exit(0);
    }
    ::close(report[1]);
    char outcome = 0;
    const bool reported = ::read(report[0], &outcome, 1) == 1;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reported) << "the process ended before its commit returned (status " << status
                          << (WIFSIGNALED(status) ? ", signal " + std::to_string(WTERMSIG(status))
                                                  : std::string())
                          << ")";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    full += outcome == 'f';
    committed += outcome == 'c';
  }
  // The amounts span a disk too full to take the commit and one with room.
  EXPECT_GT(full, 0);
  EXPECT_GT(committed, 0);
}

}  // namespace
}  // namespace ravlin::store::testing
