/*
 * Drives an HTTP server through a raw loopback TCP socket, with no HTTP library in between. Send
 * pushes bytes out; ReadReply pulls them in through Fill, cuts one reply off the front of buf_ and
 * leaves any surplus there, so several replies can be read in turn from one connection. WaitClosed
 * reads the socket directly and drops what it gets, so it belongs after the last ReadReply.
 */
#include "http/test_client.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ravlin::http::testing {
namespace {

// The caller owns the returned descriptor; on -1 nothing is left open.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // Set after connect, so the five seconds bound a blocked recv and not the connection attempt.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

std::optional<std::string> RawReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

TestConn::TestConn(int port) : fd_(Dial(port)) {}

TestConn::~TestConn() {
  Close();
}

bool TestConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // test process. A short write just loops with the rest.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TestConn::Fill() {
  char tmp[4096];
  for (;;) {
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<RawReply> TestConn::ReadReply(bool head) {
  size_t end;
  // Searches the whole buffer again after each read, since the blank line may arrive split across
  // two.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string headText = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  RawReply r;
  size_t lineEnd = headText.find("\r\n");
  std::string statusLine = headText.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK", offset 9 holds "200" and offset 13 starts "OK".
  r.status = std::stoi(statusLine.substr(9, 3));
  r.reason = statusLine.substr(13);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = headText.find("\r\n", start);
    std::string line =
        headText.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // Must come before Content-Length is looked at: a HEAD reply may announce a length whose bytes
  // never follow.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  std::optional<std::string> length = r.Header("Content-Length");
  if (!length) {
    // With no length the body runs until Fill fails, so a timeout ends it just as a close does.
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }
  size_t n = std::stoul(*length);
  while (buf_.size() < n) {
    if (!Fill()) return std::nullopt;
  }
  r.body = buf_.substr(0, n);
  buf_.erase(0, n);
  return r;
}

bool TestConn::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char tmp[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // Both a FIN (0) and an error such as a reset (-1) count as closed.
    if (n <= 0) return true;
  }
}

void TestConn::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a later Close, including the destructor's, do nothing.
  fd_ = -1;
}

void TestConn::CloseWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void TestConn::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset and discard unsent data.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool CanConnect(int port) {
  int fd = Dial(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace ravlin::http::testing
