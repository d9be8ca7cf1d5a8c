#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "store/conn.h"
#include "store/pool.h"
#include "store/value.h"

namespace ravlin::store {

// A cursor over the rows of a query. Move-only. Holds its connection (through
// a pool lease, or borrowed from a transaction) until destroyed; destroying it
// finishes the statement and gives the connection back.
class Rows {
 public:
  Rows(std::optional<Lease> lease, std::unique_ptr<Cursor> cursor)
      : lease_(std::move(lease)), cursor_(std::move(cursor)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) = delete;
  ~Rows() { cursor_.reset(); }  // the statement ends before the lease

  // Moves to the next row; false after the last row or on a failure (see Err).
  bool Next() { return cursor_->Next(); }
  // The current row, valid until the next call to Next.
  const RowValues& row() const { return cursor_->row(); }
  // A failure met while fetching rows after the query started.
  base::Error Err() const { return cursor_->err(); }

 private:
  std::optional<Lease> lease_;
  std::unique_ptr<Cursor> cursor_;
};

// The result of a single-row query: the row's values, or the failure of the
// query, or a kNoRows error when it produced no row. It holds no connection.
class Row {
 public:
  explicit Row(RowValues values) : values_(std::move(values)) {}
  explicit Row(base::Error err) : err_(std::move(err)) {}

  const base::Error& err() const { return err_; }
  const RowValues& values() const { return values_; }

  // The error of a single-row query that found no row.
  static base::Error NoRows();

 private:
  RowValues values_;
  base::Error err_;
};

// What the pool and an open transaction have in common, so that one operation
// can run on either. Statements take `?` or `$n` placeholders in the dialect
// of the store (see Store::rebind) and their arguments in order.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs a statement that yields no rows; returns the number of rows changed.
  virtual base::Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                            Args args) = 0;
  // Runs a statement and returns a cursor over its rows.
  virtual base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view sql,
                                          Args args) = 0;
  // Runs a statement for its first row.
  virtual Row QueryRowContext(const base::Context& ctx, std::string_view sql, Args args) = 0;
};

// Runs each statement on a connection taken from the pool for that statement.
class PoolQuerier final : public Querier {
 public:
  explicit PoolQuerier(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  base::Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                    Args args) override;
  base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view sql,
                                  Args args) override;
  Row QueryRowContext(const base::Context& ctx, std::string_view sql, Args args) override;

 private:
  std::shared_ptr<Pool> pool_;
};

// Runs every statement on one leased connection, e.g. to keep two statements
// free of other callers' statements in between on a one-connection pool.
class ConnQuerier final : public Querier {
 public:
  explicit ConnQuerier(Lease lease) : lease_(std::move(lease)) {}

  base::Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                    Args args) override;
  base::Result<Rows> QueryContext(const base::Context& ctx, std::string_view sql,
                                  Args args) override;
  Row QueryRowContext(const base::Context& ctx, std::string_view sql, Args args) override;

  Conn& conn() const { return lease_.conn(); }

 private:
  Lease lease_;
};

// The first row of `cursor` as a Row (kNoRows when there is none).
Row firstRow(Cursor& cursor);

}  // namespace ravlin::store
