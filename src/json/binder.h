#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace ravlin::json {

// Binds the members of a decoded object to the fields of a request record.
//
// Each member goes to the field whose key equals its key, else to the first
// field whose key matches it regardless of case (ASCII letters, and the
// Kelvin sign and long s, which fold to "k" and "s"). Field keys must be
// ASCII. Members without a field are ignored. Members are bound in input
// order, so of two members for one field the later wins.
//
// Per field kind:
// - Text: strings only; null leaves the field unchanged.
// - Int, OptionalInt: numbers written without fraction or exponent that fit
//   in int64 ("-0" is 0). Null leaves an Int unchanged and clears an
//   OptionalInt.
// - TextList: an array of strings, which replaces the list; a null element
//   becomes "", a null list empties the field.
// - RawJSON: any value, stored as its exact text; null stores "null".
// - Custom: `fn` gets the member's value, whatever its type.
//
// Every field that keeps text refuses a NUL character in it (for RawJSON, in
// any string or key of the value): a database would cut the text there or
// refuse it, so it cannot be stored as sent.
//
// The output pointers must outlive the binder. On failure, fields bound
// before the offending member keep their new values.
class ObjectBinder {
 public:
  using CustomFn = std::function<base::Error(const Value&)>;

  ObjectBinder& Text(std::string_view key, std::string* out);
  ObjectBinder& Int(std::string_view key, int64_t* out);
  ObjectBinder& OptionalInt(std::string_view key, std::optional<int64_t>* out);
  ObjectBinder& RawJSON(std::string_view key, std::string* out);
  ObjectBinder& TextList(std::string_view key, std::vector<std::string>* out);
  ObjectBinder& Custom(std::string_view key, CustomFn fn);

  // Binds `v`'s members. A null `v` binds nothing and succeeds; any other
  // non-object fails, as does a member whose value does not fit its field.
  base::Error Bind(const Value& v) const;

 private:
  struct TextField {
    std::string* out;
  };
  struct IntField {
    int64_t* out;
  };
  struct OptionalIntField {
    std::optional<int64_t>* out;
  };
  struct RawField {
    std::string* out;
  };
  struct ListField {
    std::vector<std::string>* out;
  };
  using Target = std::variant<TextField, IntField, OptionalIntField, RawField, ListField, CustomFn>;

  struct Field {
    std::string key;
    std::string folded;  // key in its case-folded form
    Target target;
  };

  ObjectBinder& add(std::string_view key, Target target);
  const Field* find(std::string_view key) const;
  static base::Error bindField(const Field& f, const Value& v);

  std::vector<Field> fields_;
};

// Reads a JSON number as int64: no fraction, no exponent, within range.
base::Result<int64_t> ParseInt(const Value& v);

}  // namespace ravlin::json
