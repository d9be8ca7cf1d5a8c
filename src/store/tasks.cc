#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

constexpr std::string_view kSelectTaskByID =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at FROM tasks WHERE id = ? AND "
    "tenant_id = ?";

}  // namespace

Result<std::optional<Task>> Store::GetTaskByID(const Context& ctx, std::string_view id,
                                               std::string_view tenantID) {
  Result<Task> t =
      scanTask(impl_->readDb.QueryRowContext(ctx, impl_->rebind(kSelectTaskByID), {id, tenantID}));
  if (t.ok()) return std::optional<Task>(std::move(t).value());
  if (t.error().Is(base::ErrorKind::kNoRows)) return std::optional<Task>();
  return Error::Wrap("get task", t.error());
}

}  // namespace ravlin::store
