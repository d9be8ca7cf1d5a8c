/*
 * Chooses the command to run from the first two words after the program name and passes it the
 * whole argument list, so that it can read its own flags and ids. Anything unrecognised ends in
 * printUsage or failWith, which write to standard output and exit with status 1.
 */
#include "cmd/cli.h"

#include <cstdlib>

#include <unistd.h>

#include "cmd/client.h"
#include "cmd/server.h"

namespace ravlin::cmd {

namespace {

void writeOut(std::string_view s) {
  while (!s.empty()) {
    // write may accept only part of the text, so the loop drops what was taken and goes on with
    // the rest.
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

std::string usageText() {
  std::string text =
      "Ravlin CLI\n"
      "\n"
      "Usage:\n"
      "  ravlin server start        Start the Ravlin server\n"
      "  ravlin workflows list      List workflows\n"
      "  ravlin workflows get <id>  Get a workflow by ID\n"
      "  ravlin workflows cancel <id> Cancel a workflow\n"
      "  ravlin api-keys create     Create a new API key\n"
      "\n"
      "Environment Variables:\n"
      "  RAVLIN_URL                 Server URL (default: ";
  // Taken from the constant, so the help shows the same default that cli.h declares.
  text += kDefaultURL;
  text +=
      ")\n"
      "  RAVLIN_ADMIN_KEY           API key for authentication\n";
  return text;
}

void printUsage() {
  writeOut(usageText());
  std::exit(1);
}

void failWith(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  writeOut(out);
  std::exit(1);
}

void runCLI(const std::vector<std::string>& args) {
  if (args.size() < 2) printUsage();
  const std::string& command = args[1];
  if (command == "server") {
    if (args.size() > 2 && args[2] == "start") return runServerCmd(args);
    // Reached when the subcommand is missing or is not "start"; failWith does not return, so
    // control cannot fall through to the next command.
    failWith("Usage: ravlin server start [options]");
  }
  if (command == "api-keys") {
    if (args.size() > 2 && args[2] == "create") return runAPIKeysCreate(args);
    failWith("Usage: ravlin api-keys create --tenant <id> --name <label>");
  }
  if (command == "workflows") {
    if (args.size() < 3) failWith("Usage: ravlin workflows <list|get|cancel> [options]");
    const std::string& sub = args[2];
    if (sub == "list") return runWorkflowsList(args);
    if (sub == "get") return runWorkflowsGet(args);
    if (sub == "cancel") return runWorkflowsCancel(args);
    if (sub == "tasks") return runWorkflowsTasks(args);
    failWith("Unknown workflows command: " + sub);
  }
  printUsage();
}

}  // namespace ravlin::cmd
