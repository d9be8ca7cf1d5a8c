/*
 * Checks the command-line client's text output to the exact character: numbers, table columns, URL
 * escaping and the usage text.
 */
#include <gtest/gtest.h>

#include "cmd/cli.h"
#include "cmd/http_client.h"
#include "cmd/table.h"

namespace ravlin::cmd {
namespace {

TEST(FormatNumber, ShortestRoundTripWithExponentRule) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits are used from 0.0001 up to just below a million; outside that range the exponent
  // form takes over, with at least two exponent digits. So 999999 stays as it is but 1000000
  // becomes `1e+06`.
  const Case cases[] = {
      {1748012345, "1.748012345e+09"},
      {1700000000, "1.7e+09"},
      {0, "0"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {123456.5, "123456.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatNumber(c.v), c.want);
  }
}

TEST(Table, ColumnsAsWideAsWidestCellPlusTwo) {
  Table t;
  t.AddRow({"ID", "NAME", "STATUS", "CREATED_AT"});
  EXPECT_EQ(t.Render(), "ID  NAME  STATUS  CREATED_AT\n");
  // Widths are computed again on each render and count characters, not bytes: the accented letter
  // takes two bytes, yet the name counts as 11 and its column is 13 wide. The last column gets no
  // padding.
  t.AddRow({"wf_1", "h\xc3\xa9llo-world", "running", "1.7e+09"});
  EXPECT_EQ(t.Render(),
            "ID    NAME         STATUS   CREATED_AT\n"
            "wf_1  h\xc3\xa9llo-world  running  1.7e+09\n");
}

TEST(Escape, PathSegmentAndQueryValue) {
  EXPECT_EQ(pathEscape("wf_1"), "wf_1");
  EXPECT_EQ(pathEscape("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // Alone in a segment, dots would be path steps that the HTTP client
  // resolves away before sending; anywhere else they are plain characters.
  EXPECT_EQ(pathEscape("."), "%2E");
  EXPECT_EQ(pathEscape(".."), "%2E%2E");
  EXPECT_EQ(pathEscape("..."), "...");
  EXPECT_EQ(pathEscape("a..b"), "a..b");
  // A space becomes a plus sign in a query value but `%20` in a path segment.
  EXPECT_EQ(queryEscape("a b&c=d#e"), "a+b%26c%3Dd%23e");
  EXPECT_EQ(queryEscape("running"), "running");
}

TEST(Usage, TwelveLinesWithDescriptionsAligned) {
  std::string text = usageText();
  EXPECT_EQ(text,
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
            "  RAVLIN_ADMIN_KEY           API key for authentication\n");
  // The command with its indent takes 21 characters, and eight spaces bring the description to
  // column 29. The search is case-sensitive, so `start` in the command is not found first.
  EXPECT_EQ(text.find("Start"), text.find("  ravlin server start") + 29);
}

}  // namespace
}  // namespace ravlin::cmd
