#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ravlin::bench {

struct HttpReply {
  int status = 0;
  std::string body;
};

// One persistent HTTP/1.1 connection to a loopback server, used by one thread
// at a time (Abort excepted). Requests go out with Content-Length and replies
// are read by Content-Length or chunked framing, so the socket stays open
// between requests. A failed exchange closes the socket; the next request
// reconnects. Nothing is retried: a benchmark must count what failed.
class HttpConn {
 public:
  // `auth` is the bearer key, empty for none. `timeout` bounds every read and
  // write on the socket.
  HttpConn(std::string host, int port, std::string auth, std::chrono::milliseconds timeout);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Sends one request and waits for its reply.
  base::Result<HttpReply> Do(std::string_view method, std::string_view target,
                             std::string_view body = {});

  // The two halves of Do, for callers that wait on many sockets at once.
  base::Error Send(std::string_view method, std::string_view target, std::string_view body);
  base::Result<HttpReply> Receive();

  // Ends the exchange in progress from another thread: its read fails at once
  // and no later request reconnects.
  void Abort();

  // The socket, -1 when not connected.
  int fd() const { return fd_.load(); }

 private:
  base::Error connect();
  void close();
  base::Error fill();  // reads more bytes into buf_

  std::string host_;
  int port_;
  std::string auth_;
  std::chrono::milliseconds timeout_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> aborted_{false};
  std::string buf_;  // bytes read past the previous reply
  std::string out_;  // request being sent, kept to avoid reallocation
};

}  // namespace ravlin::bench
