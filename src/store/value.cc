/*
 * Reads a result row's columns as text or as integers, whichever of the two the driver delivered.
 * The nullable readers do the work: they check the index, convert between the types and give none
 * for NULL. Text and Int64 call them and turn that none into an error, so both kinds share the
 * same conversions.
 */
#include "store/value.h"

#include <charconv>

namespace ravlin::store {

using base::Error;
using base::Result;

namespace {

Error outOfRange(size_t i, size_t n) {
  return Error("column index " + std::to_string(i) + " out of range; row has " + std::to_string(n) +
               " columns");
}

Result<int64_t> parseInt64(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc::result_out_of_range) {
    return Error("converting \"" + text + "\" to int64: value out of range");
  }
  // from_chars stops at the first character it cannot use, so "12x" yields 12 with ptr short of
  // end and is refused here. It takes a minus sign but neither a plus nor a leading space: "-7"
  // gives -7, "+7" fails.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return Error("converting \"" + text + "\" to int64: invalid syntax");
  }
  return v;
}

}  // namespace

// An index past the end counts as NULL here, whereas the readers below report it as out of range.
bool RowValues::IsNull(size_t i) const {
  return i >= values_.size() || std::holds_alternative<std::monostate>(values_[i]);
}

Result<std::string> RowValues::Text(size_t i) const {
  Result<std::optional<std::string>> v = NullText(i);
  if (!v.ok()) return v.error();
  if (!v.value()) return Error("converting NULL to string is unsupported");
  return std::move(*std::move(v).value());
}

Result<int64_t> RowValues::Int64(size_t i) const {
  Result<std::optional<int64_t>> v = NullInt64(i);
  if (!v.ok()) return v.error();
  if (!v.value()) return Error("converting NULL to int64 is unsupported");
  return *v.value();
}

Result<std::optional<std::string>> RowValues::NullText(size_t i) const {
  if (i >= values_.size()) return outOfRange(i, values_.size());
  const Value& v = values_[i];
  if (const auto* s = std::get_if<std::string>(&v)) return std::optional<std::string>(*s);
  if (const auto* n = std::get_if<int64_t>(&v)) {
    return std::optional<std::string>(std::to_string(*n));
  }
  return std::optional<std::string>();
}

Result<std::optional<int64_t>> RowValues::NullInt64(size_t i) const {
  if (i >= values_.size()) return outOfRange(i, values_.size());
  const Value& v = values_[i];
  if (const auto* n = std::get_if<int64_t>(&v)) return std::optional<int64_t>(*n);
  if (const auto* s = std::get_if<std::string>(&v)) {
    Result<int64_t> parsed = parseInt64(*s);
    if (!parsed.ok()) return parsed.error();
    return std::optional<int64_t>(parsed.value());
  }
  return std::optional<int64_t>();
}

}  // namespace ravlin::store
