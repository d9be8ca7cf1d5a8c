/*
 * Runs one database transaction on a connection leased from the pool. Begin takes the lease, each
 * statement first has to pass usable(), and both public commits share commit(), differing only in
 * what they send. However the transaction ends, finish() marks it done and gives the lease back;
 * after that statements and commits fail, while Rollback does nothing.
 */
#include "store/tx.h"

namespace ravlin::store {

using base::Context;
using base::Error;
using base::Result;

namespace {
Error txDone() {
  return Error("transaction has already been committed or rolled back");
}
}  // namespace

Tx::Tx(Lease lease, Context ctx)
    : lease_(std::move(lease)),
      ctx_(std::move(ctx)),
      onStop_(std::make_unique<InterruptOnStop>(ctx_.token(), InterruptConn{&lease_->conn()})) {}

Result<std::unique_ptr<Tx>> Tx::Begin(const std::shared_ptr<Pool>& pool, const Context& ctx) {
  Result<Lease> lease = pool->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  // The context may have ended while Acquire waited; returning here drops the lease before any
  // BEGIN.
  if (ctx.Done()) return ctx.Err();
  // When the connection defers it, no BEGIN is sent here. A transaction that ends with its BEGIN
  // still deferred sends no COMMIT or ROLLBACK either.
  if (!lease->conn().DeferBegin()) {
    Result<int64_t> begun = lease->conn().Exec(ctx, "BEGIN", {});
    if (!begun.ok()) return begun.error();
  }
  return std::unique_ptr<Tx>(new Tx(std::move(lease).value(), ctx));
}

Tx::~Tx() {
  (void)Rollback();
}

Error Tx::usable() const {
  // Tested first: lease_ is empty once done_ is set, and the next line reads through it.
  if (done_) return txDone();
  if (lease_->pool()->closed()) return Pool::ClosedError();
  if (ctx_.Done()) return ctx_.Err();
  return Error();
}

Error Tx::failure(Error err) const {
  return ctx_.Done() ? ctx_.Err() : err;
}

Error Tx::ExecScript(std::string_view script) {
  if (Error err = usable()) return err;
  return failure(conn().ExecScript(script));
}

Result<int64_t> Tx::ExecContext(const Context& ctx, std::string_view sql, Args args) {
  if (Error err = usable()) return err;
  Result<int64_t> r = conn().Exec(ctx, sql, args.span());
  if (!r.ok()) return failure(r.error());
  return r;
}

Result<Rows> Tx::QueryContext(const Context& ctx, std::string_view sql, Args args) {
  if (Error err = usable()) return err;
  Result<std::unique_ptr<Cursor>> cursor = conn().Query(ctx, sql, args.span());
  if (!cursor.ok()) return failure(cursor.error());
  return Rows(std::nullopt, std::move(cursor).value());
}

Row Tx::QueryRowContext(const Context& ctx, std::string_view sql, Args args) {
  if (Error err = usable()) return Row(err);
  Result<std::unique_ptr<Cursor>> cursor = conn().Query(ctx, sql, args.span());
  if (!cursor.ok()) return Row(failure(cursor.error()));
  Row row = firstRow(*cursor.value());
  // No row is an answer and passes unchanged, even when the context has ended.
  if (row.err() && !row.err().Is(base::ErrorKind::kNoRows)) return Row(failure(row.err()));
  return row;
}

Error Tx::Commit() {
  return commit([this] {
    if (conn().DropDeferredBegin()) return Error();
    Result<int64_t> r = conn().Exec(Context::Background(), "COMMIT", {});
    return r.ok() ? Error() : r.error();
  });
}

Error Tx::CommitLeavingSync(DurableWait* durable) {
  *durable = nullptr;
  return commit([this, durable] {
    if (conn().DropDeferredBegin()) return Error();
    return conn().CommitLeavingSync(durable);
  });
}

Error Tx::commit(const std::function<Error()>& send) {
  if (done_) return txDone();
  // From here on the commit itself is not interrupted; the context decides
  // only whether it is attempted.
  onStop_.reset();
  Error refuse = usable();
  if (!refuse && conn().txAborted()) refuse = Error("commit unexpectedly resulted in rollback");
  if (refuse) {
    (void)Rollback();
    return refuse;
  }
  Error err = send();
  if (err) {
    // A failed COMMIT can leave the transaction open (SQLite), as does a
    // failed last statement; end it so the connection goes back clean, or
    // is discarded as broken.
    (void)conn().Exec(Context::Background(), "ROLLBACK", {});
  }
  finish();
  return err;
}

Error Tx::Rollback() {
  if (done_) return Error();
  onStop_.reset();
  if (conn().DropDeferredBegin()) {
    finish();
    return Error();
  }
  // Sent without the transaction's own context, which may have ended already; the rollback has to
  // reach the database all the same.
  Result<int64_t> r = conn().Exec(Context::Background(), "ROLLBACK", {});
  finish();
  return r.ok() ? Error() : r.error();
}

// The interrupter points at the leased connection, so it goes before the lease: once returned,
// that connection may be serving another transaction.
void Tx::finish() {
  done_ = true;
  onStop_.reset();
  lease_.reset();
}

}  // namespace ravlin::store
