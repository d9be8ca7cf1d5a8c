#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/response.h"
#include "metrics/registry.h"

namespace ravlin::http {

struct ServerOptions {
  size_t max_body_bytes = 16 << 20;       // larger request bodies get 413
  size_t max_header_bytes = 1 << 20;      // request line and headers; larger get 431
  size_t thread_stack_bytes = 256 << 10;  // per connection thread (larger under ASan)
  // Connections served at once; one more gets 503 {"error":"server busy"}
  // and is closed.
  size_t max_connections = 10000;
  // Time limits on what the client does; none runs while a handler does.
  // A request head must be complete this long after its first byte (a new
  // connection's first head: after the connection was accepted; one that
  // sends nothing is closed without a reply). Otherwise 408 and close.
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(30);
  // The body must be complete this long after its head. Otherwise 408 and close.
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
  // A kept-alive connection with no next request for this long is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);
  // A reply of which no byte could be sent for this long closes the
  // connection; the handler hears "not sent" through Response::OnSent.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // Counts connections and answered requests when set; must outlive every
  // connection thread.
  metrics::Registry* metrics = nullptr;
};

struct ServerState;

// A plain HTTP/1.1 server: one thread per connection, synchronous I/O,
// keep-alive, a bounded number of connections and the time limits of
// ServerOptions. A body is framed by Content-Length or by chunked transfer
// coding alone: any other coding gets 501, both framings at once 400. Each request's context is
// cancelled when its client goes away while the handler runs. An exception escaping the handler is
// logged ("http: panic serving <addr>: <what>") and closes that connection without a reply.
//
// ListenAndServe runs on the caller's thread; Shutdown may be called from any
// other thread, before, during or after it.
class Server {
 public:
  // addr is "host:port"; an empty host listens on every local address and an
  // empty port (or 0) picks a free one.
  Server(std::string addr, HandlerFunc handler, ServerOptions opts = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down without waiting. Connections still inside a handler after a
  // timed-out Shutdown are left to finish on their own (detached threads that
  // keep the server's shared state alive); the handler and whatever it uses
  // must therefore outlive them, or the process must end.
  ~Server();

  // Serves until Shutdown, then returns the error "http: Server closed" of kind
  // kClosed (at once when Shutdown came first). Any other outcome is an error
  // such as "listen tcp :8080: bind: address already in use".
  base::Error ListenAndServe();

  // The bound port once listening; 0 before.
  int port() const;

  // Closes the listener at once and every idle connection, lets active
  // requests finish (their connections close after the reply), and returns ok
  // once every connection and thread of this server has ended. When ctx ends
  // first, returns ctx's error ("context deadline exceeded") and stops waiting;
  // running requests are neither interrupted nor cancelled.
  base::Error Shutdown(const base::Context& ctx);

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace ravlin::http
