#include <cstdio>
#include <optional>

#include "json/scan.h"
#include "json/utf8.h"
#include "json/value.h"

namespace ravlin::json {

namespace {

using base::Error;

// 'x' for a printable byte, '\xNN' otherwise.
std::string quoteChar(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
  return buf;
}

Error invalidChar(char c, std::string_view context) {
  return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An iterative parser: open arrays and objects live in `stack_` on the heap,
// so the depth of the input never reaches the call stack (connection threads
// run on small stacks). With build_ off it only checks syntax.
class Parser {
 public:
  Parser(std::string_view in, bool build, Unicode mode = Unicode::kReplace)
      : in_(in), build_(build), strict_(mode == Unicode::kStrict) {}

  base::Result<Value> Parse();

 private:
  struct Frame {
    Value value;      // the container being filled (only its type when !build_)
    std::string key;  // objects: the key of the member whose value comes next
  };

  bool atEnd() const { return pos_ >= in_.size(); }
  void skipSpace() {
    while (!atEnd() && IsSpace(in_[pos_]))
      ++pos_;
  }
  Error unexpectedEnd() const { return Error("unexpected EOF"); }

  Error parseScalar(Value& v);
  Error parseString(std::string* out);
  Error parseEscape(std::string* out);
  std::optional<char32_t> readHex4(size_t at) const;
  Error parseNumber();
  Error parseLiteral(std::string_view word);
  // After "{" or ",": reads `"key" :` into the top frame.
  Error parseKey();
  // Pops the top frame and returns its finished container.
  Value closeTop();
  void attach(Value v);

  std::string_view in_;
  bool build_;
  bool strict_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
};

base::Result<Value> Parser::Parse() {
  skipSpace();
  if (atEnd()) return Error("EOF");
  Value current;
  for (;;) {
    // Read one value into `current`, or open a container and go round again.
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    const char c = in_[pos_];
    if (c == '{' || c == '[') {
      if (stack_.size() >= kMaxDepth) return Error("exceeded max depth");
      Frame f;
      f.value.type = c == '{' ? Type::kObject : Type::kArray;
      f.value.raw = in_.substr(pos_, 0);  // start; the length is set on close
      stack_.push_back(std::move(f));
      ++pos_;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (in_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
        current = closeTop();
      } else {
        if (c == '{') {
          if (Error err = parseKey()) return err;
        }
        continue;
      }
    } else {
      if (Error err = parseScalar(current)) return err;
      if (stack_.empty()) {
        // A top-level scalar has no closing bracket, so its end must be visible.
        if (!atEnd() && !IsSpace(in_[pos_])) {
          return invalidChar(in_[pos_], "after top-level value");
        }
        return current;
      }
    }

    // Hand `current` to its container; close every container that ends here.
    for (;;) {
      if (stack_.empty()) return current;
      attach(std::move(current));
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      const bool inObject = stack_.back().value.type == Type::kObject;
      const char next = in_[pos_];
      if (next == ',') {
        ++pos_;
        if (inObject) {
          if (Error err = parseKey()) return err;
        }
        break;
      }
      if (next == (inObject ? '}' : ']')) {
        ++pos_;
        current = closeTop();
        continue;
      }
      return invalidChar(next, inObject ? "after object key:value pair" : "after array element");
    }
  }
}

Value Parser::closeTop() {
  Value v = std::move(stack_.back().value);
  stack_.pop_back();
  const size_t start = static_cast<size_t>(v.raw.data() - in_.data());
  v.raw = in_.substr(start, pos_ - start);
  return v;
}

void Parser::attach(Value v) {
  if (!build_) return;
  Frame& top = stack_.back();
  if (top.value.type == Type::kObject) {
    top.value.members.emplace_back(std::move(top.key), std::move(v));
    top.key.clear();
  } else {
    top.value.items.push_back(std::move(v));
  }
}

Error Parser::parseKey() {
  skipSpace();
  if (atEnd()) return unexpectedEnd();
  if (in_[pos_] != '"') return invalidChar(in_[pos_], "looking for beginning of object key string");
  if (Error err = parseString(build_ ? &stack_.back().key : nullptr)) return err;
  skipSpace();
  if (atEnd()) return unexpectedEnd();
  if (in_[pos_] != ':') return invalidChar(in_[pos_], "after object key");
  ++pos_;
  return Error();
}

Error Parser::parseScalar(Value& v) {
  v = Value();
  const size_t start = pos_;
  const char c = in_[pos_];
  Error err;
  if (c == '"') {
    v.type = Type::kString;
    err = parseString(build_ ? &v.str : nullptr);
  } else if (c == '-' || isDigit(c)) {
    v.type = Type::kNumber;
    err = parseNumber();
  } else if (c == 't') {
    v.type = Type::kBool;
    v.boolean = true;
    err = parseLiteral("true");
  } else if (c == 'f') {
    v.type = Type::kBool;
    err = parseLiteral("false");
  } else if (c == 'n') {
    err = parseLiteral("null");
  } else {
    return invalidChar(c, "looking for beginning of value");
  }
  v.raw = in_.substr(start, pos_ - start);
  return err;
}

Error Parser::parseLiteral(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (atEnd()) return unexpectedEnd();
    if (in_[pos_] != word[k]) {
      return invalidChar(
          in_[pos_], "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
    }
  }
  return Error();
}

Error Parser::parseNumber() {
  if (in_[pos_] == '-') {
    ++pos_;
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(in_[pos_])) return invalidChar(in_[pos_], "in numeric literal");
  }
  // No leading zeros: a 0 ends the integer part.
  if (in_[pos_++] != '0') {
    while (!atEnd() && isDigit(in_[pos_]))
      ++pos_;
  }
  if (!atEnd() && in_[pos_] == '.') {
    ++pos_;
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(in_[pos_]))
      return invalidChar(in_[pos_], "after decimal point in numeric literal");
    while (!atEnd() && isDigit(in_[pos_]))
      ++pos_;
  }
  if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(in_[pos_])) return invalidChar(in_[pos_], "in exponent of numeric literal");
    while (!atEnd() && isDigit(in_[pos_]))
      ++pos_;
  }
  return Error();
}

std::optional<char32_t> Parser::readHex4(size_t at) const {
  if (at > in_.size() || in_.size() - at < 4) return std::nullopt;
  char32_t code = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hexDigit(in_[at + k]);
    if (d < 0) return std::nullopt;
    code = code << 4 | static_cast<char32_t>(d);
  }
  return code;
}

Error Parser::parseString(std::string* out) {
  ++pos_;  // the opening quotation mark
  for (;;) {
    // Copy the run of bytes that need no attention.
    const size_t run = pos_;
    while (!atEnd()) {
      const unsigned char b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(in_, run, pos_ - run);
    if (atEnd()) return unexpectedEnd();

    const unsigned char b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return Error();
    }
    if (b == '\\') {
      if (Error err = parseEscape(out)) return err;
    } else if (b < 0x20) {
      return invalidChar(in_[pos_], "in string literal");
    } else {
      // Bytes that are not valid UTF-8 are accepted but do not survive decoding.
      const Rune r = DecodeRune(in_, pos_);
      if (!r.valid && strict_) return invalidChar(in_[pos_], "in string literal (not UTF-8)");
      if (out) {
        if (r.valid) {
          out->append(in_, pos_, r.size);
        } else {
          out->append(kReplacementUtf8);
        }
      }
      pos_ += r.size;
    }
  }
}

Error Parser::parseEscape(std::string* out) {
  ++pos_;  // the backslash
  if (atEnd()) return unexpectedEnd();
  const char e = in_[pos_++];
  char simple = 0;
  switch (e) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return invalidChar(e, "in string escape code");
  }
  if (e != 'u') {
    if (out) out->push_back(simple);
    return Error();
  }
  for (size_t k = 0; k < 4; ++k) {
    if (pos_ + k >= in_.size()) return unexpectedEnd();
    if (hexDigit(in_[pos_ + k]) < 0) {
      return invalidChar(in_[pos_ + k], "in \\u hexadecimal character escape");
    }
  }
  char32_t code = *readHex4(pos_);
  pos_ += 4;
  if (code >= 0xD800 && code <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one makes a
    // character; anything else is one U+FFFD, and a following escape is read
    // on its own.
    std::optional<char32_t> low;
    if (code <= 0xDBFF && in_.size() - pos_ >= 6 && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
      low = readHex4(pos_ + 2);
    }
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
      pos_ += 6;
    } else if (strict_) {
      return Error("unpaired surrogate in \\u escape");
    } else {
      code = 0xFFFD;
    }
  }
  if (out) AppendRune(*out, code);
  return Error();
}

}  // namespace

base::Result<Value> DecodeFirst(std::string_view body, Unicode mode) {
  return Parser(body, true, mode).Parse();
}

base::Result<std::string_view> ScanFirst(std::string_view body) {
  base::Result<Value> v = Parser(body, false).Parse();
  if (!v.ok()) return v.error();
  return v->raw;
}

}  // namespace ravlin::json
