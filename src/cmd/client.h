#pragma once

#include <string>
#include <vector>

namespace ravlin::cmd {

// The client commands. Each reads its own arguments from args[3] on, sends
// one request, prints to standard output and returns on success; on failure
// it prints the message and ends the process with status 1.
void runWorkflowsList(const std::vector<std::string>& args);
void runWorkflowsGet(const std::vector<std::string>& args);
void runWorkflowsCancel(const std::vector<std::string>& args);
// An aligned table of the workflow's tasks, one line each.
void runWorkflowsTasks(const std::vector<std::string>& args);
void runAPIKeysCreate(const std::vector<std::string>& args);

}  // namespace ravlin::cmd
