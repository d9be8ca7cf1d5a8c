/*
 * Collects rows in memory and renders them as a Markdown table, with RenderRow escaping the cells
 * of header and data rows alike.
 */
#include "markdown_table.h"

namespace ravlin::bench {
namespace {

// "a|b" becomes "a\|b", and a CR LF pair becomes two spaces.
std::string escape(const std::string& cell) {
  std::string out;
  for (char c : cell) {
    if (c == '|')
      out += "\\|";
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace

MarkdownTable::MarkdownTable(std::vector<std::string> header) : header_(std::move(header)) {}

void MarkdownTable::Add(std::vector<std::string> cells) {
  // Short rows are padded with empty cells and long ones lose their extra cells.
  cells.resize(header_.size());
  rows_.push_back(std::move(cells));
}

std::string MarkdownTable::RenderRow(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const auto& c : cells)
    line += " " + escape(c) + " |";
  return line + "\n";
}

std::string MarkdownTable::Render() const {
  std::string out = RenderRow(header_);
  out += "|";
  for (size_t i = 0; i < header_.size(); ++i)
    out += " --- |";
  out += "\n";
  for (const auto& r : rows_)
    out += RenderRow(r);
  return out;
}

}  // namespace ravlin::bench
