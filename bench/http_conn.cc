/*
 * Speaks HTTP/1.1 over one blocking IPv4 socket that stays open between exchanges. Send connects
 * when there is no socket and writes the whole request; Receive pulls bytes through fill into
 * buf_, parses the head and then takes the body by chunks, by length or up to the end of the
 * stream. Bytes past a reply stay in buf_ for the next Receive. A failed send or receive closes
 * the socket and empties buf_, so the next Send starts on a new connection.
 */
#include "http_conn.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravlin::bench {
namespace {

using base::Error;

Error sysError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

bool headerIs(std::string_view line, std::string_view name, std::string_view* value) {
  // The colon must follow the name directly, so a longer header sharing the prefix does not match.
  // The length test also keeps the index in range.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (::strncasecmp(line.data(), name.data(), name.size()) != 0) return false;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  *value = v;
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

HttpConn::HttpConn(std::string host, int port, std::string auth, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), auth_(std::move(auth)), timeout_(timeout) {}

HttpConn::~HttpConn() {
  close();
}

void HttpConn::close() {
  // Swapping in -1 takes the descriptor out in one step, so a second close finds nothing to close.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  buf_.clear();
}

void HttpConn::Abort() {
  // The flag is set before fd_ is read, while connect stores fd_ before it reads the flag.
  // Whichever thread runs first, at least one of them sees the other's write and shuts the socket
  // down.
  aborted_ = true;
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Error HttpConn::connect() {
  if (aborted_) return Error("connection aborted");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port_));
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Error("bad address " + host_);
  }
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A timeout of zero makes the socket wait without limit.
  tv.tv_sec = timeout_.count() / 1000;
  tv.tv_usec = (timeout_.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // Small request/reply exchanges: Nagle would add a delayed-ACK wait to each.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before ::close, which may overwrite errno.
    Error err = sysError("connect");
    ::close(fd);
    return err;
  }
  fd_ = fd;
  // Abort may have come while connecting; honour it.
  if (aborted_) ::shutdown(fd, SHUT_RDWR);
  return Error();
}

Error HttpConn::Send(std::string_view method, std::string_view target, std::string_view body) {
  if (fd_ < 0) {
    if (Error err = connect()) return err;
  }
  out_.clear();
  out_.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  out_.append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  if (!auth_.empty()) out_.append("Authorization: Bearer ").append(auth_).append("\r\n");
  // A POST without a body still announces Content-Length: 0, so the server need not wait for one.
  if (!body.empty() || method == "POST") {
    out_.append("Content-Type: application/json\r\nContent-Length: ");
    out_.append(std::to_string(body.size())).append("\r\n");
  }
  out_.append("\r\n").append(body);
  size_t sent = 0;
  while (sent < out_.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = sysError("send");
      close();
      return err;
    }
    sent += size_t(n);
  }
  return Error();
}

Error HttpConn::fill() {
  char chunk[16384];
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) return Error("not connected");
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("recv");
    if (n == 0) return Error("connection closed by server");
    buf_.append(chunk, size_t(n));
    return Error();
  }
}

base::Result<HttpReply> HttpConn::Receive() {
  auto fail = [this](Error err) -> base::Result<HttpReply> {
    close();
    return err;
  };
  size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (buf_.size() > (1 << 20)) return fail(Error("reply head too large"));
    if (Error err = fill()) return fail(err);
  }
  std::string_view head(buf_.data(), headEnd);
  HttpReply reply;
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return fail(Error("bad status line"));
  // In "HTTP/1.1 200 OK" the three characters from index 9 are "200"; the size check above
  // guarantees they exist.
  reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  long long length = -1;
  bool chunked = false;
  bool closeAfter = false;
  // Starts at the end of the status line. The last header has no line break inside head, so its
  // next is npos and the loop ends after it.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    std::string_view v;
    if (headerIs(line, "Content-Length", &v)) length = std::atoll(std::string(v).c_str());
    if (headerIs(line, "Transfer-Encoding", &v)) chunked = equalsNoCase(v, "chunked");
    if (headerIs(line, "Connection", &v)) closeAfter = equalsNoCase(v, "close");
    pos = next;
  }
  // head points into buf_, so it must not be used after this erase.
  buf_.erase(0, headEnd + 4);
  // These statuses carry no body whatever the headers say. Without this, a 204 lacking a
  // Content-Length would be read until the connection ends.
  bool noBody = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (noBody) {
    length = 0;
    chunked = false;
  }
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (Error err = fill()) return fail(err);
      }
      // For "5\r\nhello\r\n", eol is 1 and size is 5, so 10 bytes are needed and the data starts
      // at offset 3. Sizes are hexadecimal: "1a" means 26.
      size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < eol + 2 + size + 2) {
        if (Error err = fill()) return fail(err);
      }
      reply.body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;  // no trailers are expected
    }
  } else if (length >= 0) {
    while (buf_.size() < size_t(length)) {
      if (Error err = fill()) return fail(err);
    }
    reply.body.assign(buf_, 0, size_t(length));
    buf_.erase(0, size_t(length));
  } else {
    // Delimited by the end of the connection.
    for (;;) {
      Error err = fill();
      if (err) break;
    }
    reply.body = std::move(buf_);
    // The stream is used up, so the socket must be closed; that also resets the moved-from buf_.
    closeAfter = true;
  }
  if (closeAfter) close();
  return reply;
}

base::Result<HttpReply> HttpConn::Do(std::string_view method, std::string_view target,
                                     std::string_view body) {
  if (Error err = Send(method, target, body)) return err;
  return Receive();
}

}  // namespace ravlin::bench
