#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravlin::cmd {

// The client's server URL when RAVLIN_URL is not set.
inline constexpr std::string_view kDefaultURL = "http://localhost:8080";

// Dispatches the command line (args[0] is the program name). Usage errors
// print their message to standard output and end the process with status 1.
void runCLI(const std::vector<std::string>& args);

// Prints the general usage text and ends the process with status 1.
[[noreturn]] void printUsage();

// Prints `line` and a newline to standard output and ends with status 1.
[[noreturn]] void failWith(std::string_view line);

// The general usage text, newline included.
std::string usageText();

}  // namespace ravlin::cmd
