#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <sqlite3.h>

#include "store/log_sync.h"

namespace ravlin::store {

// The name of a SQLite VFS that is the default one with a single change: the
// frames a transaction appends to its write-ahead log are gathered in memory
// and reach the file as one write when the log is synced (or read, resized
// or closed), instead of two writes per page. On a virtual disk a sync after
// one large write costs a fraction of a sync after hundreds of small ones.
// Durability is unchanged: nothing is acknowledged before the sync, and the
// sync writes everything first. Registered on first use; nullptr when the
// default VFS could not be wrapped (the caller then uses the default).
const char* CoalescingVfsName();

// With deferral on, a commit on `db` writes its frames to the log and
// returns without syncing it; TakeDeferredSync then names the sync it left.
// Only a commit's own sync is left: the header of a restarted log, and
// everything on a connection with deferral off, is synced as SQLite asks.
// False (nothing changed) when `db`'s log is not one of this VFS's, or not
// open yet (outside a transaction).
bool DeferLogSyncs(sqlite3* db, bool on);

struct DeferredSync {
  std::shared_ptr<LogSync> log;
  uint64_t request = 0;  // for log->SyncThrough
};
// The sync the last commit on `db` left since deferral was turned on, if it
// left one.
std::optional<DeferredSync> TakeDeferredSync(sqlite3* db);
// The syncs of `db`'s log, when it is one of this VFS's and open.
std::shared_ptr<LogSync> LogSyncOf(sqlite3* db);

}  // namespace ravlin::store
