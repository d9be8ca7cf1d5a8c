#include "json/rewrite.h"

#include "json/scan.h"

namespace ravlin::json {

namespace {

// The extent of the single JSON value that `text` must consist of, white
// space around it aside.
base::Result<std::string_view> singleValue(std::string_view text) {
  base::Result<std::string_view> value = ScanFirst(text);
  if (!value.ok()) return value.error();
  const size_t end = static_cast<size_t>(value->data() - text.data()) + value->size();
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return base::Error("invalid character after top-level value");
  }
  return value;
}

// Tracks whether a byte of valid JSON text lies inside a string.
class StringState {
 public:
  // Feeds byte `c` and tells whether it belongs to a string (quotes included).
  bool Step(char c) {
    if (!inString_) {
      inString_ = c == '"';
      return inString_;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
    return true;
  }

 private:
  bool inString_ = false;
  bool escaped_ = false;
};

void newline(std::string& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i)
    out.append(indent);
}

}  // namespace

base::Result<std::string> Compact(std::string_view raw) {
  base::Result<std::string_view> value = singleValue(raw);
  if (!value.ok()) return base::Error::Wrap("compact", value.error());
  const std::string_view v = *value;
  std::string out;
  out.reserve(v.size());
  StringState state;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool inString = state.Step(c);
    if (!inString && IsSpace(c)) continue;
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < v.size() && v[i + 1] == '\x80' &&
               (v[i + 2] == '\xA8' || v[i + 2] == '\xA9')) {
      out += v[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;  // continuation bytes: they cannot change the string state
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Indent(std::string_view body, std::string_view indent) {
  base::Result<std::string_view> value = singleValue(body);
  if (!value.ok()) return std::string();
  const std::string_view v = *value;
  std::string out;
  out.reserve(v.size() * 2);
  StringState state;
  int depth = 0;
  bool opened = false;  // a "{" or "[" was just written; its newline waits for the next token
  for (const char c : v) {
    const bool inString = state.Step(c);
    if (!inString && IsSpace(c)) continue;
    if (opened && !(!inString && (c == '}' || c == ']'))) {
      opened = false;
      newline(out, indent, ++depth);
    }
    if (inString) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        opened = true;
        break;
      case ',':
        out.push_back(c);
        newline(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;  // empty container: stays {} or []
        } else {
          newline(out, indent, --depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  const size_t end = static_cast<size_t>(v.data() - body.data()) + v.size();
  out.append(body.substr(end));
  return out;
}

}  // namespace ravlin::json
