#pragma once

#include <string_view>

#include "base/result.h"

namespace ravlin::json {

// Checks the first JSON value of `body` by the rules of DecodeFirst without
// building it, and returns its exact text (a view into `body`). For the
// rewriters, which need only the extent of a valid value.
base::Result<std::string_view> ScanFirst(std::string_view body);

// The four white-space bytes of JSON.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace ravlin::json
