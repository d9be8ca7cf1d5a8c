/*
 * Reads workflows by id, by tenant or by status, and cancels one. The reads go to the read
 * connections, the cancel to those that write. Statements are rebound for the driver before they
 * run, and a scan helper builds the workflows from the rows. The listing's text depends on its
 * filter, so it is put together along with its arguments; the others are fixed.
 */
#include "store/workflows.h"

#include "store/clock.h"
#include "store/dsn.h"
#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

constexpr std::string_view kSelectWorkflowByID =
    "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
    "updated_at FROM workflows WHERE id = ? AND tenant_id = ?";
constexpr std::string_view kSelectWorkflowsByTenant =
    "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
    "updated_at FROM workflows WHERE tenant_id = ?";
// There is no tenant test here, so the result can mix workflows of different tenants.
constexpr std::string_view kSelectWorkflowsByStatus =
    "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
    "updated_at FROM workflows WHERE status = ?";
constexpr std::string_view kCancel =
    "UPDATE workflows SET status = ?, error = ?, updated_at = ? WHERE id = ? AND tenant_id = ? "
    "AND status IN (?, ?)";

}  // namespace

Statement listWorkflowsStatement(std::string_view driver, std::string_view tenantID,
                                 std::string_view status, int64_t limit, int64_t offset) {
  std::string sql(kSelectWorkflowsByTenant);
  // Arguments are added in the order of their placeholders. Tenant "a", status "failed", limit 10
  // and offset 20 make four; with an empty status the filter is left out and three remain.
  std::vector<Arg> args{tenantID};
  if (!status.empty()) {
    sql += " AND status = ?";
    args.emplace_back(status);
  }
  sql += " ORDER BY created_at DESC LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  return Statement{rebindFor(driver, sql), std::move(args)};
}

Result<std::optional<Workflow>> Store::GetWorkflowByID(const Context& ctx, std::string_view id,
                                                       std::string_view tenantID) {
  Result<Workflow> wf = scanWorkflow(
      impl_->readDb.QueryRowContext(ctx, impl_->rebind(kSelectWorkflowByID), {id, tenantID}));
  if (wf.ok()) return std::optional<Workflow>(std::move(wf).value());
  if (wf.error().Is(base::ErrorKind::kNoRows)) return std::optional<Workflow>();
  return Error::Wrap("get workflow", wf.error());
}

Result<std::vector<Workflow>> Store::ListWorkflows(const Context& ctx, std::string_view tenantID,
                                                   std::string_view status, int64_t limit,
                                                   int64_t offset) {
  Statement st = listWorkflowsStatement(impl_->driver, tenantID, status, limit, offset);
  Result<Rows> rows = impl_->readDb.QueryContext(ctx, st.sql, st.args);
  if (!rows.ok()) return Error::Wrap("list workflows", rows.error());
  return scanWorkflows(rows.value());
}

Result<std::vector<Workflow>> Store::GetWorkflowsByStatus(const Context& ctx,
                                                          std::string_view status) {
  Result<Rows> rows =
      impl_->readDb.QueryContext(ctx, impl_->rebind(kSelectWorkflowsByStatus), {status});
  if (!rows.ok()) return Error::Wrap("get workflows by status", rows.error());
  return scanWorkflows(rows.value());
}

Error Store::CancelWorkflow(const Context& ctx, std::string_view id, std::string_view tenantID) {
  // A cancelled workflow is stored as "failed" with the error "cancelled". The last two arguments
  // are the statuses it may be cancelled from, tested in the same statement that changes it, so no
  // separate read can go stale in between.
  Result<int64_t> r =
      impl_->db.ExecContext(ctx, impl_->rebind(kCancel),
                            {"failed", "cancelled", nowUnix(), id, tenantID, "pending", "running"});
  if (!r.ok()) return Error::Wrap("cancel workflow", r.error());
  // An unknown id, another tenant's workflow and one neither pending nor running all end here.
  // Cancelling twice does too: the first call left the status "failed".
  if (r.value() == 0) return Error("workflow not found or not cancellable");
  return Error();
}

}  // namespace ravlin::store
