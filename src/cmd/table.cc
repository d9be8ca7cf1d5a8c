/*
 * Lays out collected rows as aligned text and formats numbers. Rendering takes two passes, since a
 * column's width is known only after every row has been measured.
 */
#include "cmd/table.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ravlin::cmd {

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts a two-byte "é" once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

void Table::AddRow(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], codePoints(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Cannot wrap below zero: the first pass made widths[i] at least this cell's length.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - codePoints(row[i]), ' ');
    }
    out.push_back('\n');
  }
  return out;
}

std::string formatNumber(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(sci.ptr - buf));
  size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf or nan
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // 123456 has exponent 5 and goes on to plain decimal; 1234567 has 6 and stays 1.234567e+06.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, size_t(fixed.ptr - buf));
}

}  // namespace ravlin::cmd
