/*
 * Checks the exact text of a log line and which lines reach the sink. The formatting tests pass
 * Logger::Format a fixed instant and compare whole strings, so they need no sink. The filtering
 * and threading tests install a sink on the shared Logger::Default() and log through the free
 * functions. The fixture looks after the state that outlives a test: the TZ variable, the default
 * sink and the level.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace ravlin::log {
namespace {

// 2025-05-23T14:59:05Z plus a fraction.
constexpr int64_t kSecs = 1748012345;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { useZone("UTC0"); }
  void TearDown() override {
    // Sinks set by the tests capture local vectors by reference, so one left installed would write
    // to destroyed objects on the next log call.
    Logger::Default().SetSink(nullptr);
    logLevel.store(kInfo);
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has already parsed until tzset reads TZ again.
    tzset();
  }
};

TEST_F(LoggerTest, LineFormat) {
  struct Case {
    const char* name;
    int64_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {"whole second", kSecs * 1'000'000'000,
       R"({"time":"2025-05-23T14:59:05Z","level":"INFO","msg":"m"})"
       "\n"},
      {"trailing zeros dropped", kSecs * 1'000'000'000 + 120'000'000,
       R"({"time":"2025-05-23T14:59:05.12Z","level":"INFO","msg":"m"})"
       "\n"},
      {"nine digits", kSecs * 1'000'000'000 + 123'456'789,
       R"({"time":"2025-05-23T14:59:05.123456789Z","level":"INFO","msg":"m"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Logger::Format(c.nanos, kInfo, "m", {}), c.want);
  }
}

TEST_F(LoggerTest, LocalOffset) {
  // POSIX zone strings count offsets west of UTC as positive, so IST-5:30 lies ahead of UTC (14:59
  // becomes 20:29) and XST8 below lies behind it (06:59).
  useZone("IST-5:30");
  EXPECT_EQ(Logger::Format(kSecs * 1'000'000'000, kWarn, "m", {}),
            R"({"time":"2025-05-23T20:29:05+05:30","level":"WARN","msg":"m"})"
            "\n");
  useZone("XST8");
  EXPECT_EQ(Logger::Format(kSecs * 1'000'000'000, kError, "m", {}),
            R"({"time":"2025-05-23T06:59:05-08:00","level":"ERROR","msg":"m"})"
            "\n");
}

TEST_F(LoggerTest, AttributesInOrderWithTypes) {
  base::Error err("get task: <bad> & \"worse\"");
  // The last value is -(2^53 + 1), which a double cannot hold; a detour through floating point
  // would change its final digit.
  std::string line = Logger::Format(kSecs * 1'000'000'000, kInfo, "task claimed",
                                    {{"task_id", "task_1"}, {"attempt", 2}, {"error", err},
                                     {"big", int64_t{-9007199254740993}}});
  EXPECT_EQ(line,
            R"({"time":"2025-05-23T14:59:05Z","level":"INFO","msg":"task claimed",)"
            R"("task_id":"task_1","attempt":2,"error":"get task: <bad> & \"worse\"",)"
            R"("big":-9007199254740993})"
            "\n");
}

TEST_F(LoggerTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"<>&", R"("<>&")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string line = Logger::Format(0, kInfo, c.in, {});
    // Skips the six characters of "msg": and keeps the quoted value. With no attributes, only the
    // closing brace and newline follow it.
    std::string msg = line.substr(line.find("\"msg\":") + 6);
    msg.resize(msg.size() - 2);  // "}\n"
    EXPECT_EQ(msg, c.want);
  }
}

TEST_F(LoggerTest, LevelFiltersAndSetLevelNames) {
  std::vector<std::string> lines;
  Logger::Default().SetSink([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    const char* name;
    int want;
  };
  // Names match in exact lower case, and an unknown one sets info rather than keeping the level
  // before it: "WARN" comes right after "error" and still expects kInfo.
  const Case names[] = {{"debug", kDebug}, {"info", kInfo},  {"warn", kWarn},  {"error", kError},
                        {"WARN", kInfo},   {"Debug", kInfo}, {"bogus", kInfo}, {"", kInfo}};
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    SetLevel(c.name);
    EXPECT_EQ(logLevel.load(), c.want);
  }
  SetLevel("error");
  Info("hidden");
  Warn("hidden");
  Error("shown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"shown\""), std::string::npos);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverMix) {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger::Default().SetSink([&](std::string_view l) {
    // Guards the vector, so the test does not depend on the logger calling the sink from one
    // thread at a time.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& l : lines) {
    // The first newline must also be the last character, so each sink call carried exactly one
    // whole line; 8 threads of 200 make 1600.
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

}  // namespace
}  // namespace ravlin::log
