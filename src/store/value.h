#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ravlin::store {

// A statement argument: a text or a signed 64-bit integer, bound in order to
// the statement's placeholders. Texts are borrowed for the length of the call.
using Arg = std::variant<std::string_view, int64_t>;

// A borrowed list of arguments, written in place as {a, b, c} or taken from a
// vector built at run time. Valid for the full expression that makes it.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> list) : args_(list.begin(), list.size()) {}
  Args(const std::vector<Arg>& args) : args_(args) {}  // NOLINT: implicit by design
  std::span<const Arg> span() const { return args_; }

 private:
  std::span<const Arg> args_;
};

// One column value as a driver delivered it: NULL, an integer or a text
// (PostgreSQL delivers every value as text; SQLite keeps the stored type).
using Value = std::variant<std::monostate, int64_t, std::string>;

// The columns of one result row, copied out of the driver so that the row
// outlives the statement that produced it.
class RowValues {
 public:
  RowValues() = default;
  explicit RowValues(std::vector<Value> values) : values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  bool IsNull(size_t i) const;
  // A plain column: NULL is an error, an integer is printed in decimal.
  base::Result<std::string> Text(size_t i) const;
  // A plain column: NULL is an error, a text must be a whole decimal integer.
  base::Result<int64_t> Int64(size_t i) const;
  // Nullable columns: none for NULL.
  base::Result<std::optional<std::string>> NullText(size_t i) const;
  base::Result<std::optional<int64_t>> NullInt64(size_t i) const;

  std::vector<Value>& values() { return values_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::vector<Value> values_;
};

}  // namespace ravlin::store
