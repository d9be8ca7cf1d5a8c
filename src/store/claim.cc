#include "store/claim.h"

#include <string>

#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

// A dependency is named when ",<name>," occurs in ",<depends_on>,": an exact,
// case-sensitive test with no wildcard characters, the same on both databases.
// The task itself is among its siblings, so a task naming itself never runs.

// One statement: the inner select locks the earliest ready row and passes over
// rows other claimers hold, so concurrent claimers never wait for each other
// and never get the same task. It filters and orders on the columns of
// idx_tasks_tenant_status.
constexpr std::string_view kClaimPG =
    "UPDATE tasks\n\t\t SET status = 'running', attempt = attempt + 1, updated_at = $1\n\t\t "
    "WHERE id = (\n\t\t     SELECT t.id FROM tasks t\n\t\t     WHERE t.status = 'pending' AND "
    "t.tenant_id = $2 AND t.scheduled_at <= $3\n\t\t\t AND (t.depends_on = '' OR NOT EXISTS "
    "(\n\t\t\t\t SELECT 1 FROM tasks t2 \n\t\t\t\t WHERE t2.workflow_id = t.workflow_id "
    "\n\t\t\t\t AND t2.status != 'completed' \n\t\t\t\t AND strpos(',' || t.depends_on || ',', "
    "',' || t2.name || ',') > 0\n\t\t\t ))\n\t\t     ORDER BY t.scheduled_at ASC\n\t\t     LIMIT "
    "1\n\t\t     FOR UPDATE SKIP LOCKED\n\t\t )\n\t\t RETURNING id, workflow_id, tenant_id, name, "
    "status, attempt, max_attempts, input, output, error, depends_on, scheduled_at, created_at, "
    "updated_at";

constexpr std::string_view kSelectReadySQLite =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at FROM tasks t \n\t\t WHERE t.status = "
    "'pending' AND t.tenant_id = ? AND t.scheduled_at <= ?\n\t\t AND (t.depends_on = '' OR NOT "
    "EXISTS (\n\t\t\t SELECT 1 FROM tasks t2 \n\t\t\t WHERE t2.workflow_id = t.workflow_id "
    "\n\t\t\t AND t2.status != 'completed' \n\t\t\t AND instr(',' || t.depends_on || ',', ',' || "
    "t2.name || ',') > 0\n\t\t ))\n\t\t ORDER BY t.scheduled_at ASC LIMIT 1";

// The status test lets only one of two claimers that selected the same task
// hand it out, also when another process shares the database file.
constexpr std::string_view kClaimSQLite =
    "UPDATE tasks SET status = 'running', attempt = ?, updated_at = ? WHERE id = ? AND status = "
    "'pending'";

// The claim and the workflow's start as one statement: both take effect, or
// neither does.
const std::string kClaimAndStartPG =
    "WITH claimed AS (" + std::string(kClaimPG) +
    "), started AS (UPDATE workflows SET status = 'running', updated_at = $1 WHERE id IN "
    "(SELECT workflow_id FROM claimed) AND status = 'pending') SELECT id, workflow_id, tenant_id, "
    "name, status, attempt, max_attempts, input, output, error, depends_on, scheduled_at, "
    "created_at, updated_at FROM claimed";

constexpr std::string_view kStartWorkflowSQLite =
    "UPDATE workflows SET status = 'running', updated_at = ? WHERE id = ? AND status = 'pending'";

Result<std::optional<Task>> claimPG(Querier& db, const Context& ctx, std::string_view statement,
                                    std::string_view tenantID, int64_t now) {
  Result<Task> t = scanTask(db.QueryRowContext(ctx, statement, {now, tenantID, now}));
  if (t.ok()) return std::optional<Task>(std::move(t).value());
  if (t.error().Is(base::ErrorKind::kNoRows)) return std::optional<Task>();
  return Error::Wrap("claim pending task", t.error());
}

// The select, then the conditional update; with `startWorkflow`, the update
// and the workflow's start in one transaction.
Result<std::optional<Task>> claimSQLite(Pool& pool, const Context& ctx, std::string_view tenantID,
                                        int64_t now, bool startWorkflow) {
  // Every statement runs on one lease, so no other caller's statement comes
  // between them on the pool's single connection.
  Result<Lease> lease = pool.Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("select pending task", lease.error());
  ConnQuerier q(std::move(lease).value());
  // The select stays outside any transaction: most polls find nothing and
  // should cost one read.
  Result<Task> t = scanTask(q.QueryRowContext(ctx, kSelectReadySQLite, {tenantID, now}));
  if (!t.ok()) {
    if (t.error().Is(base::ErrorKind::kNoRows)) return std::optional<Task>();
    return Error::Wrap("select pending task", t.error());
  }
  Task task = std::move(t).value();
  task.attempt += 1;
  task.status = "running";

  if (startWorkflow) {
    Result<int64_t> begun = q.ExecContext(ctx, "BEGIN IMMEDIATE", {});
    if (!begun.ok()) return Error::Wrap("claim task", begun.error());
  }
  auto undo = [&q, startWorkflow] {
    if (startWorkflow) (void)q.ExecContext(Context::Background(), "ROLLBACK", {});
  };
  Result<int64_t> changed = q.ExecContext(ctx, kClaimSQLite, {task.attempt, now, task.id});
  if (!changed.ok() || changed.value() != 1) {
    undo();
    if (!changed.ok()) return Error::Wrap("claim task", changed.error());
    return std::optional<Task>();
  }
  if (startWorkflow) {
    Result<int64_t> started =
        q.ExecContext(ctx, kStartWorkflowSQLite, {now, std::string_view(task.workflow_id)});
    // The commit runs whatever the context says: both writes are in, and a
    // claim that is not handed out is no worse than one whose reply was lost.
    if (started.ok()) started = q.ExecContext(Context::Background(), "COMMIT", {});
    if (!started.ok()) {
      undo();
      return Error::Wrap("claim task", started.error());
    }
  }
  task.updated_at = now;
  return std::optional<Task>(std::move(task));
}

}  // namespace

std::string_view claimStatementPG() {
  return kClaimPG;
}
std::string_view selectReadyStatementSQLite() {
  return kSelectReadySQLite;
}

Result<std::optional<Task>> Store::ClaimPendingTask(const Context& ctx, std::string_view tenantID,
                                                    int64_t now) {
  if (impl_->driver == "postgres") return claimPG(impl_->db, ctx, kClaimPG, tenantID, now);
  return claimSQLite(*impl_->pool, ctx, tenantID, now, false);
}

Result<std::optional<Task>> Store::ClaimTaskAndStartWorkflow(const Context& ctx,
                                                             std::string_view tenantID,
                                                             int64_t now) {
  if (impl_->driver == "postgres") return claimPG(impl_->db, ctx, kClaimAndStartPG, tenantID, now);
  return claimSQLite(*impl_->pool, ctx, tenantID, now, true);
}

}  // namespace ravlin::store
