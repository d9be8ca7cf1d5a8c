#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/querier.h"
#include "store/records.h"

namespace ravlin::store {

// Sets wf's tenant_id and times, then inserts it through `q` (the caller's
// transaction). "create workflow: ..." on failure.
base::Error createWorkflow(const base::Context& ctx, Querier& q, std::string_view driver,
                           Workflow& wf, std::string_view tenantID);

// A statement with its arguments, ready to run. The arguments borrow the
// texts the statement was built from.
struct Statement {
  std::string sql;
  std::vector<Arg> args;
};

// The listing statement of ListWorkflows, rebound for `driver`: the tenant,
// the status when not empty, then limit and offset.
Statement listWorkflowsStatement(std::string_view driver, std::string_view tenantID,
                                 std::string_view status, int64_t limit, int64_t offset);

}  // namespace ravlin::store
