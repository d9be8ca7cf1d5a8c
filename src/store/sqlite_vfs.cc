#include "store/sqlite_vfs.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace ravlin::store {

namespace {

// SQLite's log header: rewritten at the start of the file when the log
// restarts after a checkpoint.
constexpr sqlite3_int64 kLogHeaderSize = 32;
// A transaction larger than this reaches the log in several flushes.
constexpr size_t kMaxPending = size_t{4} << 20;
// The default VFS keeps only the low 17 bits of a write's length (a write of
// exactly 128 KiB would write nothing and report a full disk), so a flush
// hands it pieces below that.
constexpr size_t kMaxWrite = size_t{120} << 10;

struct CoalescingVfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* root;
};

// How each of our files begins: the handle SQLite sees, then the default
// VFS's own file, which does the work, right behind it in the same allocation.
struct Wrapped {
  sqlite3_file base;
  sqlite3_file* real;
};

// The file object SQLite allocates for a log.
struct WalFile {
  Wrapped io;
  std::string pending;  // bytes written but not yet passed on, from pendingAt
  sqlite3_int64 pendingAt;
  std::shared_ptr<LogSync> log;  // the syncs left to others
  bool deferring;                // a commit's sync is left to `log`
  // The header was rewritten or the file cut since the last sync. SQLite
  // syncs a restarted log's header before the frames after it, so that sync
  // is never left for later.
  bool headerDirty;
  uint64_t request;  // the last sync left to `log` while deferring; 0: none
};
static_assert(std::is_standard_layout_v<WalFile>, "SQLite sees a WalFile as its sqlite3_file");

// The database file: the default VFS's own, but for its shared-memory index.
struct DbFile {
  Wrapped io;
  std::string shmPath;
  int shmFd = -1;  // opened when the index is first mapped; -1 before, or read-only
};
static_assert(std::is_standard_layout_v<DbFile>, "SQLite sees a DbFile as its sqlite3_file");

constexpr size_t kRealOffset =
    (std::max(sizeof(WalFile), sizeof(DbFile)) + alignof(std::max_align_t) - 1) /
    alignof(std::max_align_t) * alignof(std::max_align_t);

WalFile* self(sqlite3_file* f) {
  return reinterpret_cast<WalFile*>(f);
}

// The default VFS's file behind any of ours.
sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<Wrapped*>(f)->real;
}

// Calls passed on unchanged, by the files that have nothing to add to them.
int passRead(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), out, n, off);
}

int passWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xWrite(real(f), data, n, off);
}

int passTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}

int passSync(sqlite3_file* f, int flags) {
  return real(f)->pMethods->xSync(real(f), flags);
}

int passFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}

int passFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int passFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  *out = nullptr;
  if (real(f)->pMethods->iVersion < 3) return SQLITE_OK;
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}

int passLock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}

int passUnlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}

int passCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int passSectorSize(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}

int passDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

int passShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_IOERR;
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}

int passShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_IOERR;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void passShmBarrier(sqlite3_file* f) {
  if (real(f)->pMethods->iVersion >= 2) real(f)->pMethods->xShmBarrier(real(f));
}

int passShmUnmap(sqlite3_file* f, int deleteFlag) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_OK;
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}

int passUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (real(f)->pMethods->iVersion < 3) return SQLITE_OK;
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

int writeThrough(sqlite3_file* f, const char* data, size_t n, sqlite3_int64 off) {
  while (n > 0) {
    const size_t piece = n < kMaxWrite ? n : kMaxWrite;
    if (int rc = f->pMethods->xWrite(f, data, static_cast<int>(piece), off); rc != SQLITE_OK) {
      return rc;
    }
    data += piece;
    n -= piece;
    off += static_cast<sqlite3_int64>(piece);
  }
  return SQLITE_OK;
}

int flush(WalFile* w) {
  if (w->pending.empty()) return SQLITE_OK;
  const int rc = writeThrough(w->io.real, w->pending.data(), w->pending.size(), w->pendingAt);
  w->pending.clear();
  return rc;
}

int walClose(sqlite3_file* f) {
  WalFile* w = self(f);
  const int flushed = flush(w);
  const int closed = w->io.real->pMethods->xClose(w->io.real);
  w->~WalFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

int walRead(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  WalFile* w = self(f);
  // Only a read of bytes still held here must wait for them to be written.
  const sqlite3_int64 end = w->pendingAt + static_cast<sqlite3_int64>(w->pending.size());
  if (!w->pending.empty() && off < end && off + n > w->pendingAt) {
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
  }
  return w->io.real->pMethods->xRead(w->io.real, out, n, off);
}

int walWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  WalFile* w = self(f);
  const size_t size = static_cast<size_t>(n);
  if (off < kLogHeaderSize) w->headerDirty = true;
  if (!w->pending.empty() && off == w->pendingAt + static_cast<sqlite3_int64>(w->pending.size()) &&
      w->pending.size() + size <= kMaxPending) {
    w->pending.append(static_cast<const char*>(data), size);
    return SQLITE_OK;
  }
  // Anything else (a rewritten frame, the header of a restarted log) goes
  // after what is held, in the order SQLite wrote it.
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  if (size >= kMaxPending) {
    return writeThrough(w->io.real, static_cast<const char*>(data), size, off);
  }
  w->pending.assign(static_cast<const char*>(data), size);
  w->pendingAt = off;
  return SQLITE_OK;
}

int walTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(self(f)); rc != SQLITE_OK) return rc;
  self(f)->headerDirty = true;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int walSync(sqlite3_file* f, int flags) {
  WalFile* w = self(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  // The frames are in the file, where every reader finds them; the commit
  // becomes durable when whoever answers for it has synced.
  if (w->deferring && !w->headerDirty && w->log->usable()) {
    w->request = w->log->Request();
    return SQLITE_OK;
  }
  // Once a sync of this log has failed, one that succeeds proves nothing
  // about the frames before it (each chains on the last): a commit that
  // syncs itself fails too, as a deferred one would.
  if (w->log->Failure()) return SQLITE_IOERR_FSYNC;
  const uint64_t covered = w->log->Requested();
  const int rc = real(f)->pMethods->xSync(real(f), flags);
  if (rc != SQLITE_OK) {
    w->log->Failed(base::Error("sync log: SQLite error " + std::to_string(rc)));
    return rc;
  }
  w->headerDirty = false;
  w->log->Synced(covered);
  return SQLITE_OK;
}

int walFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}

int walFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int walFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  *out = nullptr;
  if (real(f)->pMethods->iVersion < 3) return SQLITE_OK;
  if (int rc = flush(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}

const sqlite3_io_methods kWalMethods = {
    3,
    walClose,
    walRead,
    walWrite,
    walTruncate,
    walSync,
    walFileSize,
    passLock,
    passUnlock,
    passCheckReservedLock,
    walFileControl,
    passSectorSize,
    passDeviceCharacteristics,
    passShmMap,
    passShmLock,
    passShmBarrier,
    passShmUnmap,
    walFetch,
    passUnfetch,
};

DbFile* dbSelf(sqlite3_file* f) {
  return reinterpret_cast<DbFile*>(f);
}

int dbClose(sqlite3_file* f) {
  DbFile* d = dbSelf(f);
  if (d->shmFd >= 0) ::close(d->shmFd);
  const int rc = d->io.real->pMethods->xClose(d->io.real);
  d->~DbFile();
  return rc;
}

// The default VFS sizes the index by writing one byte at the end of each
// memory page. Where a file system's blocks are smaller than a page, the rest
// of the page stays a hole, and SQLite's first store into it on a full disk
// finds no block to take: the kernel ends the process with SIGBUS. Every
// block of a region the writer maps is taken here instead, before SQLite
// stores into it, so that a full disk fails the statement like any other
// write. (The readers map no region that the writer has not.)
int backRegion(DbFile* d, int region, int size) {
  if (d->shmFd < 0) {
    d->shmFd = ::open(d->shmPath.c_str(), O_RDWR | O_CLOEXEC);
    if (d->shmFd < 0) return SQLITE_OK;  // a read-only index is never stored into
  }
  // Not posix_fallocate: where the file system cannot allocate, it writes
  // zeros into blocks that other connections may be using.
  const off_t start = static_cast<off_t>(region) * size;
  if (::fallocate(d->shmFd, 0, start, size) == 0) return SQLITE_OK;
  if (errno == ENOSPC || errno == EDQUOT) return SQLITE_FULL;
  return SQLITE_OK;  // cannot allocate ahead here: as the default VFS left it
}

int dbShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_IOERR;
  const int rc = real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  if (rc != SQLITE_OK || *out == nullptr) return rc;
  const int backed = backRegion(dbSelf(f), region, size);
  // SQLite keeps whatever `out` points to as the region, error or not: left
  // there, a later step would store into the unbacked page after all.
  if (backed != SQLITE_OK) *out = nullptr;
  return backed;
}

const sqlite3_io_methods kDbMethods = {
    3,
    dbClose,
    passRead,
    passWrite,
    passTruncate,
    passSync,
    passFileSize,
    passLock,
    passUnlock,
    passCheckReservedLock,
    passFileControl,
    passSectorSize,
    passDeviceCharacteristics,
    dbShmMap,
    passShmLock,
    passShmBarrier,
    passShmUnmap,
    passFetch,
    passUnfetch,
};

// Builds one of our files in SQLite's allocation and opens the default VFS's
// file behind it; nullptr, leaving nothing for SQLite to close, when that
// open failed (its code in `rc`).
template <typename File>
File* openWrapped(sqlite3_vfs* root, const char* name, sqlite3_file* f, int flags, int* outFlags,
                  int* rc) {
  File* file = new (f) File{};
  file->io.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  *rc = root->xOpen(root, name, file->io.real, flags, outFlags);
  if (*rc == SQLITE_OK) return file;
  file->~File();
  f->pMethods = nullptr;  // SQLite then does not close it
  return nullptr;
}

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* root = reinterpret_cast<CoalescingVfs*>(vfs)->root;
  int rc = SQLITE_OK;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    DbFile* d = openWrapped<DbFile>(root, name, f, flags, outFlags, &rc);
    if (d == nullptr) return rc;
    // The default VFS keeps the index beside the database file, named after it.
    d->shmPath = std::string(name) + "-shm";
    d->io.base.pMethods = &kDbMethods;
    return SQLITE_OK;
  }
  // Everything but the database file and the log is the default VFS's own.
  if ((flags & SQLITE_OPEN_WAL) == 0) return root->xOpen(root, name, f, flags, outFlags);
  WalFile* w = openWrapped<WalFile>(root, name, f, flags, outFlags, &rc);
  if (w == nullptr) return rc;
  w->log = std::make_shared<LogSync>(name);
  w->headerDirty = true;
  w->io.base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

// The log of `db`'s main database when it is one of ours, else nullptr.
WalFile* logOf(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods != &kWalMethods) {
    return nullptr;
  }
  return self(f);
}

const char* registerVfs() {
  static CoalescingVfs v;
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (root == nullptr) return nullptr;
  v.vfs = *root;
  v.vfs.pNext = nullptr;
  v.vfs.zName = "ravlin-coalesce";
  v.vfs.szOsFile = static_cast<int>(kRealOffset) + root->szOsFile;
  v.vfs.xOpen = vfsOpen;
  v.root = root;
  if (sqlite3_vfs_register(&v.vfs, 0) != SQLITE_OK) return nullptr;
  return v.vfs.zName;
}

}  // namespace

const char* CoalescingVfsName() {
  static const char* const name = registerVfs();
  return name;
}

bool DeferLogSyncs(sqlite3* db, bool on) {
  WalFile* w = logOf(db);
  if (w == nullptr || !w->log->usable()) return false;
  w->deferring = on;
  if (on) w->request = 0;
  return true;
}

std::optional<DeferredSync> TakeDeferredSync(sqlite3* db) {
  WalFile* w = logOf(db);
  if (w == nullptr || w->request == 0) return std::nullopt;
  return DeferredSync{w->log, std::exchange(w->request, 0)};
}

std::shared_ptr<LogSync> LogSyncOf(sqlite3* db) {
  WalFile* w = logOf(db);
  return w != nullptr ? w->log : nullptr;
}

}  // namespace ravlin::store
