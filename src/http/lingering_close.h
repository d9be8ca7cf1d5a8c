#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "http/thread.h"

namespace ravlin::http {

// Closes sockets that were answered without being served, after giving each
// peer a moment to read the reply: closing a socket while request bytes sit
// unread sends a reset, which can destroy the reply before the client has
// read it. One thread waits in epoll over all of them, reading and dropping
// what arrives, and closes each at its peer's end of stream or after
// `linger`, whichever comes first. At most `capacity` sockets are held; past
// that a socket is closed at once. Safe to call from any thread.
class LingeringCloser {
 public:
  static base::Result<std::unique_ptr<LingeringCloser>> Start(size_t stackBytes,
                                                              std::chrono::milliseconds linger,
                                                              size_t capacity);
  // Stops the thread and closes every socket still held.
  ~LingeringCloser();
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  // Takes ownership of fd, whose reply has been written and whose sending
  // side has been shut down.
  void Close(int fd);

 private:
  using Clock = std::chrono::steady_clock;
  LingeringCloser(int epollFd, int wakeFd, std::chrono::milliseconds linger, size_t capacity);
  void Run();
  // Reads and drops what the peer sent; true once it has closed or failed.
  static bool Drained(int fd);
  void ForgetLocked(int fd);  // REQUIRES: mu_ held

  const int epollFd_;
  const int wakeFd_;  // an eventfd; readable means "look again"
  const std::chrono::milliseconds linger_;
  const size_t capacity_;
  std::mutex mu_;
  bool stopping_ = false;                  // guarded by mu_
  std::map<int, Clock::time_point> held_;  // fd → when to close it; guarded by mu_
  Thread thread_;
};

}  // namespace ravlin::http
