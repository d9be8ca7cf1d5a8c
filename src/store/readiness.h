#pragma once

#include <cstdint>
#include <vector>

#include "store/records.h"

namespace ravlin::store {

// For each task of one new workflow, the number of its siblings (itself
// included) that its depends_on names: the siblings that must complete before
// it may run. A sibling is named when ",<name>," occurs in ",<depends_on>,":
// the list is split at "," only and names match exactly, so a name matching no
// sibling counts as met, every sibling sharing a named name must complete, and
// a task naming itself never runs. An empty list names nothing.
std::vector<int64_t> unmetDependencyCounts(const std::vector<Task>& tasks);

}  // namespace ravlin::store
