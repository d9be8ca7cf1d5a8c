#pragma once

#include <string>

namespace ravlin::bench {

// Request bodies for POST /v1/workflows. Every task's input is {"<key>":<n>}
// so that a worker can tell which workflow or sample a task belongs to.

// One task named "main".
std::string OneTaskWorkflow(const std::string& key, long n);

// Ten tasks: "first"; "f1".."f8", each depending on "first"; "last",
// depending on all eight.
std::string FanOutWorkflow(long n);
inline constexpr int kFanOutTasks = 10;

// "root"; `fan` tasks all named "fan", each depending on "root"; "last",
// depending on "fan" (so on every one of them). Every input is {"wide":n}.
std::string WideWorkflow(long n, long fan);

// The number stored under `key` in a task input made above; -1 if absent.
long InputNumber(const std::string& input, const std::string& key);

}  // namespace ravlin::bench
