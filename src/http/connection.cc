// The per-connection loop: Beast's synchronous read-handle-write cycle on the
// connection's own thread, with keep-alive, graceful shutdown, disconnect
// detection and one place that catches what escapes a handler.
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "http/escape.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/server_state.h"
#include "log/logger.h"

namespace ravlin::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A blocking socket as Beast's SyncReadStream. A bare descriptor rather than
// an asio socket: no io_context or reactor per connection, and shutdown(2)
// from another thread wakes a blocked read predictably.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks until the socket has bytes, reached end of stream or failed.
void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Half-closes and gives the client a moment to read the reply and close
// first: closing with unread request bytes pending sends a reset, which can
// destroy the reply before the client has read it. Reads nothing.
void CloseWriteAndWait(int fd) {
  shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLRDHUP, 0};
  while (poll(&p, 1, 500) < 0 && errno == EINTR) {
  }
}

enum class Outcome {
  kKeepAlive,        // serve the next request
  kCloseAfterReply,  // a reply went out; close gracefully
  kDrop,             // close at once
};

Outcome Reply(int fd, const Response& res) {
  ReplyOptions o;
  o.close = true;
  if (!WriteAll(fd, SerializeReply(res, o))) return Outcome::kDrop;
  return Outcome::kCloseAfterReply;
}

Outcome PlainReply(int fd, int status, std::string_view text) {
  Response res;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(status);
  res.Write(text);
  return Reply(fd, res);
}

Outcome TooLarge(int fd) {
  Response res;
  res.SetHeader("Content-Type", "application/json");
  res.WriteHeader(413);
  res.Write("{\"error\":\"request body too large\"}\n");
  return Reply(fd, res);
}

// What to do after reading a request failed.
Outcome ReadFailed(int fd, const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return Outcome::kDrop;  // the client went away
  }
  if (ec == bhttp::error::header_limit) {
    return PlainReply(fd, 431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) return TooLarge(fd);
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return PlainReply(fd, 400, "400 Bad Request");
  }
  return Outcome::kDrop;  // a socket error
}

// Beast's own string_view type, seen as the standard one.
template <class View>
std::string_view Std(const View& v) {
  return std::string_view(v.data(), v.size());
}

Outcome ServeRequest(ServerState& st, Conn& c, SocketStream& stream, beast::flat_buffer& buffer) {
  const auto start = std::chrono::steady_clock::now();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(st.opts.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  parser.body_limit(st.opts.max_body_bytes);
  boost::system::error_code ec;
  bhttp::read_header(stream, buffer, parser, ec);
  if (ec) return ReadFailed(c.fd, ec);

  auto& msg = parser.get();
  if (!parser.is_done() && msg.version() >= 11 &&
      HeaderNameEquals(Std(msg[bhttp::field::expect]), "100-continue")) {
    if (!WriteAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return Outcome::kDrop;
  }
  if (!parser.is_done()) bhttp::read(stream, buffer, parser, ec);
  if (ec) return ReadFailed(c.fd, ec);

  Request req;
  req.method = std::string(Std(msg.method_string()));
  if (!req.SetTarget(Std(msg.target())) || !ValidEscapes(req.path)) {
    return PlainReply(c.fd, 400, "400 Bad Request");
  }
  for (const auto& f : msg)
    req.AddHeader(Std(f.name_string()), Std(f.value()));
  req.body = std::move(msg.body());
  req.remote_addr = c.remote;
  bool keepAlive = parser.keep_alive();
  bool http10 = msg.version() < 11;

  Response res;
  if (req.path == "*") {
    if (req.method != "OPTIONS") return PlainReply(c.fd, 400, "400 Bad Request");
  } else {
    base::Context ctx = base::Context::Background().WithCancel();
    req.ctx = ctx;
    uint64_t token = st.watcher->Watch(c.fd, ctx);
    std::optional<std::string> fault;
    try {
      st.handler(req, res);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    st.watcher->Unwatch(c.fd, token);
    ctx.Cancel();  // whatever the handler started for this request ends with it
    if (fault) {
      res.NotifySent(false);
      log::Info("http: panic serving " + c.remote + ": " + *fault);
      return Outcome::kDrop;
    }
  }

  ReplyOptions o;
  o.head = req.method == "HEAD";
  o.close = !keepAlive || ReplyWantsClose(res) || st.ShuttingDown();
  o.keepAliveHeader = http10 && !o.close;
  const bool sent = WriteAll(c.fd, SerializeReply(res, o));
  res.NotifySent(sent);
  if (st.opts.metrics != nullptr) {
    st.opts.metrics->HttpRequest(req.method, req.route, res.status(),
                                 std::chrono::steady_clock::now() - start);
  }
  if (!sent) return Outcome::kDrop;
  return o.close ? Outcome::kCloseAfterReply : Outcome::kKeepAlive;
}

}  // namespace

void ServeConnection(const std::shared_ptr<ServerState>& st, Conn& c) {
  metrics::Registry* const m = st->opts.metrics;
  if (m != nullptr) m->ConnectionOpened();
  Outcome last = Outcome::kDrop;
  try {
    SocketStream stream(c.fd);
    beast::flat_buffer buffer;
    for (;;) {
      // Bytes already buffered are a pipelined request: the connection never
      // becomes idle in between.
      if (buffer.size() == 0) {
        if (!st->EnterIdle(c)) break;
        WaitReadable(c.fd);
        if (!st->EnterActive(c)) break;
      }
      last = ServeRequest(*st, c, stream, buffer);
      if (last != Outcome::kKeepAlive) break;
    }
  } catch (const std::exception& e) {
    // Nothing a client sends may end the process; a failure outside the
    // handler (out of memory while parsing, say) costs only this connection.
    log::Info("http: panic serving " + c.remote + ": " + e.what());
    last = Outcome::kDrop;
  }
  if (last == Outcome::kCloseAfterReply) CloseWriteAndWait(c.fd);
  if (m != nullptr) m->ConnectionClosed();
  st->Finish(c);
}

}  // namespace ravlin::http
