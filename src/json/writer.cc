/*
 * Builds JSON text by appending to one string, comma by comma and escape by escape. Writer methods
 * that start a value or a key first call beforeValue, which relies on the single flag needComma_
 * in place of a stack of nesting levels. Opening a container or writing a key clears the flag;
 * finishing a value or closing a container sets it.
 */
#include "json/writer.h"

#include <charconv>

#include "json/utf8.h"

namespace ravlin::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that never need an escape and start no multi-byte sequence.
bool isPlain(unsigned char c) {
  // 0x7F counts as plain, because JSON demands escapes just for controls below 0x20.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run])))
      ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;

    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++i;
      continue;
    }
    // The break above guarantees i < s.size(), which DecodeRune requires. An invalid rune has size
    // 1, so the loop still moves on.
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      // Valid in JSON but line terminators in JavaScript source.
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, r.size);
    }
    i += r.size;
  }
  out.push_back('"');
}

// For [1,2], BeginArray clears the flag, 1 goes out bare and sets it, and 2 then gets its comma.
void Writer::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The closed object is itself a value of its parent, so the next sibling needs a comma, even
  // after an empty object that left the flag false.
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  needComma_ = false;  // the member's value follows without a comma
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold an int64
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

std::string Writer::Take() {
  std::string out = std::move(out_);
  // A moved-from string has unspecified content, so it is cleared explicitly; a flag left set
  // would start the next text with a comma.
  out_.clear();
  needComma_ = false;
  return out;
}

}  // namespace ravlin::json
