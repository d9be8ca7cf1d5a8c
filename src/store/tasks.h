#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/querier.h"
#include "store/records.h"

namespace ravlin::store {

// Sets task's tenant_id and times, then inserts it through `q` (the caller's
// transaction). "create task: ..." on failure.
base::Error createTask(const base::Context& ctx, Querier& q, std::string_view driver, Task& task,
                       std::string_view tenantID);

}  // namespace ravlin::store
