#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace ravlin::store {

// Hears PostgreSQL notifications on one channel over a connection of its own,
// outside any pool: a pooled connection is handed to other work between
// statements, and a LISTEN lasts only as long as its session.
//
// Both callbacks run on the listener's thread, one at a time. While one runs
// no notification is read, so they must be quick (set a flag, signal a
// condition variable) and must not throw.
class Listener {
 public:
  using OnNotify = std::function<void(std::string_view payload)>;
  // Called after every (re)connection once LISTEN is in effect, including the
  // first: notices may have been missed while disconnected, so the owner wakes
  // everyone.
  using OnConnected = std::function<void()>;

  // Starts a thread that connects with connStr (a libpq connection string, as
  // given to PGConn::Open), runs LISTEN on the channel, and calls onNotify for
  // every notification received, in order. When the connection breaks it
  // reconnects with a backoff (50 ms, doubling, capped at 2 s) until stopped.
  // Fails only when the arguments are unusable (no onNotify, a channel name
  // PostgreSQL cannot notify on, a malformed connection string) or the thread
  // cannot be made; onConnected may be empty.
  static base::Result<std::unique_ptr<Listener>> Start(std::string connStr, std::string channel,
                                                       OnNotify onNotify, OnConnected onConnected);
  // Stops the thread, even in the middle of connecting (though not inside a
  // host name lookup, which libpq does blocking), and closes the connection.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The backend pid of the current connection, 0 when not connected.
  int backendPid() const;

 private:
  Listener(std::string connStr, std::string channel, OnNotify onNotify, OnConnected onConnected,
           int wake)
      : connStr_(std::move(connStr)),
        channel_(std::move(channel)),
        onNotify_(std::move(onNotify)),
        onConnected_(std::move(onConnected)),
        wake_(wake) {}
  void run();

  const std::string connStr_;
  const std::string channel_;
  const OnNotify onNotify_;
  const OnConnected onConnected_;
  // An eventfd written once by the destructor and never drained, so every
  // later wait of the thread sees it too.
  const int wake_;
  std::atomic<int> pid_{0};
  std::thread thread_;
};

}  // namespace ravlin::store
