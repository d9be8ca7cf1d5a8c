#pragma once

// A listening socket on a free local port, for tests that stand in for a
// server (one that never answers, answers with chosen bytes, or relays).
// Header-only so every test executable can use it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravlin::testing {

struct Listening {
  int fd = -1;  // -1 when no socket could be made to listen
  int port = 0;
};

inline Listening listenOnLoopback(int backlog) {
  Listening l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return l;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(l.fd);
    l.fd = -1;
    return l;
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace ravlin::testing
