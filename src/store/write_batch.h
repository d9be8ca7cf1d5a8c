#pragma once

#include <string_view>

namespace ravlin::store {

// Statements of the write path as `driver` runs them, exposed so tests can
// look at their query plans. The claim of ClaimReadyTasksTx takes now,
// tenant, now, limit (and on PostgreSQL the array of leases); the query of TenantsWithReadyTasks
// takes the list of tenants (a PostgreSQL array or a JSON array) and now.
std::string_view claimStatement(std::string_view driver);
// The completion of CompleteTasksTx on PostgreSQL: takes now, the ids,
// tenants, outputs and attempts (arrays), and the notification channel.
std::string_view completeStatementPG();
std::string_view readyTenantsStatement(std::string_view driver);
// The expiry pass's query: takes now and a limit.
std::string_view expiredLeasesStatement(std::string_view driver);
// The query of GetRunningWorkflowsPastTimeout: takes now.
std::string_view pastTimeoutStatement(std::string_view driver);

}  // namespace ravlin::store
