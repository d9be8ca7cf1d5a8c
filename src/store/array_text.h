#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ravlin::store {

// Lists passed to one statement as one parameter, so a set-based statement
// costs one round trip however many rows it touches.

// A PostgreSQL array literal of texts: every element quoted, with quotation
// marks and backslashes escaped, so every byte arrives unchanged; none is NULL.
class PGTextArray {
 public:
  void Add(std::optional<std::string_view> s);
  std::string Take();

 private:
  std::string out_ = "{";
};

// A PostgreSQL array literal of integers.
std::string pgIntArray(const std::vector<int64_t>& values);

// Appends the elements of a PostgreSQL text array as PostgreSQL writes it
// ("{a,\"b c\"}") to *out. Fails on text that is not such an array or holds a
// NULL element.
base::Error parsePGTextArray(std::string_view text, std::vector<std::string>* out);

// A JSON array of texts, for SQLite's json_each.
std::string jsonTextArray(const std::vector<std::string>& values);

}  // namespace ravlin::store
