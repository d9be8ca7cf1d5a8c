#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace ravlin::e2e {
namespace {

const char kUsage[] =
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
    "  RAVLIN_URL                 Server URL (default: http://localhost:8080)\n"
    "  RAVLIN_ADMIN_KEY           API key for authentication\n";

TEST(CLIDispatch, UsageMessagesExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"help"}, kUsage},
      {{"Server", "start"}, kUsage},
      {{"server"}, "Usage: ravlin server start [options]\n"},
      {{"server", "stop"}, "Usage: ravlin server start [options]\n"},
      {{"api-keys"}, "Usage: ravlin api-keys create --tenant <id> --name <label>\n"},
      {{"api-keys", "delete"}, "Usage: ravlin api-keys create --tenant <id> --name <label>\n"},
      {{"workflows"}, "Usage: ravlin workflows <list|get|cancel> [options]\n"},
      {{"workflows", "show"}, "Unknown workflows command: show\n"},
      {{"workflows", "get"}, "Usage: ravlin workflows get <id>\n"},
      {{"workflows", "cancel"}, "Usage: ravlin workflows cancel <id>\n"},
      {{"workflows", "tasks"}, "Usage: ravlin workflows tasks <id>\n"},
      {{"api-keys", "create", "--name", "ci"}, "--tenant is required\n"},
      {{"api-keys", "create", "--tenant"}, "--tenant is required\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args)
      joined += a + " ";
    SCOPED_TRACE(joined);
    CLIResult r = runCLI(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace ravlin::e2e
