#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"
#include "store/conn.h"

namespace ravlin::store {

class Pool;

// A connection on loan from a pool. Move-only; its destructor gives the
// connection back (or closes it, when the pool is closed, has enough idle
// connections, or the connection is broken). The lease keeps the pool's state
// alive, so it may safely outlive the Store that made it.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn& conn() const { return *conn_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A bounded pool of driver connections. Thread-safe. Connections are made on
// demand by the factory, up to `maxOpen` at once; at most `maxIdle` wait
// between uses for longer than a short grace period. The grace period keeps a
// load that hovers just above `maxIdle` concurrent calls from closing and
// reopening connections (a new PostgreSQL connection is a new server process)
// on every call. A caller that finds every connection busy waits until one
// comes back, until its context ends, or until the pool closes.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Makes a connection for a caller under `ctx`; connecting stops when it ends.
  using Factory = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context& ctx)>;

  static std::shared_ptr<Pool> Make(Factory factory, int maxOpen, int maxIdle);

  // Fails with ctx.Err() when ctx ends first (while waiting for a connection
  // or while making one), and with a kClosed error once the pool is closed.
  base::Result<Lease> Acquire(const base::Context& ctx);

  // Refuses all later work and closes the idle connections at once; leased
  // connections are closed as they come back. Idempotent.
  void Close();
  bool closed() const;

  // The error every call on a closed pool fails with.
  static base::Error ClosedError();

 private:
  friend class Lease;
  Pool(Factory factory, int maxOpen, int maxIdle)
      : factory_(std::move(factory)), maxOpen_(maxOpen), maxIdle_(maxIdle) {}
  void release(std::unique_ptr<Conn> conn);

  const Factory factory_;
  const int maxOpen_;
  const int maxIdle_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // signalled when a slot or connection frees
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  // Most recently returned at the back, so surplus connections age at the front.
  std::deque<Idle> idle_;  // guarded by mu_
  int open_ = 0;           // guarded by mu_; idle and leased
  bool closed_ = false;    // guarded by mu_
};

}  // namespace ravlin::store
