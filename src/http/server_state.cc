#include "http/server_state.h"

#include <sys/socket.h>
#include <unistd.h>

namespace ravlin::http {

bool ServerState::EnterIdle(Conn& c) {
  std::lock_guard<std::mutex> lock(mu);
  if (shuttingDown) return false;
  c.idle = true;
  return true;
}

bool ServerState::EnterActive(Conn& c) {
  std::lock_guard<std::mutex> lock(mu);
  if (shuttingDown) return false;
  c.idle = false;
  return true;
}

bool ServerState::ShuttingDown() {
  std::lock_guard<std::mutex> lock(mu);
  return shuttingDown;
}

void ServerState::Finish(Conn& c) {
  std::lock_guard<std::mutex> lock(mu);
  // Closed under the lock, so BeginShutdownLocked never touches a descriptor
  // number that has been reused.
  close(c.fd);
  if (!c.detached) finished.push_back(std::move(c.thread));
  conns.erase(c.id);
}

void ServerState::ReapFinished() {
  std::vector<Thread> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    done.swap(finished);
  }
  for (Thread& t : done)
    t.Join();
}

void ServerState::BeginShutdownLocked() {
  shuttingDown = true;
  // Wakes a blocked accept; the accept loop closes the socket itself.
  if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
  for (auto& [id, c] : conns) {
    if (c->idle) shutdown(c->fd, SHUT_RDWR);
  }
}

}  // namespace ravlin::http
