#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "scenario.h"

namespace ravlin::bench {

// The Markdown results file: a title, the run's conditions, the table and a
// legend. Written whole after every row, so an interrupted run keeps what it has.
class Report {
 public:
  explicit Report(const Options& opt);
  void Add(const Row& row);
  // Writes the file named by --out (nothing when none); an error text or "".
  std::string Save() const;
  std::string Render() const;
  // The row as one Markdown table line.
  static std::string Line(const Row& row);

 private:
  const Options& opt_;
  std::vector<std::string> conditions_;
  std::vector<Row> rows_;
};

}  // namespace ravlin::bench
