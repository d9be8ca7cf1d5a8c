/*
 * Turns result rows into Workflow and Task records by column position. A row's width is checked
 * first, then a Reader copies columns into fields and keeps the first failure, which is looked at
 * once after the last column. The list functions drive a cursor through scanAll and give up at the
 * first row that fails. Wider task rows reuse the plain task reader and read their extra columns
 * from an offset.
 */
#include "store/scan.h"

#include <array>
#include <string_view>

namespace ravlin::store {

using base::Error;
using base::Result;

namespace {

// An Error that tests false means the width matches, which lets callers write `if (Error err =
// ...)`.
Error widthError(const RowValues& row, size_t want) {
  if (row.size() == want) return Error();
  return Error("expected " + std::to_string(want) + " columns, got " + std::to_string(row.size()));
}

// Reads a run of a row's columns by name, from column `first` on, keeping
// the first failure. Each failure names its column, as a reader of the log
// would want. The row's width is the caller's to check.
class Reader {
 public:
  Reader(const RowValues& row, const std::string_view* names, size_t first = 0)
      : row_(row), names_(names), first_(first) {}

  void text(size_t i, std::string& out) { take(i, row_.Text(first_ + i), out); }
  void int64(size_t i, int64_t& out) { take(i, row_.Int64(first_ + i), out); }
  // A failed read leaves v empty, so out becomes "" while err_ keeps the reason; err() must be
  // tested before the record is used.
  void nullText(size_t i, std::string& out) {
    std::optional<std::string> v;
    take(i, row_.NullText(first_ + i), v);
    out = v.value_or("");
  }
  void nullInt64(size_t i, int64_t& out) {
    std::optional<int64_t> v;
    take(i, row_.NullInt64(first_ + i), v);
    out = v.value_or(0);
  }
  const Error& err() const { return err_; }

 private:
  template <typename T>
  void take(size_t i, Result<T> r, T& out) {
    // The column was already read when the argument was built; after a failure only its result is
    // dropped, so the first error survives later ones.
    if (err_) return;
    if (!r.ok()) {
      // The index counts from the row's start but the name from the run's: with first_ 14 and i 1
      // this gives "column 15 (lease_expires_at)".
      err_ = Error::Wrap(
          "column " + std::to_string(first_ + i) + " (" + std::string(names_[i]) + ")", r.error());
      return;
    }
    out = std::move(r).value();
  }

  // Held by reference, so the row must outlive the Reader.
  const RowValues& row_;
  const std::string_view* names_;
  const size_t first_;
  Error err_;
};

// The order must match the indexes used in scanWorkflow. The size doubles as the required width,
// and the names serve only error messages.
constexpr std::array<std::string_view, 10> kWorkflowColumns = {
    "id",     "name",  "tenant_id",   "status",     "input",
    "output", "error", "timeout_sec", "created_at", "updated_at"};
// readTask relies on this order in the same way, and the size is also the offset at which lease
// columns begin.
constexpr std::array<std::string_view, 14> kTaskColumns = {
    "id",    "workflow_id", "tenant_id", "name",       "status",       "attempt",    "max_attempts",
    "input", "output",      "error",     "depends_on", "scheduled_at", "created_at", "updated_at"};
constexpr std::array<std::string_view, 2> kLeaseColumns = {"lease_sec", "lease_expires_at"};
constexpr std::array<std::string_view, 2> kClaimColumns = {"claims", "ready_at"};

template <typename T, typename Scan>
Result<std::vector<T>> scanAll(Rows& rows, Scan scan, std::string_view prefix) {
  std::vector<T> out;
  while (rows.Next()) {
    Result<T> r = scan(rows.row());
    if (!r.ok()) return Error::Wrap(prefix, r.error());
    out.push_back(std::move(r).value());
  }
  // Next also returns false on a fetch failure; without this check a list cut short would pass as
  // complete.
  if (Error err = rows.Err()) return err;
  return out;
}

}  // namespace

Result<Workflow> scanWorkflow(const RowValues& row) {
  if (Error err = widthError(row, kWorkflowColumns.size())) return err;
  Reader r(row, kWorkflowColumns.data());
  Workflow wf;
  r.text(0, wf.id);
  r.text(1, wf.name);
  r.text(2, wf.tenant_id);
  r.text(3, wf.status);
  r.nullText(4, wf.input);
  r.nullText(5, wf.output);
  r.nullText(6, wf.error);
  r.int64(7, wf.timeout_sec);
  r.int64(8, wf.created_at);
  r.int64(9, wf.updated_at);
  if (r.err()) return r.err();
  return wf;
}

Result<Workflow> scanWorkflow(const Row& row) {
  // Tested first, so that a failed query is reported as itself and not as a row of the wrong
  // width.
  if (row.err()) return row.err();
  return scanWorkflow(row.values());
}

namespace {

// The task columns at the start of `row`, whose width the caller checked.
Result<Task> readTask(const RowValues& row) {
  Reader r(row, kTaskColumns.data());
  Task t;
  r.text(0, t.id);
  r.text(1, t.workflow_id);
  r.text(2, t.tenant_id);
  r.text(3, t.name);
  r.text(4, t.status);
  r.int64(5, t.attempt);
  r.int64(6, t.max_attempts);
  r.nullText(7, t.input);
  r.nullText(8, t.output);
  r.nullText(9, t.error);
  r.nullText(10, t.depends_on);
  r.nullInt64(11, t.scheduled_at);
  r.int64(12, t.created_at);
  r.int64(13, t.updated_at);
  if (r.err()) return r.err();
  return t;
}

// lease_sec and lease_expires_at, from column `first` on.
Error readLease(const RowValues& row, size_t first, Task& t) {
  Reader r(row, kLeaseColumns.data(), first);
  r.nullInt64(0, t.lease_sec);
  r.nullInt64(1, t.lease_expires_at);
  return r.err();
}

}  // namespace

Result<Task> scanTask(const RowValues& row) {
  if (Error err = widthError(row, kTaskColumns.size())) return err;
  return readTask(row);
}

Result<Task> scanTask(const Row& row) {
  if (row.err()) return row.err();
  return scanTask(row.values());
}

Result<std::vector<Task>> scanTasks(Rows& rows) {
  return scanAll<Task>(
      rows, [](const RowValues& v) { return scanTask(v); }, "scan task");
}

Result<Task> scanLeasedTask(const RowValues& row) {
  // 14 task columns plus 2 lease columns make 16.
  if (Error err = widthError(row, kTaskColumns.size() + kLeaseColumns.size())) return err;
  Result<Task> t = readTask(row);
  if (!t.ok()) return t;
  if (Error err = readLease(row, kTaskColumns.size(), *t)) return err;
  return t;
}

Result<std::vector<Task>> scanLeasedTasks(Rows& rows) {
  return scanAll<Task>(
      rows, [](const RowValues& v) { return scanLeasedTask(v); }, "scan task");
}

Result<std::vector<Task>> scanClaimedTasks(Rows& rows, bool leased) {
  const size_t leaseWidth = leased ? kLeaseColumns.size() : 0;
  // 18 columns with the lease (14 + 2 + 2), 16 without it.
  const size_t width = kTaskColumns.size() + leaseWidth + kClaimColumns.size();
  return scanAll<Task>(
      rows,
      [leased, width](const RowValues& row) -> Result<Task> {
        if (Error err = widthError(row, width)) return err;
        Result<Task> t = readTask(row);
        if (!t.ok()) return t;
        if (leased) {
          if (Error err = readLease(row, kTaskColumns.size(), *t)) return err;
        }
        // The claim columns are the last two, so they start at index 16 of 18, or 14 of 16.
        Reader r(row, kClaimColumns.data(), width - kClaimColumns.size());
        r.int64(0, t->claims);
        r.int64(1, t->ready_at);
        if (r.err()) return r.err();
        return t;
      },
      "scan task");
}

Result<std::vector<Workflow>> scanWorkflows(Rows& rows) {
  return scanAll<Workflow>(
      rows, [](const RowValues& v) { return scanWorkflow(v); }, "scan workflow");
}

}  // namespace ravlin::store
