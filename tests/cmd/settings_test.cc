/*
 * Checks how the server's settings are put together from command-line flags, environment variables
 * and defaults. The tests go through `read`, which supplies a made-up command line and a map in
 * place of the real environment, so they do not depend on the process they run in. Invalid values
 * do not stop the reading: the setting falls back and a message is added to the warning text,
 * whose exact wording is compared.
 */
#include <map>

#include <gtest/gtest.h>

#include "cmd/server.h"

namespace ravlin::cmd {
namespace {

using std::chrono::seconds;

// Puts the flags after the three words of the start command. A variable not in the map is returned
// as an empty string, so the reader cannot tell unset from empty. `warning` may be null when a
// test does not look at it.
ServerSettings read(std::vector<std::string> flags, std::map<std::string, std::string> env,
                    std::string* warning = nullptr) {
  std::vector<std::string> args = {"ravlin", "server", "start"};
  args.insert(args.end(), flags.begin(), flags.end());
  return readServerSettings(
      args,
      [&env](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      warning);
}

TEST(ReadServerSettings, Defaults) {
  ServerSettings s = read({}, {});
  EXPECT_EQ(s.port, "8080");
  EXPECT_EQ(s.dbPath, "ravlin.db");
  EXPECT_EQ(s.adminKey, "");
  EXPECT_EQ(s.logLevel, "info");
  EXPECT_EQ(s.shutdownTimeout, seconds(15));
}

TEST(ReadServerSettings, FlagsOverrideEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string port, db, key;
  };
  // An empty variable counts as unset, but an empty flag value is a real value: it can blank the
  // port or override an admin key from the environment. A flag takes the next argument whatever it
  // looks like, so in `--db --port 1` the database path is `--port`, the 1 is a stray argument,
  // and the port keeps its default.
  const Case cases[] = {
      {"env",
       {},
       {{"RAVLIN_PORT", "9000"}, {"RAVLIN_DB", "x.db"}, {"RAVLIN_ADMIN_KEY", "k"}},
       "9000",
       "x.db",
       "k"},
      {"empty env is unset", {}, {{"RAVLIN_PORT", ""}, {"RAVLIN_DB", ""}}, "8080", "ravlin.db", ""},
      {"flag wins", {"--port", "9001"}, {{"RAVLIN_PORT", "9000"}}, "9001", "ravlin.db", ""},
      {"last occurrence wins", {"--port", "9000", "--port", "9001"}, {}, "9001", "ravlin.db", ""},
      {"others ignored", {"--db", "a.db", "extra", "--db", "b.db"}, {}, "8080", "b.db", ""},
      {"flag as last argument ignored",
       {"--port"},
       {{"RAVLIN_PORT", "7000"}},
       "7000",
       "ravlin.db",
       ""},
      {"equals form ignored", {"--port=9090"}, {}, "8080", "ravlin.db", ""},
      {"empty admin key selects local mode",
       {"--admin-key", ""},
       {{"RAVLIN_ADMIN_KEY", "k"}},
       "8080",
       "ravlin.db",
       ""},
      {"empty port", {"--port", ""}, {}, "", "ravlin.db", ""},
      {"value that looks like a flag", {"--db", "--port", "1"}, {}, "8080", "--port", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s = read(c.flags, c.env);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.dbPath, c.db);
    EXPECT_EQ(s.adminKey, c.key);
  }
}

TEST(ReadServerSettings, ShutdownTimeout) {
  std::string warning;
  EXPECT_EQ(read({}, {{"RAVLIN_SHUTDOWN_TIMEOUT", "1m30s"}}, &warning).shutdownTimeout,
            seconds(90));
  EXPECT_EQ(warning, "");
  // A negative shutdown timeout is accepted without a warning, unlike the recheck interval and the
  // connection timeouts, which must be positive.
  EXPECT_EQ(read({}, {{"RAVLIN_SHUTDOWN_TIMEOUT", "-1s"}}, &warning).shutdownTimeout, seconds(-1));
  EXPECT_EQ(read({}, {{"RAVLIN_SHUTDOWN_TIMEOUT", "30"}}, &warning).shutdownTimeout, seconds(15));
  EXPECT_EQ(warning,
            "invalid RAVLIN_SHUTDOWN_TIMEOUT: time: missing unit in duration \"30\", using "
            "default 15s");
}

TEST(ReadServerSettings, RecheckInterval) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
    const char* warning;
  };
  // An empty value gives the default silently. Zero and negative durations parse but are refused
  // afterwards, so their message differs from that of `soon`, which carries the parser's own text.
  const Case cases[] = {
      {"", seconds(1), ""},
      {"250ms", std::chrono::milliseconds(250), ""},
      {"1h", std::chrono::hours(1), ""},
      {"0s", seconds(1), "invalid RAVLIN_RECHECK_INTERVAL: must be positive, using default 1s"},
      {"-2s", seconds(1), "invalid RAVLIN_RECHECK_INTERVAL: must be positive, using default 1s"},
      {"soon", seconds(1),
       "invalid RAVLIN_RECHECK_INTERVAL: time: invalid duration \"soon\", using default 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string warning;
    EXPECT_EQ(read({}, {{"RAVLIN_RECHECK_INTERVAL", c.value}}, &warning).recheckInterval, c.want);
    EXPECT_EQ(warning, c.warning);
  }
  // Both settings wrong: one line each.
  std::string warning;
  // The messages are joined by a line break with none at the end, and the shutdown timeout comes
  // first.
  read({}, {{"RAVLIN_SHUTDOWN_TIMEOUT", "30"}, {"RAVLIN_RECHECK_INTERVAL", "0s"}}, &warning);
  EXPECT_EQ(warning,
            "invalid RAVLIN_SHUTDOWN_TIMEOUT: time: missing unit in duration \"30\", using "
            "default 15s\ninvalid RAVLIN_RECHECK_INTERVAL: must be positive, using default 1s");
}

TEST(ReadServerSettings, ConnectionLimits) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  // These defaults are also the reference for the invalid values below, so each of those must
  // leave the limits exactly as if nothing had been set.
  const ConnectionLimits defaults = read({}, {}).limits;
  EXPECT_EQ(defaults.maxConnections, 0u) << "0: the default, fitted to the open-file limit";
  EXPECT_EQ(defaults.headTimeout, seconds(30));
  EXPECT_EQ(defaults.bodyTimeout, seconds(60));
  EXPECT_EQ(defaults.idleTimeout, minutes(5));
  EXPECT_EQ(defaults.writeTimeout, seconds(30));

  ServerSettings s = read({}, {{"RAVLIN_MAX_CONNECTIONS", "3"},
                               {"RAVLIN_HEAD_TIMEOUT", "1s"},
                               {"RAVLIN_BODY_TIMEOUT", "1500ms"},
                               {"RAVLIN_IDLE_TIMEOUT", "2s"},
                               {"RAVLIN_WRITE_TIMEOUT", "250ms"}});
  EXPECT_EQ(s.limits.maxConnections, 3u);
  EXPECT_EQ(s.limits.headTimeout, seconds(1));
  EXPECT_EQ(s.limits.bodyTimeout, milliseconds(1500));
  EXPECT_EQ(s.limits.idleTimeout, seconds(2));
  EXPECT_EQ(s.limits.writeTimeout, milliseconds(250));

  struct Case {
    const char* name;
    const char* value;
    const char* warning;
  };
  // Only plain digits make a whole number, so `-5` and `1e4` are refused as text. A number too
  // long for 64 bits is reported as above the maximum instead. For the timeouts, `0` parses
  // without a unit and fails for not being positive, while `30` already fails for its missing
  // unit.
  const Case cases[] = {
      {"RAVLIN_MAX_CONNECTIONS", "many",
       "invalid RAVLIN_MAX_CONNECTIONS: \"many\" is not a whole number, using default 10000"},
      {"RAVLIN_MAX_CONNECTIONS", "-5",
       "invalid RAVLIN_MAX_CONNECTIONS: \"-5\" is not a whole number, using default 10000"},
      {"RAVLIN_MAX_CONNECTIONS", "1e4",
       "invalid RAVLIN_MAX_CONNECTIONS: \"1e4\" is not a whole number, using default 10000"},
      {"RAVLIN_MAX_CONNECTIONS", "0",
       "invalid RAVLIN_MAX_CONNECTIONS: must be positive, using default 10000"},
      {"RAVLIN_MAX_CONNECTIONS", "99999999999999999999999",
       "invalid RAVLIN_MAX_CONNECTIONS: must be at most 1000000000, using default 10000"},
      {"RAVLIN_HEAD_TIMEOUT", "30",
       "invalid RAVLIN_HEAD_TIMEOUT: time: missing unit in duration \"30\", using default 30s"},
      {"RAVLIN_BODY_TIMEOUT", "0",
       "invalid RAVLIN_BODY_TIMEOUT: must be positive, using default 60s"},
      {"RAVLIN_IDLE_TIMEOUT", "-1m",
       "invalid RAVLIN_IDLE_TIMEOUT: must be positive, using default 5m"},
      {"RAVLIN_WRITE_TIMEOUT", "soon",
       "invalid RAVLIN_WRITE_TIMEOUT: time: invalid duration \"soon\", using default 30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string warning;
    ConnectionLimits got = read({}, {{c.name, c.value}}, &warning).limits;
    EXPECT_EQ(warning, c.warning);
    // All limits are compared, not just the one that was set, to show that one bad value does not
    // disturb the others. The connection count stays 0 here even though the warning names 10000.
    EXPECT_EQ(got.maxConnections, defaults.maxConnections);
    EXPECT_EQ(got.headTimeout, defaults.headTimeout);
    EXPECT_EQ(got.bodyTimeout, defaults.bodyTimeout);
    EXPECT_EQ(got.idleTimeout, defaults.idleTimeout);
    EXPECT_EQ(got.writeTimeout, defaults.writeTimeout);
  }
}

// A warning is one plain line beside the JSON log lines: a value holding a
// line break must not end it early and start a line of its own making.
TEST(ReadServerSettings, WarningsQuoteLineBreaksOfTheValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* warning;
  };
  // A line feed shows up as `\x0a` and a carriage return as `\x0d`, and quotes inside the value
  // get a backslash. In the first case no digit or dot follows the 5, so the whole rest of the
  // value is taken as the unit and appears twice, once as the unit and once within the full
  // duration.
  const Case cases[] = {
      {"RAVLIN_SHUTDOWN_TIMEOUT", "5x\n{\"level\":\"ERROR\"}",
       "invalid RAVLIN_SHUTDOWN_TIMEOUT: time: unknown unit "
       "\"x\\x0a{\\\"level\\\":\\\"ERROR\\\"}\" "
       "in duration \"5x\\x0a{\\\"level\\\":\\\"ERROR\\\"}\", using default 15s"},
      {"RAVLIN_IDLE_TIMEOUT", "\r\n",
       "invalid RAVLIN_IDLE_TIMEOUT: time: invalid duration \"\\x0d\\x0a\", using default 5m"},
      {"RAVLIN_MAX_CONNECTIONS", "5\nok",
       "invalid RAVLIN_MAX_CONNECTIONS: \"5\\x0aok\" is not a whole number, using default 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string warning;
    read({}, {{c.name, c.value}}, &warning);
    EXPECT_EQ(warning, c.warning);
  }
}

TEST(ReadServerSettings, DefaultLease) {
  struct Case {
    std::string value;
    seconds want;
    std::string warning;
  };
  // One text covers both ends of the range, since too short and too long are reported alike.
  const std::string kRange =
      "invalid RAVLIN_DEFAULT_LEASE: must be between 1s and 24h, using no lease";
  // Both ends of the range are allowed: 24h gives 86400 seconds, and one second more is refused.
  // Parts of a second round up, so 1500ms becomes 2 and 1ns becomes 1, which keeps a tiny lease
  // from turning into 0, the value for no lease. An empty value also gives 0, but without a
  // warning.
  const Case cases[] = {
      {"", seconds(0), ""},
      {"90s", seconds(90), ""},
      {"1m30s", seconds(90), ""},
      {"24h", seconds(86400), ""},
      {"1500ms", seconds(2), ""},  // a part of a second counts as a whole one
      {"1ns", seconds(1), ""},
      {"0s", seconds(0), kRange},
      {"-5s", seconds(0), kRange},
      {"24h0m1s", seconds(0), kRange},
      {"30", seconds(0),
       "invalid RAVLIN_DEFAULT_LEASE: time: missing unit in duration \"30\", using no lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string warning;
    EXPECT_EQ(read({}, {{"RAVLIN_DEFAULT_LEASE", c.value}}, &warning).defaultLease, c.want);
    EXPECT_EQ(warning, c.warning);
  }
  // After another setting's warning: a line of its own.
  std::string warning;
  // Both values are zero and both are refused, yet the fallbacks differ: the interval returns to
  // 1s, while the lease is switched off.
  read({}, {{"RAVLIN_RECHECK_INTERVAL", "0s"}, {"RAVLIN_DEFAULT_LEASE", "0s"}}, &warning);
  EXPECT_EQ(warning,
            "invalid RAVLIN_RECHECK_INTERVAL: must be positive, using default 1s\n" + kRange);
}

TEST(ReadServerSettings, LogLevelFromEnvironment) {
  // The level arrives as written; with the variable unset it would be `info`, as the defaults test
  // shows.
  EXPECT_EQ(read({}, {{"RAVLIN_LOG_LEVEL", "debug"}}).logLevel, "debug");
}

}  // namespace
}  // namespace ravlin::cmd
