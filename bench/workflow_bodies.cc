/*
 * Builds workflow request bodies as JSON text by plain concatenation and reads the number back out
 * of a task input. The same input object goes into the workflow and into its tasks, which lets
 * InputNumber trace a task to its workflow.
 */
#include "workflow_bodies.h"

#include <cstdlib>

namespace ravlin::bench {
namespace {

// The key is not escaped, so it must be plain text that JSON can hold as it is; input("wf", 7)
// gives {"wf":7}.
std::string input(const std::string& key, long n) {
  return "{\"" + key + "\":" + std::to_string(n) + "}";
}

}  // namespace

std::string OneTaskWorkflow(const std::string& key, long n) {
  std::string in = input(key, n);
  // A long timeout: a slow drain must not fail workflows behind the bench's back.
  return "{\"name\":\"bench\",\"input\":" + in +
         ",\"timeout_sec\":3600,\"tasks\":[{\"name\":\"main\",\"input\":" + in + "}]}";
}

std::string FanOutWorkflow(long n) {
  std::string in = input("wf", n);
  std::string body = "{\"name\":\"bench-dag\",\"input\":" + in +
                     ",\"timeout_sec\":3600,\"tasks\":[{\"name\":\"first\",\"input\":" + in + "}";
  std::string all;
  for (int i = 1; i <= 8; ++i) {
    std::string name = "f" + std::to_string(i);
    body += ",{\"name\":\"" + name + "\",\"input\":" + in + ",\"depends_on\":[\"first\"]}";
    all += (i > 1 ? "," : "") + ("\"" + name + "\"");
  }
  // By now all reads "f1","f2" and so on up to "f8"; the closing brackets end depends_on, the
  // task, the task list and the workflow.
  body += ",{\"name\":\"last\",\"input\":" + in + ",\"depends_on\":[" + all + "]}]}";
  return body;
}

std::string WideWorkflow(long n, long fan) {
  std::string in = input("wide", n);
  std::string body = "{\"name\":\"bench-wide\",\"input\":" + in +
                     ",\"timeout_sec\":3600,\"tasks\":[{\"name\":\"root\",\"input\":" + in + "}";
  const std::string fanTask = ",{\"name\":\"fan\",\"input\":" + in + ",\"depends_on\":[\"root\"]}";
  // Avoids regrowing the text in the loop; the extra 100 leaves room for the last task. A negative
  // fan would become a huge size_t here.
  body.reserve(body.size() + size_t(fan) * fanTask.size() + 100);
  for (long i = 0; i < fan; ++i)
    body += fanTask;
  body += ",{\"name\":\"last\",\"input\":" + in + ",\"depends_on\":[\"fan\"]}]}";
  return body;
}

long InputNumber(const std::string& input, const std::string& key) {
  std::string needle = "\"" + key + "\":";
  size_t at = input.find(needle);
  if (at == std::string::npos) return -1;
  // strtol stops at the first character after the digits: for key wf, {"wf":42} gives 42.
  return std::strtol(input.c_str() + at + needle.size(), nullptr, 10);
}

}  // namespace ravlin::bench
