#include "store/tasks.h"

#include "store/clock.h"
#include "store/dsn.h"
#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "store/tx.h"

namespace ravlin::store {

namespace {

constexpr std::string_view kInsertTask =
    "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, "
    "depends_on, scheduled_at, created_at, updated_at)\n\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?)";
constexpr std::string_view kSelectTaskByID =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at FROM tasks WHERE id = ? AND "
    "tenant_id = ?";
constexpr std::string_view kSelectTasksByWorkflow =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at FROM tasks WHERE workflow_id = ?";
constexpr std::string_view kUpdateTask =
    "UPDATE tasks SET status = ?, output = ?, error = ?, scheduled_at = ?, updated_at = ? WHERE "
    "id = ?";
constexpr std::string_view kUpdateTaskIfRunning =
    "UPDATE tasks SET status = ?, output = ?, error = ?, scheduled_at = ?, updated_at = ? WHERE "
    "id = ? AND status = 'running'";

// The completion report as one statement: the tenant, status and write tests
// and the row the handler logs, in one round trip.
constexpr std::string_view kCompleteRunningTask =
    "UPDATE tasks SET status = 'completed', output = ?, error = '', updated_at = ? WHERE id = ? "
    "AND tenant_id = ? AND status = 'running' RETURNING id, workflow_id, tenant_id, name, status, "
    "attempt, max_attempts, input, output, error, depends_on, scheduled_at, created_at, "
    "updated_at";

}  // namespace

Error createTask(const Context& ctx, Querier& q, std::string_view driver, Task& task,
                 std::string_view tenantID) {
  task.tenant_id = std::string(tenantID);
  task.created_at = nowUnix();
  task.updated_at = task.created_at;
  Result<int64_t> r =
      q.ExecContext(ctx, rebindFor(driver, kInsertTask),
                    {task.id, task.workflow_id, task.tenant_id, task.name, task.status,
                     task.attempt, task.max_attempts, task.input, task.depends_on,
                     task.scheduled_at, task.created_at, task.updated_at});
  if (!r.ok()) return Error::Wrap("create task", r.error());
  return Error();
}

Error Store::CreateTaskTx(const Context& ctx, Tx& tx, Task& task, std::string_view tenantID) {
  return createTask(ctx, tx, impl_->driver, task, tenantID);
}

Result<std::optional<Task>> Store::GetTaskByID(const Context& ctx, std::string_view id,
                                               std::string_view tenantID) {
  Result<Task> t =
      scanTask(impl_->readDb.QueryRowContext(ctx, impl_->rebind(kSelectTaskByID), {id, tenantID}));
  if (t.ok()) return std::optional<Task>(std::move(t).value());
  if (t.error().Is(base::ErrorKind::kNoRows)) return std::optional<Task>();
  return Error::Wrap("get task", t.error());
}

Result<std::vector<Task>> Store::GetTasksByWorkflowID(const Context& ctx,
                                                      std::string_view workflowID) {
  Result<Rows> rows =
      impl_->readDb.QueryContext(ctx, impl_->rebind(kSelectTasksByWorkflow), {workflowID});
  if (!rows.ok()) return Error::Wrap("get tasks by workflow", rows.error());
  return scanTasks(rows.value());
}

Error Store::UpdateTask(const Context& ctx, std::string_view id, std::string_view status,
                        std::string_view output, std::string_view taskErr, int64_t scheduledAt) {
  Result<int64_t> r = impl_->db.ExecContext(ctx, impl_->rebind(kUpdateTask),
                                            {status, output, taskErr, scheduledAt, nowUnix(), id});
  if (!r.ok()) return Error::Wrap("update task", r.error());
  return Error();
}

Result<bool> Store::UpdateTaskIfRunning(const Context& ctx, std::string_view id,
                                        std::string_view status, std::string_view output,
                                        std::string_view taskErr, int64_t scheduledAt) {
  Result<int64_t> r = impl_->db.ExecContext(ctx, impl_->rebind(kUpdateTaskIfRunning),
                                            {status, output, taskErr, scheduledAt, nowUnix(), id});
  if (!r.ok()) return Error::Wrap("update task", r.error());
  return r.value() == 1;
}

Result<std::optional<Task>> Store::CompleteRunningTask(const Context& ctx, std::string_view id,
                                                       std::string_view tenantID,
                                                       std::string_view output) {
  Result<Task> t = scanTask(impl_->db.QueryRowContext(ctx, impl_->rebind(kCompleteRunningTask),
                                                      {output, nowUnix(), id, tenantID}));
  if (t.ok()) return std::optional<Task>(std::move(t).value());
  if (t.error().Is(base::ErrorKind::kNoRows)) return std::optional<Task>();
  return Error::Wrap("update task", t.error());
}

}  // namespace ravlin::store
