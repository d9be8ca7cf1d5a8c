#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravlin::json {

// Appends `s` as a quoted JSON string with the escaping every reply uses:
// \" and \\; \b \f \n \r \t; other bytes below 0x20 as \u00XX (lowercase hex);
// "<", ">" and "&" as \u003c, \u003e and \u0026 so replies are safe to embed in
// HTML; U+2028 and U+2029 as \u2028 and \u2029; every byte that is not part of
// valid UTF-8 as \ufffd (one per byte). Everything else is copied as UTF-8.
void AppendString(std::string& out, std::string_view s);

// Builds one compact JSON text, inserting the commas itself. The caller keeps
// the calls balanced (every Begin has its End, every Key is followed by one
// value); the writer does not check. Not thread-safe.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool b);
  Writer& Null();
  // Inserts `json` unchanged as one value. REQUIRES: json is valid JSON text.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  // Hands the text over and leaves the writer empty, ready for a new value.
  std::string Take();

 private:
  // Writes the comma that separates this value from the previous sibling.
  void beforeValue();

  std::string out_;
  bool needComma_ = false;  // a sibling value precedes the next one at this level
};

}  // namespace ravlin::json
