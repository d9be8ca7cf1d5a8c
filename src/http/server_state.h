#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/disconnect_watcher.h"
#include "http/response.h"
#include "http/server.h"
#include "http/thread.h"

namespace ravlin::http {

// One accepted connection, owned by ServerState::conns while its thread runs.
struct Conn {
  uint64_t id = 0;
  int fd = -1;  // open until Finish; only Finish closes it
  std::string remote;
  uint64_t watchToken = 0;  // the disconnect watcher's; 0: not watched
  bool idle = true;         // waiting for the next request; guarded by ServerState::mu
  bool detached = false;    // the server was destroyed while this ran; guarded by mu
  Thread thread;            // guarded by mu
};

// What a server shares with its connection threads. Each thread holds a
// reference, so after a timed-out shutdown the state outlives the Server.
struct ServerState {
  ServerState(std::string a, HandlerFunc h, ServerOptions o)
      : addr(std::move(a)), handler(std::move(h)), opts(o) {}

  const std::string addr;
  const HandlerFunc handler;
  const ServerOptions opts;
  std::atomic<int> port{0};

  std::mutex mu;
  bool shuttingDown = false;                        // guarded by mu
  int listenFd = -1;                                // guarded by mu; -1 when not listening
  uint64_t nextConnId = 1;                          // guarded by mu
  std::map<uint64_t, std::unique_ptr<Conn>> conns;  // guarded by mu
  std::vector<Thread> finished;  // threads of ended connections, to join; guarded by mu
  // Set before the first connection starts and dropped only when none is
  // left, so connection threads read it without the lock.
  std::unique_ptr<DisconnectWatcher> watcher;

  // The connection waits for its next request. False when shutting down: the
  // connection must close instead.
  bool EnterIdle(Conn& c);
  // The first bytes of a request arrived. False when shutting down.
  bool EnterActive(Conn& c);
  bool ShuttingDown();
  // Closes the socket and forgets the connection. The last thing its thread
  // does with the state: `c` is destroyed.
  void Finish(Conn& c);
  // Joins the threads of connections that have ended.
  void ReapFinished();
  // Stops accepting and closes idle connections. REQUIRES: mu held.
  void BeginShutdownLocked();
};

// Serves one connection until it closes; runs on the connection's own thread.
void ServeConnection(const std::shared_ptr<ServerState>& st, Conn& c);

}  // namespace ravlin::http
