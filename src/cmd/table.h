#pragma once

#include <string>
#include <vector>

namespace ravlin::cmd {

// Collects rows and writes them aligned: every cell but the last of a row
// belongs to a column as wide as its widest cell (in code points) plus two,
// left-aligned and padded with blanks; the last cell is written as it comes.
class Table {
 public:
  void AddRow(std::vector<std::string> cells);
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// A number in the shortest form that reads back to the same double: plain
// decimal, or d.ddde+XX when its decimal exponent is below -4 or 6 or more.
std::string formatNumber(double v);

}  // namespace ravlin::cmd
