#pragma once

#include <vector>

#include "base/result.h"
#include "store/querier.h"
#include "store/records.h"

namespace ravlin::store {

// Row readers. Columns come in the fixed order every workflow and task
// statement selects them. A NULL in a nullable text column reads as the empty
// text and a NULL scheduled_at as 0; a NULL anywhere else, a value of the
// wrong type or a failed row source fails the read. Failures come back
// without a prefix: the calling operation adds its own.

// id, name, tenant_id, status, input, output, error, timeout_sec, created_at,
// updated_at.
base::Result<Workflow> scanWorkflow(const RowValues& row);
// The row's own failure (kNoRows included) comes back unchanged.
base::Result<Workflow> scanWorkflow(const Row& row);

// id, workflow_id, tenant_id, name, status, attempt, max_attempts, input,
// output, error, depends_on, scheduled_at, created_at, updated_at.
base::Result<Task> scanTask(const RowValues& row);
base::Result<Task> scanTask(const Row& row);

// Every row of the cursor, in order. A row that fails to read fails the list
// with "scan task: ..." ("scan workflow: ..."); a failure to fetch rows comes
// back unchanged.
base::Result<std::vector<Task>> scanTasks(Rows& rows);
// The task columns followed by lease_sec and lease_expires_at.
base::Result<Task> scanLeasedTask(const RowValues& row);
base::Result<std::vector<Task>> scanLeasedTasks(Rows& rows);
// The rows of a claim: the task columns, lease_sec and lease_expires_at when
// `leased`, then claims.
base::Result<std::vector<Task>> scanClaimedTasks(Rows& rows, bool leased);
base::Result<std::vector<Workflow>> scanWorkflows(Rows& rows);

}  // namespace ravlin::store
