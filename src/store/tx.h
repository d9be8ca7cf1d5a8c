#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "store/pool.h"
#include "store/querier.h"

namespace ravlin::store {

// A database transaction on one pooled connection, made by Store::Begin.
// Used by one thread at a time. It stays bound to the context it was begun
// with: when that context ends, a running statement is interrupted, later
// statements fail and Commit rolls back and fails with the context's error.
// The destructor rolls back unless the transaction was committed. The
// connection goes back to the pool as soon as the transaction ends (Commit,
// Rollback or destruction); on SQLite it is the pool's only connection.
class Tx final : public Querier {
 public:
  // Starts a transaction on a connection leased from `pool`. Internal: callers
  // use Store::Begin.
  static base::Result<std::unique_ptr<Tx>> Begin(const std::shared_ptr<Pool>& pool,
                                                 const base::Context& ctx);
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Fails (having rolled back) when the context ended, the store was closed,
  // or an earlier failure doomed the transaction.
  base::Error Commit();
  // Commits as Commit does, but where the driver can (SQLite's writer) it
  // returns once the commit is visible, before it is durable, and sets
  // `durable` to the wait for that; `durable` stays empty when the commit
  // was durable on return. The caller answers for the commit only once the
  // wait succeeded, and may start its next transaction meanwhile.
  base::Error CommitLeavingSync(DurableWait* durable);
  // Does nothing once committed or rolled back.
  base::Error Rollback();

  // Runs a text of several statements without parameters (a migration file).
  base::Error ExecScript(std::string_view script);

  base::Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                    Args args) override;
  // The cursor borrows the transaction's connection: destroy it before the
  // transaction ends.
  base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view sql,
                                  Args args) override;
  Row QueryRowContext(const base::Context& ctx, std::string_view sql, Args args) override;

 private:
  Tx(Lease lease, base::Context ctx);
  base::Error usable() const;
  base::Error failure(base::Error err) const;
  // Commits through `send` unless the transaction is already doomed.
  base::Error commit(const std::function<base::Error()>& send);

  Conn& conn() const { return lease_->conn(); }
  void finish();

  std::optional<Lease> lease_;  // none once the transaction has ended
  base::Context ctx_;
  // Interrupts the connection when ctx_ ends; dropped before the lease.
  std::unique_ptr<InterruptOnStop> onStop_;
  bool done_ = false;
};

}  // namespace ravlin::store
