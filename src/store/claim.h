#pragma once

#include <string_view>

namespace ravlin::store {

// The statement that finds a ready task: the whole claim on PostgreSQL
// ("$1" = now, "$2" = tenant, "$3" = now), the select of the claim on SQLite
// ("?" = tenant, now). Exposed so tests can look at their query plans.
std::string_view claimStatementPG();
std::string_view selectReadyStatementSQLite();

}  // namespace ravlin::store
