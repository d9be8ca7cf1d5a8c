#include "store/array_text.h"

#include <cstdio>

namespace ravlin::store {

void PGTextArray::Add(std::optional<std::string_view> s) {
  if (out_.size() > 1) out_ += ',';
  if (!s) {
    out_ += "NULL";
    return;
  }
  out_ += '"';
  for (char c : *s) {
    if (c == '"' || c == '\\') out_ += '\\';
    out_ += c;
  }
  out_ += '"';
}

std::string PGTextArray::Take() {
  out_ += '}';
  return std::move(out_);
}

std::string pgIntArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

base::Error parsePGTextArray(std::string_view text, std::vector<std::string>* out) {
  const base::Error bad("not a text array: " + std::string(text.substr(0, 64)));
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return bad;
  text = text.substr(1, text.size() - 2);
  size_t i = 0;
  while (i < text.size()) {
    std::string elem;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return bad;
        if (text[i] == '"') break;
        if (text[i] == '\\' && ++i >= text.size()) return bad;
        elem += text[i];
      }
      ++i;  // the closing quotation mark
    } else {
      size_t end = text.find(',', i);
      if (end == std::string_view::npos) end = text.size();
      elem = std::string(text.substr(i, end - i));
      if (elem == "NULL") return bad;
      i = end;
    }
    out->push_back(std::move(elem));
    if (i < text.size()) {
      if (text[i] != ',') return bad;
      ++i;
    }
  }
  return base::Error();
}

std::string jsonTextArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : values[i]) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace ravlin::store
