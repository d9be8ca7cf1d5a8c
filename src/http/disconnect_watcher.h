#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"
#include "http/thread.h"

namespace ravlin::http {

// Cancels a request's context when its client goes away while the handler
// runs. One thread waits in epoll for peer close or reset (EPOLLRDHUP, one
// shot) on the sockets of the connections that are inside a handler, so a
// thousand waiting long polls cost one epoll entry each and no thread. Bytes
// the client sends meanwhile (a pipelined request) are not a disconnect: only
// the end of its stream or an error is. Safe to call from any thread.
class DisconnectWatcher {
 public:
  static base::Result<std::unique_ptr<DisconnectWatcher>> Start(size_t stackBytes);
  // Stops and joins the thread. REQUIRES: nothing is being watched any more,
  // or what still is no longer needs cancelling.
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // From now until Unwatch, cancels ctx when the peer of `fd` closes or resets.
  // Returns the token to pass to Unwatch; 0 when the socket cannot be watched.
  uint64_t Watch(int fd, base::Context ctx);
  // REQUIRES: called before fd is closed.
  void Unwatch(int fd, uint64_t token);

 private:
  DisconnectWatcher(int epollFd, int wakeFd);
  void Run();

  const int epollFd_;
  const int wakeFd_;  // an eventfd; readable means "stop"
  std::mutex mu_;
  uint64_t nextToken_ = 1;                     // guarded by mu_
  std::map<uint64_t, base::Context> watched_;  // guarded by mu_
  Thread thread_;
};

}  // namespace ravlin::http
