#include "store/workflows.h"

#include "store/clock.h"
#include "store/dsn.h"
#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "store/tx.h"

namespace ravlin::store {

namespace {

constexpr std::string_view kInsertWorkflow =
    "INSERT INTO workflows (id, name, tenant_id, status, input, timeout_sec, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectWorkflowByID =
    "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
    "updated_at FROM workflows WHERE id = ? AND tenant_id = ?";
constexpr std::string_view kSelectWorkflowsByTenant =
    "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
    "updated_at FROM workflows WHERE tenant_id = ?";
constexpr std::string_view kSelectWorkflowsByStatus =
    "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
    "updated_at FROM workflows WHERE status = ?";
constexpr std::string_view kUpdateStatus =
    "UPDATE workflows SET status = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateStatusAndOutput =
    "UPDATE workflows SET status = ?, output = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateStatusIf =
    "UPDATE workflows SET status = ?, updated_at = ? WHERE id = ? AND status = ?";
constexpr std::string_view kUpdateStatusAndOutputIf =
    "UPDATE workflows SET status = ?, output = ?, updated_at = ? WHERE id = ? AND status = ?";
constexpr std::string_view kCancel =
    "UPDATE workflows SET status = ?, error = ?, updated_at = ? WHERE id = ? AND tenant_id = ? "
    "AND status IN (?, ?)";

}  // namespace

Error createWorkflow(const Context& ctx, Querier& q, std::string_view driver, Workflow& wf,
                     std::string_view tenantID) {
  wf.tenant_id = std::string(tenantID);
  wf.created_at = nowUnix();
  wf.updated_at = wf.created_at;
  Result<int64_t> r = q.ExecContext(ctx, rebindFor(driver, kInsertWorkflow),
                                    {wf.id, wf.name, wf.tenant_id, wf.status, wf.input,
                                     wf.timeout_sec, wf.created_at, wf.updated_at});
  if (!r.ok()) return Error::Wrap("create workflow", r.error());
  return Error();
}

Statement listWorkflowsStatement(std::string_view driver, std::string_view tenantID,
                                 std::string_view status, int64_t limit, int64_t offset) {
  std::string sql(kSelectWorkflowsByTenant);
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

Error Store::CreateWorkflowTx(const Context& ctx, Tx& tx, Workflow& wf, std::string_view tenantID) {
  return createWorkflow(ctx, tx, impl_->driver, wf, tenantID);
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

Error Store::UpdateWorkflowStatus(const Context& ctx, std::string_view id,
                                  std::string_view status) {
  Result<int64_t> r =
      impl_->db.ExecContext(ctx, impl_->rebind(kUpdateStatus), {status, nowUnix(), id});
  if (!r.ok()) return Error::Wrap("update workflow status", r.error());
  return Error();
}

Error Store::UpdateWorkflowStatusAndOutput(const Context& ctx, std::string_view id,
                                           std::string_view status, std::string_view output) {
  Result<int64_t> r = impl_->db.ExecContext(ctx, impl_->rebind(kUpdateStatusAndOutput),
                                            {status, output, nowUnix(), id});
  if (!r.ok()) return Error::Wrap("update workflow status and output", r.error());
  return Error();
}

Result<bool> Store::UpdateWorkflowStatusIf(const Context& ctx, std::string_view id,
                                           std::string_view from, std::string_view to) {
  Result<int64_t> r =
      impl_->db.ExecContext(ctx, impl_->rebind(kUpdateStatusIf), {to, nowUnix(), id, from});
  if (!r.ok()) return Error::Wrap("update workflow status", r.error());
  return r.value() == 1;
}

Result<bool> Store::UpdateWorkflowStatusAndOutputIf(const Context& ctx, std::string_view id,
                                                    std::string_view from, std::string_view to,
                                                    std::string_view output) {
  Result<int64_t> r = impl_->db.ExecContext(ctx, impl_->rebind(kUpdateStatusAndOutputIf),
                                            {to, output, nowUnix(), id, from});
  if (!r.ok()) return Error::Wrap("update workflow status and output", r.error());
  return r.value() == 1;
}

Error Store::CancelWorkflow(const Context& ctx, std::string_view id, std::string_view tenantID) {
  Result<int64_t> r =
      impl_->db.ExecContext(ctx, impl_->rebind(kCancel),
                            {"failed", "cancelled", nowUnix(), id, tenantID, "pending", "running"});
  if (!r.ok()) return Error::Wrap("cancel workflow", r.error());
  if (r.value() == 0) return Error("workflow not found or not cancellable");
  return Error();
}

}  // namespace ravlin::store
