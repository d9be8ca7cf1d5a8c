#include "store/readiness.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ravlin::store {

std::vector<int64_t> unmetDependencyCounts(const std::vector<Task>& tasks) {
  // A name without a comma can only occur in a list as one whole element, so
  // counting siblings by name answers the substring test for it; the rare
  // names holding a comma are tested as substrings. This keeps a workflow of
  // many tasks that all name one sibling linear rather than quadratic.
  std::unordered_map<std::string_view, int64_t> plainNames;
  std::vector<std::string_view> commaNames;
  for (const Task& t : tasks) {
    if (t.name.find(',') == std::string::npos) {
      ++plainNames[t.name];
    } else {
      commaNames.push_back(t.name);
    }
  }
  std::vector<int64_t> counts;
  counts.reserve(tasks.size());
  for (const Task& t : tasks) {
    if (t.depends_on.empty()) {
      counts.push_back(0);
      continue;
    }
    int64_t n = 0;
    std::unordered_set<std::string_view> seen;
    std::string_view list = t.depends_on;
    for (size_t start = 0;;) {
      size_t comma = list.find(',', start);
      std::string_view entry = list.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (seen.insert(entry).second) {
        auto found = plainNames.find(entry);
        if (found != plainNames.end()) n += found->second;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (!commaNames.empty()) {
      const std::string padded = "," + t.depends_on + ",";
      for (std::string_view name : commaNames) {
        if (padded.find("," + std::string(name) + ",") != std::string::npos) ++n;
      }
    }
    counts.push_back(n);
  }
  return counts;
}

}  // namespace ravlin::store
