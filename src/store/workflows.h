#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/querier.h"

namespace ravlin::store {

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
