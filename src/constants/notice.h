#pragma once

#include <cstddef>
#include <string_view>

namespace ravlin::constants {

// The payload of a notification that wakes one tenant's polls on other
// servers: this prefix and the tenant. A tenant longer than
// kMaxNoticeTenant bytes wakes every tenant instead (kNoticeAll), since
// PostgreSQL refuses payloads of 8000 bytes or more.
inline constexpr std::string_view kNoticeTenantPrefix = "t:";
inline constexpr std::string_view kNoticeAll = "*";
inline constexpr size_t kMaxNoticeTenant = 7000;

}  // namespace ravlin::constants
