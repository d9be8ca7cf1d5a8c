/*
 * Numbers requests under mu_ and tracks durability as one watermark, synced_. A SyncThrough caller
 * returns at once, waits on cv_, or runs fdatasync itself with mu_ released, so new requests can
 * be numbered meanwhile.
 */
#include "store/log_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ravlin::store {

using base::Error;

LogSync::LogSync(const std::string& path) {
  // Syncing a file through any descriptor of it writes out all its pages,
  // including those written through the writer's own.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

LogSync::~LogSync() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t LogSync::Request() {
  std::lock_guard lock(mu_);
  return ++requested_;
}

uint64_t LogSync::Requested() {
  std::lock_guard lock(mu_);
  return requested_;
}

void LogSync::Synced(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    // Reports may arrive out of order: Synced(5) after a sync through 7 must leave 7.
    synced_ = std::max(synced_, n);
  }
  cv_.notify_all();
}

void LogSync::Failed(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(err);
  }
  cv_.notify_all();
}

Error LogSync::SyncThrough(uint64_t n) {
  std::unique_lock lock(mu_);
  // Each wake-up rechecks everything: after a sync through 7, a waiter for 6 returns, while one
  // for 8 starts the next sync.
  for (;;) {
    if (failed_) return failed_;
    if (synced_ >= n) return Error();
    if (!syncing_) break;
    cv_.wait(lock);
  }
  // Every request made so far has its frames in the file already.
  const uint64_t through = requested_;
  syncing_ = true;
  ++syncs_;
  lock.unlock();
  const int rc = ::fdatasync(fd_);
  // Saved before relocking, which may overwrite errno.
  const int err = errno;
  lock.lock();
  syncing_ = false;
  if (rc != 0) {
    if (!failed_) failed_ = Error(std::string("sync log: ") + std::strerror(err));
  } else {
    synced_ = std::max(synced_, through);
  }
  cv_.notify_all();
  // Failed() may have run during the unlocked sync, so even a successful one returns that error.
  if (failed_) return failed_;
  return synced_ >= n ? Error() : Error("sync log: request not yet made");
}

uint64_t LogSync::Unsynced() {
  std::lock_guard lock(mu_);
  // The min keeps the unsigned subtraction from wrapping if synced_ is ahead.
  return requested_ - std::min(requested_, synced_);
}

Error LogSync::Failure() {
  std::lock_guard lock(mu_);
  return failed_;
}

uint64_t LogSync::syncs() {
  std::lock_guard lock(mu_);
  return syncs_;
}

}  // namespace ravlin::store
