/*
 * Runs statements either on a connection leased from the pool per call or on one lease held
 * throughout. A multi-row query hands its cursor to the Rows it returns, while a single-row query
 * copies the first row out and drops the cursor. Failures travel in the return value, for a single
 * row inside the Row itself.
 */
#include "store/querier.h"

namespace ravlin::store {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Result;

Error Row::NoRows() {
  return Error("no rows in result set", ErrorKind::kNoRows);
}

// Next returns false at the end and on a failure alike, so err is read before concluding that
// there was no row.
Row firstRow(Cursor& cursor) {
  if (cursor.Next()) return Row(cursor.row());
  if (Error err = cursor.err()) return Row(err);
  return Row(Row::NoRows());
}

Result<int64_t> PoolQuerier::ExecContext(const Context& ctx, std::string_view sql, Args args) {
  Result<Lease> lease = pool_->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return lease->conn().Exec(ctx, sql, args.span());
}

Result<Rows> PoolQuerier::QueryContext(const Context& ctx, std::string_view sql, Args args) {
  Result<Lease> lease = pool_->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  Result<std::unique_ptr<Cursor>> cursor = lease->conn().Query(ctx, sql, args.span());
  if (!cursor.ok()) return cursor.error();
  // The lease moves into the result; left as a local, it would give the connection back while the
  // cursor still reads from it.
  return Rows(std::move(lease).value(), std::move(cursor).value());
}

Row PoolQuerier::QueryRowContext(const Context& ctx, std::string_view sql, Args args) {
  Result<Lease> lease = pool_->Acquire(ctx);
  if (!lease.ok()) return Row(lease.error());
  Result<std::unique_ptr<Cursor>> cursor = lease->conn().Query(ctx, sql, args.span());
  if (!cursor.ok()) return Row(cursor.error());
  return firstRow(*cursor.value());
}

Result<int64_t> ConnQuerier::ExecContext(const Context& ctx, std::string_view sql, Args args) {
  // No Acquire happens on this path, so a closed pool has to be noticed here.
  if (lease_.pool()->closed()) return Pool::ClosedError();
  return lease_.conn().Exec(ctx, sql, args.span());
}

Result<Rows> ConnQuerier::QueryContext(const Context& ctx, std::string_view sql, Args args) {
  if (lease_.pool()->closed()) return Pool::ClosedError();
  Result<std::unique_ptr<Cursor>> cursor = lease_.conn().Query(ctx, sql, args.span());
  if (!cursor.ok()) return cursor.error();
  // Without a lease of its own, the Rows must not outlive this querier's lease.
  return Rows(std::nullopt, std::move(cursor).value());
}

Row ConnQuerier::QueryRowContext(const Context& ctx, std::string_view sql, Args args) {
  if (lease_.pool()->closed()) return Row(Pool::ClosedError());
  Result<std::unique_ptr<Cursor>> cursor = lease_.conn().Query(ctx, sql, args.span());
  if (!cursor.ok()) return Row(cursor.error());
  return firstRow(*cursor.value());
}

}  // namespace ravlin::store
