/*
 * Counts the tasks of workflows by outcome and moves running workflows to a new status in batches.
 * SettleRunningWorkflows answers with one bool per settlement, in batch order, telling whether
 * that workflow was changed. For PostgreSQL it sends the batch as one statement and matches the
 * returned ids back to it; for other drivers it runs one update per settlement inside a
 * transaction.
 */
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/array_text.h"
#include "store/clock.h"
#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "store/tx.h"

namespace ravlin::store {

namespace {

// The status test guards against settling twice: a workflow that has left 'running' matches no row
// and stays as it is.
constexpr std::string_view kSettle =
    "UPDATE workflows SET status = ?, updated_at = ? WHERE id = ? AND status = 'running'";
constexpr std::string_view kSettleWithOutput =
    "UPDATE workflows SET status = ?, output = ?, updated_at = ? WHERE id = ? AND status = "
    "'running'";

// PostgreSQL: the whole batch as one statement, its rows passed as three
// text arrays, so a pass costs one round trip per batch instead of one per
// workflow. A NULL output keeps the stored one. The status is tested in a
// form no index serves, so that statistics that undercount running
// workflows never make the planner read them all through the status index.
constexpr std::string_view kSettleBatchPG =
    "UPDATE workflows AS w SET status = v.status, output = COALESCE(v.output, w.output), "
    "updated_at = $1 FROM unnest($2::text[], $3::text[], $4::text[]) AS v(id, status, output) "
    "WHERE w.id = v.id AND (w.status = 'running') IS TRUE RETURNING w.id";

Result<std::vector<bool>> settlePG(Querier& db, const Context& ctx,
                                   const std::vector<Store::Settlement>& batch) {
  // The three arrays are paired by position in unnest, so each settlement must add exactly one
  // element to each, a missing output included.
  PGTextArray idList, statusList, outputList;
  for (const Store::Settlement& s : batch) {
    idList.Add(s.id);
    statusList.Add(s.status);
    outputList.Add(s.output);
  }
  const std::string ids = idList.Take(), statuses = statusList.Take(), outputs = outputList.Take();
  Result<Rows> rows = db.QueryContext(ctx, kSettleBatchPG, {nowUnix(), ids, statuses, outputs});
  if (!rows.ok()) return Error::Wrap("settle workflows", rows.error());
  // RETURNING promises no order and omits unchanged workflows, so the ids are gathered in a set
  // first.
  std::unordered_set<std::string> settled;
  while (rows->Next()) {
    Result<std::string> id = rows->row().Text(0);
    if (!id.ok()) return Error::Wrap("settle workflows", id.error());
    settled.insert(std::move(id).value());
  }
  // Without this check, ids lost to a failed fetch would be reported as unchanged.
  if (Error err = rows->Err()) return Error::Wrap("settle workflows", err);
  std::vector<bool> changed;
  changed.reserve(batch.size());
  // For a batch a, b, c with c and a returned, the answer is true, false, true.
  for (const Store::Settlement& s : batch)
    changed.push_back(settled.count(s.id) > 0);
  return changed;
}

}  // namespace

// GROUP BY yields no row for a workflow without tasks, so such an id is absent from the map
// instead of present with zeros.
Result<std::unordered_map<std::string, Store::WorkflowProgress>> Store::GetWorkflowProgress(
    const Context& ctx, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, WorkflowProgress> out;
  if (ids.empty()) return out;
  Result<Rows> rows = queryByList(
      ctx,
      "SELECT workflow_id, count(*), sum(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), "
      "sum(CASE WHEN status = 'failed' THEN 1 ELSE 0 END) FROM tasks WHERE workflow_id ",
      ids, " GROUP BY workflow_id");
  if (!rows.ok()) return Error::Wrap("get workflow progress", rows.error());
  while (rows->Next()) {
    const RowValues& row = rows->row();
    WorkflowProgress p;
    int64_t* counts[] = {&p.tasks, &p.completed, &p.failed};
    // Column 0 is the workflow id, so count i sits in column i + 1, and the pointers must follow
    // the SELECT's order.
    for (size_t i = 0; i < 3; ++i) {
      Result<int64_t> n = row.Int64(i + 1);
      if (!n.ok()) return Error::Wrap("get workflow progress", n.error());
      *counts[i] = *n;
    }
    Result<std::string> id = row.Text(0);
    if (!id.ok()) return Error::Wrap("get workflow progress", id.error());
    out.emplace(std::move(id).value(), p);
  }
  if (Error err = rows->Err()) return Error::Wrap("get workflow progress", err);
  return out;
}

Result<std::vector<bool>> Store::SettleRunningWorkflows(const Context& ctx,
                                                        const std::vector<Settlement>& batch) {
  std::vector<bool> changed;
  if (batch.empty()) return changed;
  if (impl_->driver == "postgres") return settlePG(impl_->db, ctx, batch);
  Result<std::unique_ptr<Tx>> tx = Begin(ctx);
  if (!tx.ok()) return Error::Wrap("settle workflows", tx.error());
  const std::string settle = impl_->rebind(kSettle);
  const std::string settleWithOutput = impl_->rebind(kSettleWithOutput);
  // Taken once, so the whole batch shares one updated_at.
  const int64_t now = nowUnix();
  changed.reserve(batch.size());
  for (const Settlement& s : batch) {
    // Without an output the shorter statement runs and leaves the stored output untouched.
    Result<int64_t> r =
        s.output ? (*tx)->ExecContext(ctx, settleWithOutput, {s.status, *s.output, now, s.id})
                 : (*tx)->ExecContext(ctx, settle, {s.status, now, s.id});
    if (!r.ok()) {
      return Error::Wrap(s.output ? "update workflow status and output" : "update workflow status",
                         r.error());
    }
    // The count is 0 when the workflow was missing or no longer running.
    changed.push_back(r.value() == 1);
  }
  // The answers are returned only after the commit succeeds, since until then the updates they
  // describe are not final.
  if (Error err = (*tx)->Commit()) return Error::Wrap("settle workflows", err);
  return changed;
}

}  // namespace ravlin::store
