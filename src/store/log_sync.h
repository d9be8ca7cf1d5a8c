#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/result.h"

namespace ravlin::store {

// The syncs of one SQLite log that its writer leaves to others. A commit
// that defers its sync has its frames written to the file (so every reader
// sees them) and takes a number; whoever needs the commit durable calls
// SyncThrough with that number, and one sync covers every commit numbered
// before it started. So the writer goes on to its next transaction while the
// disk syncs the last one, and one sync serves all the commits made
// meanwhile.
//
// A failed sync fails every later one too: once the system has reported a
// write lost, a later sync that succeeds proves nothing about it.
class LogSync {
 public:
  // Syncs through a descriptor of its own on the log at `path`; when it
  // cannot be opened, nothing may defer its sync (usable() is false).
  explicit LogSync(const std::string& path);
  ~LogSync();
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  bool usable() const { return fd_ >= 0; }

  // A commit's frames are in the file: its number.
  uint64_t Request();
  // The writer is about to sync the log itself: the requests it will cover.
  uint64_t Requested();
  // The writer's own sync covered every request through `n`, or failed.
  void Synced(uint64_t n);
  void Failed(base::Error err);

  // Returns once request `n` is durable, syncing if no sync that covers it
  // is under way; the error of the sync that should have covered it.
  base::Error SyncThrough(uint64_t n);
  // Requests not yet known to be durable.
  uint64_t Unsynced();
  // The failure a sync reported, if one did: every later sync is failed by it.
  base::Error Failure();
  // Syncs this object made (the writer's own not counted).
  uint64_t syncs();

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // guarded by mu_
  uint64_t synced_ = 0;     // guarded by mu_
  uint64_t syncs_ = 0;      // guarded by mu_
  bool syncing_ = false;    // guarded by mu_
  base::Error failed_;      // guarded by mu_
};

}  // namespace ravlin::store
