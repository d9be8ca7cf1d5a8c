#pragma once

#include <string>
#include <vector>

namespace ravlin::bench {

// A Markdown table: a header row, a rule and data rows. Cells are escaped so
// that "|" and line breaks cannot break the layout.
class MarkdownTable {
 public:
  explicit MarkdownTable(std::vector<std::string> header);
  void Add(std::vector<std::string> cells);
  // The table, one line per row, each ending in "\n".
  std::string Render() const;
  // One data row alone, for printing rows as they come.
  static std::string RenderRow(const std::vector<std::string>& cells);

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace ravlin::bench
