#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ravlin::store {

// The number a migration file name starts with, read as scanf's "%d" reads:
// leading blanks skipped, an optional sign, then one or more digits up to the
// first non-digit. None when there is no number or it overflows int64.
std::optional<int64_t> migrationNumber(std::string_view name);

}  // namespace ravlin::store
