/*
 * Reads tasks for one tenant, either one by its id or all those of a workflow. Both queries run on
 * the read connections with their placeholders rebound for the driver, and a scan helper turns the
 * rows into tasks. Failures come back wrapped with the operation's name.
 */
#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

// The columns stand in the order scanTask reads them. The lease columns are left out here; the
// listing below, read by scanLeasedTasks, has them at its end.
constexpr std::string_view kSelectTaskByID =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at FROM tasks WHERE id = ? AND "
    "tenant_id = ?";
// The tenant test keeps another tenant's workflow id from reading anything.
constexpr std::string_view kSelectTasksOfWorkflow =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at, lease_sec, lease_expires_at FROM "
    "tasks WHERE workflow_id = ? AND tenant_id = ? ORDER BY position, created_at, id";

}  // namespace

Result<std::optional<Task>> Store::GetTaskByID(const Context& ctx, std::string_view id,
                                               std::string_view tenantID) {
  Result<Task> t =
      scanTask(impl_->readDb.QueryRowContext(ctx, impl_->rebind(kSelectTaskByID), {id, tenantID}));
  if (t.ok()) return std::optional<Task>(std::move(t).value());
  // No row is an answer, not a failure: an unknown id and another tenant's id both give an empty
  // optional.
  if (t.error().Is(base::ErrorKind::kNoRows)) return std::optional<Task>();
  return Error::Wrap("get task", t.error());
}

Result<std::vector<Task>> Store::ListTasksOfWorkflow(const Context& ctx,
                                                     std::string_view workflowID,
                                                     std::string_view tenantID) {
  Result<Rows> rows = impl_->readDb.QueryContext(ctx, impl_->rebind(kSelectTasksOfWorkflow),
                                                 {workflowID, tenantID});
  if (!rows.ok()) return Error::Wrap("list tasks", rows.error());
  Result<std::vector<Task>> tasks = scanLeasedTasks(rows.value());
  if (!tasks.ok()) return Error::Wrap("list tasks", tasks.error());
  return tasks;
}

}  // namespace ravlin::store
