// The dependency counts of a new workflow are computed with a shortcut for
// names without a comma. This target checks them against the rule itself: a
// sibling is named when ",<name>," occurs in ",<depends_on>,", and an empty
// list names nothing.
//
// Input: one task per line, "name<TAB>depends_on" (no tab: no dependencies).

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "store/readiness.h"

using namespace ravlin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  std::vector<store::Task> tasks;
  for (size_t start = 0; tasks.size() < 64;) {
    const size_t nl = in.find('\n', start);
    const std::string_view line = in.substr(start, nl == std::string_view::npos ? nl : nl - start);
    store::Task t;
    const size_t tab = line.find('\t');
    t.name = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) t.depends_on = std::string(line.substr(tab + 1));
    tasks.push_back(std::move(t));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  const std::vector<int64_t> counts = store::unmetDependencyCounts(tasks);
  require(counts.size() == tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    int64_t want = 0;
    if (!tasks[i].depends_on.empty()) {
      const std::string padded = "," + tasks[i].depends_on + ",";
      for (const store::Task& sibling : tasks) {
        if (padded.find("," + sibling.name + ",") != std::string::npos) ++want;
      }
    }
    require(counts[i] == want);
  }
  return 0;
}
