/*
 * Accepts TCP connections, runs each on its own thread and winds them down on shutdown.
 * ListenAndServe binds the address, starts the watcher and the closer, then loops on accept; under
 * the state's mutex it enters each connection in the table and starts its thread, or else marks it
 * for a 503. Handles of ended threads gather in a list that the accept loop, Shutdown and the
 * destructor join. The shutdown flag is set under that same mutex, so a new connection is either
 * in the table by then or turned away.
 */
#include "http/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/lingering_close.h"
#include "http/reply.h"
#include "http/server_state.h"
#include "log/logger.h"

namespace ravlin::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

base::Error Closed() {
  return base::Error("http: Server closed", base::ErrorKind::kClosed);
}

// System messages in the lower-case form used in our error texts.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Where to listen, from "host:port".
base::Result<tcp::endpoint> ParseListenAddr(const std::string& addr, bool* anyHost) {
  auto fail = [&](std::string_view why) {
    return base::Error("listen tcp " + addr + ": " + std::string(why));
  };
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are then dropped.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  if (!portText.empty()) {
    if (!std::all_of(portText.begin(), portText.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("unknown port");
    }
    // The length is tested first, so stoul gets at most five digits and cannot overflow; "70000"
    // passes that test and fails the range check.
    if (portText.size() > 5 || (port = std::stoul(portText)) > 65535) return fail("invalid port");
  }
  *anyHost = host.empty();
  if (host.empty()) return tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  // make_address accepts only numeric addresses and looks up no names, so this one name is mapped
  // by hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec) return fail("lookup " + host + ": no such host");
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// Opens, binds and listens; on failure names the step that failed.
base::Error Listen(tcp::acceptor& acc, tcp::endpoint ep, bool anyHost, const std::string& addr) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this machine: every IPv4 address instead.
    ep = tcp::endpoint(net::ip::address_v4::any(), ep.port());
    acc.open(ep.protocol(), ec);
  }
  if (ec) return base::Error("listen tcp " + addr + ": socket: " + LowerFirst(ec.message()));
  // Allows a restart to bind while connections of the previous run linger in TIME_WAIT.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  // Lets the one IPv6 socket take IPv4 clients too. It has to be set before bind, and is skipped
  // when the fallback above made ep an IPv4 endpoint.
  if (!ec && ep.protocol() == tcp::v6() && anyHost) acc.set_option(net::ip::v6_only(false), ec);
  if (ec) return base::Error("listen tcp " + addr + ": setsockopt: " + LowerFirst(ec.message()));
  acc.bind(ep, ec);
  if (ec) return base::Error("listen tcp " + addr + ": bind: " + LowerFirst(ec.message()));
  acc.listen(SOMAXCONN, ec);
  if (ec) return base::Error("listen tcp " + addr + ": listen: " + LowerFirst(ec.message()));
  return base::Error();
}

std::string FormatPeer(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    int port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  return "unknown";
}

// Failures of accept that say nothing about the listener itself (the process
// ran out of descriptors, a client reset before we took it): wait and go on.
bool TemporaryAcceptError(int err) {
  return err != EBADF && err != EINVAL && err != ENOTSOCK && err != EOPNOTSUPP && err != EFAULT;
}

void TuneConnection(int fd) {
  int one = 1;
  // Sends small writes at once instead of holding them until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Lets the kernel notice peers that vanished without a word during long polls.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

// Refused connections held at once while the client reads the 503, and for
// how long at most. Part of kReservedDescriptors.
constexpr size_t kLingeringCapacity = 128;
constexpr std::chrono::milliseconds kLinger{1000};

// Answers a connection that will not be served, from the accepting thread and
// without waiting: a new socket's send buffer takes the short reply whole.
void RefuseBusy(int fd, LingeringCloser& closer) {
  ReplyOptions o;
  o.close = true;
  std::string reply = SerializeReply(JsonError(503, "server busy"), o);
  while (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  // Ends the sending side while the descriptor stays open. Closing at once with request bytes
  // unread would send a reset, which can make the client lose the 503.
  shutdown(fd, SHUT_WR);
  closer.Close(fd);
}

}  // namespace

Server::Server(std::string addr, HandlerFunc handler, ServerOptions opts)
    : state_(std::make_shared<ServerState>(std::move(addr), std::move(handler), opts)) {}

Server::~Server() {
  std::vector<Thread> done;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->BeginShutdownLocked();
    for (auto& [id, c] : state_->conns) {
      // Tells Finish not to queue this thread's handle, as nobody is left to join it.
      c->detached = true;
      c->thread.Detach();
    }
    done.swap(state_->finished);
  }
  for (Thread& t : done)
    t.Join();
}

int Server::port() const {
  return state_->port.load();
}

base::Error Server::ListenAndServe() {
  // This copy, and the one each connection thread captures, keeps the state alive independently of
  // the Server object.
  std::shared_ptr<ServerState> st = state_;
  if (st->ShuttingDown()) return Closed();
  bool anyHost = false;
  base::Result<tcp::endpoint> ep = ParseListenAddr(st->addr, &anyHost);
  if (!ep.ok()) return ep.error();
  net::io_context ioc;
  tcp::acceptor acc(ioc);
  if (base::Error err = Listen(acc, *ep, anyHost, st->addr)) return err;
  boost::system::error_code ec;
  // With port 0 the system picks the number, so it is read back from the socket.
  tcp::endpoint local = acc.local_endpoint(ec);
  auto watcher = DisconnectWatcher::Start(st->opts.thread_stack_bytes);
  if (!watcher.ok()) return base::Error::Wrap("listen tcp " + st->addr, watcher.error());
  auto closer = LingeringCloser::Start(st->opts.thread_stack_bytes, kLinger, kLingeringCapacity);
  if (!closer.ok()) return base::Error::Wrap("listen tcp " + st->addr, closer.error());
  int lfd = acc.native_handle();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // Shutdown may have come since the first check, when listenFd was still -1 and there was
    // nothing to wake. Without this second look accept would block with no one to end it.
    if (st->shuttingDown) return Closed();
    st->watcher = std::move(watcher).value();
    st->listenFd = lfd;
    st->port = local.port();
  }

  base::Error result = Closed();
  int delayMs = 0;
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved at once because later calls may change errno. Shutdown is tested before the error is
      // judged, since the accept it wakes fails with an error that would otherwise be taken for a
      // broken listener.
      int err = errno;
      if (st->ShuttingDown()) break;
      if (err == EINTR) continue;
      std::string msg = "accept tcp " + st->addr + ": " + LowerFirst(std::strerror(err));
      if (!TemporaryAcceptError(err)) {
        result = base::Error(msg);
        break;
      }
      // Waits 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; a successful accept starts
      // it over.
      delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
      log::Info("http: Accept error: " + msg + "; retrying in " + std::to_string(delayMs) + "ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      continue;
    }
    delayMs = 0;
    st->ReapFinished();
    TuneConnection(fd);
    bool refuse = false;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // Shutdown may have begun after accept returned. Entering the connection now could start a
      // thread after Shutdown found the table empty and reported success.
      if (st->shuttingDown) {
        close(fd);
        break;
      }
      if (st->conns.size() >= st->opts.max_connections) {
        refuse = true;
      } else {
        auto c = std::make_unique<Conn>();
        c->id = st->nextConnId++;
        c->fd = fd;
        c->remote = FormatPeer(sa);
        // The table owns the object through a unique_ptr, so this address stays valid until the
        // entry is erased.
        Conn* raw = c.get();
        st->conns.emplace(raw->id, std::move(c));
        // The thread's first step takes st->mu, so it waits until this entry is complete.
        base::Error err = raw->thread.Start(st->opts.thread_stack_bytes,
                                            [st, raw] { ServeConnection(st, *raw); });
        if (err) {
          log::Info("http: Accept error: " + err.message());
          // A leftover entry would keep Shutdown waiting, as no thread would ever remove it.
          // Erasing it leaves fd open for the refusal below.
          st->conns.erase(raw->id);
          refuse = true;
        }
      }
    }
    // Done after the mutex is released, so other connections need not wait for the send.
    if (refuse) RefuseBusy(fd, **closer);
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // Cleared before the close, so a later BeginShutdownLocked cannot act on a descriptor number
    // that has been reused.
    st->listenFd = -1;
  }
  acc.close(ec);
  return result;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  ServerState& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.BeginShutdownLocked();
  }
  for (;;) {
    std::unique_ptr<DisconnectWatcher> watcher;
    bool allClosed;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      allClosed = st.conns.empty();
      // Taken only once the table is empty, because connection threads read this pointer without
      // the mutex.
      if (allClosed) watcher = std::move(st.watcher);
    }
    if (allClosed) {
      // Finish queues the handle and erases the entry under one lock, so an empty table means no
      // handle is still to come.
      st.ReapFinished();
      watcher.reset();  // stops its thread
      return base::Error();
    }
    // Checked after the table, so an expired ctx still yields success when no connection is left.
    if (ctx.Done()) return ctx.Err();
    ctx.WaitFor(std::chrono::milliseconds(5));
  }
}

}  // namespace ravlin::http
