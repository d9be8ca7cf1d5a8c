#pragma once

#include <string_view>

namespace ravlin::constants {

// The status text of a workflow or task. A cancelled workflow is kFailed with
// the error "cancelled".
using Status = std::string_view;

inline constexpr Status kPending = "pending";
inline constexpr Status kRunning = "running";
inline constexpr Status kCompleted = "completed";
inline constexpr Status kFailed = "failed";

}  // namespace ravlin::constants
