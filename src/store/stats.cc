#include <string>

#include "store/querier.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {

// One pass over the table answers both questions; the ready test is the
// claim's, so "ready" means what a poll would be handed. A task is ready
// from the latest of its creation, its scheduled time (0 means at once) and
// the completion of its last dependency.
std::string taskStats(bool pg) {
  const std::string since = pg ? "GREATEST(created_at, scheduled_at, ready_at)"
                               : "MAX(created_at, scheduled_at, ready_at)";
  return "SELECT status, COUNT(*), MIN(CASE WHEN status = 'pending' AND unmet_deps = 0 AND "
         "scheduled_at <= ? THEN " +
         since + " END) FROM tasks GROUP BY status";
}

}  // namespace

Result<Store::TaskStats> Store::GetTaskStats(const Context& ctx, int64_t now) {
  Result<Rows> rows =
      impl_->readDb.QueryContext(ctx, impl_->rebind(taskStats(impl_->driver == "postgres")), {now});
  if (!rows.ok()) return Error::Wrap("get task stats", rows.error());
  TaskStats out;
  while (rows->Next()) {
    const RowValues& row = rows->row();
    Result<std::string> status = row.Text(0);
    if (!status.ok()) return Error::Wrap("get task stats", status.error());
    Result<int64_t> n = row.Int64(1);
    if (!n.ok()) return Error::Wrap("get task stats", n.error());
    Result<std::optional<int64_t>> oldest = row.NullInt64(2);
    if (!oldest.ok()) return Error::Wrap("get task stats", oldest.error());
    out.byStatus.emplace_back(std::move(status).value(), *n);
    if (*oldest && (!out.oldestReadySince || **oldest < *out.oldestReadySince)) {
      out.oldestReadySince = *oldest;
    }
  }
  if (Error err = rows->Err()) return Error::Wrap("get task stats", err);
  return out;
}

}  // namespace ravlin::store
