#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "store/value.h"

namespace ravlin::store {

// A PostgreSQL statement whose text starts with this is planned once per
// connection, for any parameters, and reads every table through an index.
// PostgreSQL would otherwise plan it afresh on every run, since its arrays'
// lengths change the estimates, and for a statement of several joined steps
// that planning costs more than the run. Only for statements that reach every
// row by key: the one plan then suits a table of any size, even one that was
// empty when it was made. SQLite never sees such a statement.
inline constexpr std::string_view kPlanOnce = "/* plan once */ ";

// Blocks until a commit that returned before it was durable is, on any
// thread; the error of the sync that should have made it so.
using DurableWait = std::function<base::Error()>;

// An open result set of one driver connection. It keeps the connection's
// statement busy until destroyed, so it must be destroyed before the
// connection is used for anything else or given back to the pool.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Moves to the next row; false at the end or on failure (see err()).
  virtual bool Next() = 0;
  // The current row; valid after Next() returned true, until the next call.
  virtual const RowValues& row() const = 0;
  // A failure met while fetching rows after the query started.
  virtual base::Error err() const = 0;
};

// One database connection. Used by one thread at a time (the holder of its
// pool lease); only Interrupt() may be called from other threads.
//
// Statements run under a context: one that is already done fails at once with
// ctx.Err(); one that ends while the statement runs interrupts it, and the
// call fails with ctx.Err() (kind kCancelled or kDeadlineExceeded).
class Conn {
 public:
  virtual ~Conn() = default;

  // Runs a statement that yields no rows; returns the number of rows changed.
  virtual base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                     std::span<const Arg> args) = 0;
  // Runs a statement and returns a cursor over its rows. The cursor keeps the
  // interrupt for ctx armed until it is destroyed.
  virtual base::Result<std::unique_ptr<Cursor>> Query(const base::Context& ctx,
                                                      std::string_view sql,
                                                      std::span<const Arg> args) = 0;
  // Runs a text of several statements without parameters, in order.
  virtual base::Error ExecScript(std::string_view script) = 0;
  // One round trip to the database. Ends with ctx.Err() when ctx ends first;
  // the connection is then broken.
  virtual base::Error Ping(const base::Context& ctx) = 0;
  // Stops the statement running on this connection, if any. Thread-safe.
  virtual void Interrupt() = 0;
  // True once the connection can no longer be trusted and must be discarded,
  // including when it is left inside a transaction that nobody owns.
  virtual bool broken() const = 0;
  // True when the connection, idle in a pool, was closed from the other end
  // meanwhile (the server restarted, or ended its session): looked at
  // without a round trip, before it is lent again.
  virtual bool closedWhileIdle() { return false; }
  // True inside a transaction that a failed statement has doomed, which a
  // COMMIT would silently roll back.
  virtual bool txAborted() const { return false; }
  // Opens a transaction whose BEGIN travels with the connection's next
  // statement, which saves a round trip; false when the driver cannot, and
  // the caller sends BEGIN itself.
  virtual bool DeferBegin() { return false; }
  // Forgets a BEGIN still waiting for its statement: true when there was
  // one, so that nothing was opened and nothing is left to commit or roll
  // back.
  virtual bool DropDeferredBegin() { return false; }
  // Commits the open transaction. Where the driver can leave the sync of its
  // log for later, it returns once the commit is visible and sets `durable`
  // to the wait for the sync (also when it wrote nothing but earlier commits
  // it may have read are not yet durable); otherwise `durable` stays empty
  // and the commit is durable on return.
  virtual base::Error CommitLeavingSync(DurableWait* durable) {
    *durable = nullptr;
    base::Result<int64_t> r = Exec(base::Context::Background(), "COMMIT", {});
    return r.ok() ? base::Error() : r.error();
  }
};

}  // namespace ravlin::store

namespace ravlin::store {

// The callback a running statement registers on its context's stop token.
struct InterruptConn {
  Conn* conn;
  void operator()() const noexcept { conn->Interrupt(); }
};
using InterruptOnStop = std::stop_callback<InterruptConn>;

}  // namespace ravlin::store
