#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/context.h"
#include "base/result.h"
#include "http/thread.h"

namespace ravlin::http {

// Cancels a request's context when its client goes away while the handler
// runs. One thread waits in epoll for peer close or reset (EPOLLRDHUP, one
// shot) on the sockets of the connections, so a thousand waiting long polls
// cost one epoll entry each and no thread. A socket is registered once for
// its connection's life and each request only arms and disarms its entry,
// which costs no system call: most requests are short, and two calls into
// the kernel for each were a large share of what a short one cost. A peer that
// went away between requests is remembered, and the next request armed is
// cancelled at once. Bytes the client sends meanwhile (a pipelined request)
// are not a disconnect: only the end of its stream or an error is. Safe to
// call from any thread.
class DisconnectWatcher {
 public:
  static base::Result<std::unique_ptr<DisconnectWatcher>> Start(size_t stackBytes);
  // Stops and joins the thread. REQUIRES: nothing is being watched any more,
  // or what still is no longer needs cancelling.
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Starts watching the peer of `fd`. Returns the token naming it to the
  // calls below; 0 when the socket cannot be watched.
  uint64_t Add(int fd);
  // From now until Disarm, cancels ctx when the peer closes or resets; at
  // once when it already has.
  void Arm(uint64_t token, base::Context ctx);
  void Disarm(uint64_t token);
  // Stops watching. REQUIRES: called before fd is closed.
  void Remove(int fd, uint64_t token);

 private:
  struct Entry {
    std::optional<base::Context> armed;  // the request being served, if any
    bool gone = false;                   // the peer closed or reset
  };

  DisconnectWatcher(int epollFd, int wakeFd);
  void Run();

  const int epollFd_;
  const int wakeFd_;  // an eventfd; readable means "stop"
  std::mutex mu_;
  uint64_t nextToken_ = 1;                       // guarded by mu_
  std::unordered_map<uint64_t, Entry> watched_;  // guarded by mu_
  Thread thread_;
};

}  // namespace ravlin::http
