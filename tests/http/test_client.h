#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlin::http::testing {

// A reply as it came off the wire.
struct RawReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of that field (any case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// A blocking loopback client that writes raw bytes, so tests can send what no
// well-behaved client library would. Every read gives up after five seconds.
class TestConn {
 public:
  explicit TestConn(int port);
  ~TestConn();
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // One reply; `head` when it answers a HEAD request (no body follows).
  // nullopt when the connection ended or timed out first.
  std::optional<RawReply> ReadReply(bool head = false);
  // True when the server closes the connection within `limit` (any unread
  // bytes are discarded).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void Close();
  // Ends what the client sends (a FIN) but goes on reading replies.
  void CloseWrite();
  // Closes with a reset instead of a FIN.
  void Reset();

 private:
  bool Fill();  // reads more into buf_; false at end of stream or error
  int fd_ = -1;
  std::string buf_;
};

// True when a TCP connection to the port is accepted by someone.
bool CanConnect(int port);

}  // namespace ravlin::http::testing
