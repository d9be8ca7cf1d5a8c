// The per-connection loop: Beast's synchronous read-handle-write cycle on the
// connection's own thread, with keep-alive, graceful shutdown, time limits on
// the client, disconnect detection and one place that catches what escapes a
// handler.
#include <algorithm>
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

#include "base/context.h"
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

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
using base::After;

// Waits until fd is ready for `events`, has failed or was shut down; false
// when `deadline` passed first (or poll itself failed, which it does only
// when out of memory: treated alike, so that no caller spins).
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && Clock::now() >= deadline) return false;
  }
}

// A socket as Beast's SyncReadStream, whose reads fail with timed_out once
// the current deadline has passed. A bare descriptor rather than an asio
// socket: no io_context or reactor per connection, and shutdown(2) from
// another thread wakes a waiting read predictably.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void set_deadline(Clock::time_point d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          ec = {};
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        if (!WaitReady(fd_, POLLIN, deadline_)) {
          ec = net::error::timed_out;
          return 0;
        }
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
  Clock::time_point deadline_ = kNever;
};

// Sends every byte; false when the connection failed, or when `stall` passed
// without a byte going out.
bool WriteAll(int fd, std::string_view bytes, std::chrono::nanoseconds stall) {
  Clock::time_point deadline = After(Clock::now(), stall);
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    deadline = After(Clock::now(), stall);
  }
  return true;
}

// The client has ended its stream or reset the connection, as the socket
// shows it now: the watcher's word may still be on its way.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int rc;
  while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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

Outcome Reply(const ServerState& st, int fd, const Response& res) {
  ReplyOptions o;
  o.close = true;
  if (!WriteAll(fd, SerializeReply(res, o), st.opts.write_timeout)) return Outcome::kDrop;
  return Outcome::kCloseAfterReply;
}

Outcome PlainReply(const ServerState& st, int fd, int status, std::string_view text) {
  Response res;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(status);
  res.Write(text);
  return Reply(st, fd, res);
}

Outcome BadRequest(const ServerState& st, int fd) {
  return PlainReply(st, fd, 400, "400 Bad Request");
}

// What to do after reading a request failed.
Outcome ReadFailed(const ServerState& st, int fd, const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return Outcome::kDrop;  // the client went away
  }
  if (ec == net::error::timed_out) return Reply(st, fd, JsonError(408, "request timeout"));
  if (ec == bhttp::error::header_limit) {
    return PlainReply(st, fd, 431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) {
    return Reply(st, fd, JsonError(413, "request body too large"));
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return BadRequest(st, fd);
  }
  return Outcome::kDrop;  // a socket error
}

// Beast's own string_view type, seen as the standard one.
template <class View>
std::string_view Std(const View& v) {
  return std::string_view(v.data(), v.size());
}

enum class Framing { kSound, kBad, kUnsupported };

// A body is framed by Content-Length or by one chunked coding and nothing
// else. Beast would also take "gzip, chunked" as plain chunks, read no body
// after "gzip", and honour Content-Length after "Transfer-Encoding: gzip":
// each a request whose end we would see elsewhere than a proxy in front of
// us, so the rest of the bytes could be smuggled in as a request of their own.
template <class Parser>
Framing CheckFraming(const Parser& parser) {
  const auto& msg = parser.get();
  bool coded = false;
  bool other = false;
  bool malformed = false;
  int chunked = 0;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    coded = true;
    std::string_view list = Std(f.value());
    for (size_t i = 0; i <= list.size();) {
      size_t j = std::min(list.find(',', i), list.size());
      std::string_view element = TrimBlanks(list.substr(i, j - i));
      i = j + 1;
      if (element.empty()) continue;
      std::string_view name = TrimBlanks(element.substr(0, element.find(';')));
      if (!HeaderNameEquals(name, "chunked")) {
        other = true;
      } else if (name.size() != element.size()) {
        malformed = true;  // chunked takes no parameters
      } else {
        ++chunked;
      }
    }
  }
  if (!coded) return Framing::kSound;
  if (msg.count(bhttp::field::content_length) != 0) return Framing::kBad;
  if (other) return Framing::kUnsupported;
  if (chunked != 1 || malformed || !parser.chunked()) return Framing::kBad;
  return Framing::kSound;
}

Outcome ServeRequest(ServerState& st, Conn& c, SocketStream& stream, beast::flat_buffer& buffer,
                     Clock::time_point headDeadline) {
  const ServerOptions& opts = st.opts;
  const auto start = std::chrono::steady_clock::now();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(opts.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  // Checked below, once the framing has been found sound: a declared length
  // beside a transfer coding is a 400 whatever its size.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  boost::system::error_code ec;
  stream.set_deadline(headDeadline);
  bhttp::read_header(stream, buffer, parser, ec);
  if (ec) return ReadFailed(st, c.fd, ec);

  switch (CheckFraming(parser)) {
    case Framing::kSound:
      break;
    case Framing::kBad:
      return BadRequest(st, c.fd);
    case Framing::kUnsupported:
      return Reply(st, c.fd, JsonError(501, "unsupported transfer coding"));
  }
  if (parser.content_length().value_or(0) > opts.max_body_bytes) {
    return ReadFailed(st, c.fd, bhttp::error::body_limit);
  }
  parser.body_limit(opts.max_body_bytes);

  auto& msg = parser.get();
  Request req;
  // Taken before the body is read: a chunked body's trailer adds its fields
  // to the same message, and a field sent there (Authorization, say) is no
  // request header.
  for (const auto& f : msg)
    req.AddHeader(Std(f.name_string()), Std(f.value()));
  stream.set_deadline(After(Clock::now(), opts.body_timeout));
  if (!parser.is_done() && msg.version() >= 11 &&
      HeaderNameEquals(Std(msg[bhttp::field::expect]), "100-continue")) {
    if (!WriteAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", opts.write_timeout)) {
      return Outcome::kDrop;
    }
  }
  if (!parser.is_done()) bhttp::read(stream, buffer, parser, ec);
  if (ec) return ReadFailed(st, c.fd, ec);

  req.method = std::string(Std(msg.method_string()));
  if (!req.SetTarget(Std(msg.target())) || !ValidEscapes(req.path)) {
    return BadRequest(st, c.fd);
  }
  req.body = std::move(msg.body());
  req.remote_addr = c.remote;
  bool keepAlive = parser.keep_alive();
  bool http10 = msg.version() < 11;

  Response res;
  bool clientGone = false;
  if (req.path == "*") {
    if (req.method != "OPTIONS") return BadRequest(st, c.fd);
  } else {
    base::Context ctx = base::Context::Background().WithCancel();
    req.ctx = ctx;
    st.watcher->Arm(c.watchToken, ctx);
    std::optional<std::string> fault;
    try {
      st.handler(req, res);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    st.watcher->Disarm(c.watchToken);
    clientGone = ctx.Done();  // only the watcher cancels it before this line
    ctx.Cancel();             // whatever the handler started for this request ends with it
    if (fault) {
      res.NotifySent(false);
      log::Info("http: panic serving " + c.remote + ": " + *fault);
      return Outcome::kDrop;
    }
  }

  // The kernel takes a small reply to a client that has closed, and its reset
  // comes only in answer: a write that succeeds would pass what the reply
  // hands out for delivered. Such a client was as good as gone when the
  // handler looked, with the watcher yet to say so.
  if (res.hands_out() && (clientGone || PeerGone(c.fd))) {
    res.NotifySent(false);
    return Outcome::kDrop;
  }

  ReplyOptions o;
  o.head = req.method == "HEAD";
  o.close = !keepAlive || ReplyWantsClose(res) || st.ShuttingDown();
  o.keepAliveHeader = http10 && !o.close;
  std::string reply = SerializeReply(res, o);
  // Counted before the reply leaves, so a client that has read it finds it
  // counted on the next page it scrapes. A reply to a client that went away
  // answers nobody: a worker that stops while it waits for a task is not an
  // error of the server's.
  if (st.opts.metrics != nullptr && !clientGone) {
    st.opts.metrics->HttpRequest(req.method, req.route, res.status(),
                                 std::chrono::steady_clock::now() - start);
  }
  const bool sent = WriteAll(c.fd, reply, opts.write_timeout);
  res.NotifySent(sent);
  if (!sent) return Outcome::kDrop;
  return o.close ? Outcome::kCloseAfterReply : Outcome::kKeepAlive;
}

}  // namespace

void ServeConnection(const std::shared_ptr<ServerState>& st, Conn& c) {
  metrics::Registry* const m = st->opts.metrics;
  if (m != nullptr) m->ConnectionOpened();
  Outcome last = Outcome::kDrop;
  // Watched from here to the end of the connection, whatever ends it.
  c.watchToken = st->watcher->Add(c.fd);
  try {
    SocketStream stream(c.fd);
    beast::flat_buffer buffer;
    // A new connection's first head is timed from the connection itself, so
    // that one opened and left silent holds nothing for longer than a
    // stalled head does.
    const Clock::time_point firstHeadDeadline = After(Clock::now(), st->opts.head_timeout);
    for (bool first = true;; first = false) {
      // Bytes already buffered are a pipelined request: the connection never
      // becomes idle in between.
      if (buffer.size() == 0) {
        if (!st->EnterIdle(c)) break;
        Clock::time_point until =
            first ? firstHeadDeadline : After(Clock::now(), st->opts.idle_timeout);
        if (!WaitReady(c.fd, POLLIN, until)) break;  // idle too long: closed without a word
        if (!st->EnterActive(c)) break;
      }
      Clock::time_point headDeadline =
          first ? firstHeadDeadline : After(Clock::now(), st->opts.head_timeout);
      last = ServeRequest(*st, c, stream, buffer, headDeadline);
      if (last != Outcome::kKeepAlive) break;
    }
  } catch (const std::exception& e) {
    // Nothing a client sends may end the process; a failure outside the
    // handler (out of memory while parsing, say) costs only this connection.
    log::Info("http: panic serving " + c.remote + ": " + e.what());
    last = Outcome::kDrop;
  }
  st->watcher->Remove(c.fd, c.watchToken);
  if (last == Outcome::kCloseAfterReply) CloseWriteAndWait(c.fd);
  if (m != nullptr) m->ConnectionClosed();
  st->Finish(c);
}

}  // namespace ravlin::http
