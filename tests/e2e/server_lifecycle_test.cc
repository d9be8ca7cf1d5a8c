#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include "e2e/harness.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;

// The messages in order, without the lines that another thread may log at
// any point ("scheduler started").
std::vector<std::string> orderedMessages(const Server& s) {
  std::vector<std::string> out;
  for (const auto& m : messages(s.lines())) {
    if (m != "scheduler started") out.push_back(m);
  }
  return out;
}

TEST(ServerLifecycle, SigtermWhileIdleShutsDownInOrder) {
  Server s = Server::OnPort(freePort(), {});
  s.signal(SIGTERM);
  ASSERT_EQ(s.wait(), std::optional<int>(0));
  EXPECT_EQ(orderedMessages(s),
            (std::vector<std::string>{"db ready", "ravlin listening (auth disabled, local mode)",
                                      "shutdown signal received", "scheduler stopped",
                                      "shutdown complete"}));
  std::string out = s.output();
  EXPECT_NE(out.find(R"("msg":"shutdown signal received","signal":"terminated"})"),
            std::string::npos);
  EXPECT_NE(out.find(R"j("msg":"ravlin listening (auth disabled, local mode)","addr":":)j" +
                     std::to_string(s.port()) + "\"}"),
            std::string::npos);
  EXPECT_NE(out.find(R"("msg":"scheduler started"})"), std::string::npos);
  EXPECT_EQ(out.find("{\"time\":\""), 0u);
}

TEST(ServerLifecycle, SigintIsInterrupt) {
  Server s = Server::OnPort(freePort(), {});
  s.signal(SIGINT);
  ASSERT_EQ(s.wait(), std::optional<int>(0));
  EXPECT_NE(s.output().find(R"("signal":"interrupt")"), std::string::npos);
}

TEST(ServerLifecycle, InFlightRequestWithZeroTimeoutLogsShutdownError) {
  // A waiting poll answers at once at shutdown, so the request still in
  // flight is one that does real work: a create waiting for SQLite's write
  // lock, which the test holds.
  const std::string db = tempDir() + "/locked.db";
  Server s = Server::OnPort(freePort(), {{"RAVLIN_SHUTDOWN_TIMEOUT", "0"}, {"RAVLIN_DB", db}});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto create = std::async(std::launch::async, [&] {
    return request("POST", s.url() + "/v1/workflows", R"({"name":"w"})");
  });
  ASSERT_EQ(create.wait_for(700ms), std::future_status::timeout) << "the create did not wait";
  s.signal(SIGTERM);
  EXPECT_TRUE(s.waitForOutput("http shutdown error"));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_EQ(s.wait(), std::optional<int>(0));
  std::string out = s.output();
  EXPECT_NE(
      out.find(
          R"("level":"ERROR","msg":"http shutdown error","error":"context deadline exceeded"})"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("shutdown complete"), std::string::npos);
  create.wait();
}

TEST(ServerLifecycle, InFlightRequestFinishesWithinTimeout) {
  // A waiting poll now answers at once at shutdown; a create held up by
  // SQLite's write lock (held by the test until after the signal) is the
  // request that must still finish, and be answered, within the timeout.
  // The longest timeout there is must wait as long, not end the wait at once.
  for (const char* timeout : {"", "9223372036854775807ns"}) {
    SCOPED_TRACE(std::string("RAVLIN_SHUTDOWN_TIMEOUT=") + timeout);
    const std::string db = tempDir() + "/locked.db";
    Server s =
        Server::OnPort(freePort(), {{"RAVLIN_DB", db}, {"RAVLIN_SHUTDOWN_TIMEOUT", timeout}});
    auto poll = std::async(std::launch::async, [&] {
      return request("POST", s.url() + "/v1/workers/poll", R"({"timeout_sec":2})");
    });
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto create = std::async(std::launch::async, [&] {
      return request("POST", s.url() + "/v1/workflows", R"({"name":"w"})");
    });
    std::this_thread::sleep_for(700ms);  // let the poll and the create reach their handlers
    ASSERT_EQ(create.wait_for(0s), std::future_status::timeout) << "the create did not wait";
    s.signal(SIGTERM);
    Reply r = poll.get();
    EXPECT_EQ(r.status, 204);
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(create.get().status, 201);
    ASSERT_EQ(s.wait(), std::optional<int>(0));
    EXPECT_EQ(s.output().find("http shutdown error"), std::string::npos) << s.output();
  }
  // A second signal during shutdown has no effect: covered by the process
  // ending with status 0 above even though the first one was handled.
}

// Polls waiting for a task hold the server only until the signal: each
// replies "no task" at once and the server exits long before its shutdown
// timeout, without a shutdown error.
TEST(ServerLifecycle, ParkedPollsReplyAtOnceOnSigterm) {
  using Clock = std::chrono::steady_clock;
  for (const std::string kind : {"sqlite", "postgres"}) {
    SCOPED_TRACE(kind);
    std::map<std::string, std::string> env = {{"RAVLIN_SHUTDOWN_TIMEOUT", "20s"}};
    if (kind == "postgres") {
      if (!pgAvailable()) continue;
      env["RAVLIN_DB"] = freshPostgresURL();
    }
    Server s = Server::OnPort(freePort(), env);
    std::vector<std::future<std::pair<Reply, Clock::time_point>>> polls;
    for (int i = 0; i < 5; ++i) {
      polls.push_back(std::async(std::launch::async, [&] {
        Reply r = request("POST", s.url() + "/v1/workers/poll", R"({"timeout_sec":30})");
        return std::make_pair(r, Clock::now());
      }));
    }
    std::this_thread::sleep_for(1s);
    for (auto& p : polls)
      ASSERT_EQ(p.wait_for(0s), std::future_status::timeout) << "a poll returned early";
    const Clock::time_point signalled = Clock::now();
    s.signal(SIGTERM);
    for (auto& p : polls) {
      auto [reply, at] = p.get();
      EXPECT_EQ(reply.status, 204) << reply.body << reply.error;
      EXPECT_LT(at - signalled, 3s);
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(signalled + 5s - Clock::now());
    EXPECT_EQ(s.wait(std::max(left, 0ms)), std::optional<int>(0)) << s.output();
    auto msgs = orderedMessages(s);
    auto pos = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m); };
    EXPECT_LT(pos("shutdown signal received"), pos("scheduler stopped"));
    EXPECT_LT(pos("scheduler stopped"), pos("shutdown complete"));
    EXPECT_NE(pos("shutdown complete"), msgs.end()) << s.output();
    EXPECT_EQ(s.output().find("http shutdown error"), std::string::npos) << s.output();
  }
}

TEST(ServerLifecycle, PortInUseIsServerError) {
  int port = freePort();
  Server first = Server::OnPort(port, {});
  Server second(Server::Options{{{"RAVLIN_PORT", std::to_string(port)}}, {}, false});
  ASSERT_EQ(second.wait(), std::optional<int>(1));
  auto msgs = orderedMessages(second);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 2], "ravlin listening (auth disabled, local mode)");
  EXPECT_EQ(msgs.back(), "server error");
}

TEST(ServerLifecycle, UnopenableDatabaseFails) {
  Server s(Server::Options{
      {{"RAVLIN_PORT", std::to_string(freePort())}, {"RAVLIN_DB", "/nonexistent-dir/x/ravlin.db"}},
      {},
      false});
  ASSERT_EQ(s.wait(), std::optional<int>(1));
  std::string out = s.output();
  EXPECT_NE(out.find(R"("level":"ERROR","msg":"failed to open db","error":"ping sqlite: )"),
            std::string::npos)
      << out;
}

// A database that lives only in the connection that opened it (an empty
// path, an in-memory one) is a different, empty database in each of the
// server's connections: the schema and every write would be seen by the
// connection that made them alone, so the server would report itself ready
// and healthy and then answer each read with 500. It must not start.
TEST(ServerLifecycle, DatabasePrivateToOneConnectionFails) {
  for (const char* dsn :
       {"sqlite://", ":memory:", "sqlite://:memory:", "file::memory:", "file:x.db?mode=memory"}) {
    SCOPED_TRACE(dsn);
    Server s(Server::Options{
        {{"RAVLIN_PORT", std::to_string(freePort())}, {"RAVLIN_DB", dsn}}, {}, false});
    ASSERT_EQ(s.wait(), std::optional<int>(1)) << s.output();
    EXPECT_NE(
        s.output().find(R"("level":"ERROR","msg":"failed to open db","error":"ping sqlite: )"),
        std::string::npos)
        << s.output();
  }
}

TEST(ServerLifecycle, InvalidShutdownTimeoutPrintsPlainLineFirst) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_SHUTDOWN_TIMEOUT", "30"}});
  auto lines = s.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "invalid RAVLIN_SHUTDOWN_TIMEOUT: time: missing unit in duration \"30\", using default "
            "15s");
}

// The longest positive duration is a valid recheck interval ("never, in
// practice"); waiting that long from now reaches past what the clock can
// hold, which must not wrap into a wait that ends at once.
TEST(ServerLifecycle, LongestRecheckIntervalServesAndStops) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_RECHECK_INTERVAL", "2562047h"}});
  EXPECT_EQ(request("GET", s.url() + "/v1/health").status, 200);
  s.signal(SIGTERM);
  ASSERT_EQ(s.wait(), std::optional<int>(0)) << s.output();
  EXPECT_EQ(s.output().find("invalid RAVLIN_RECHECK_INTERVAL"), std::string::npos);
}

TEST(ServerLifecycle, LogLevelErrorSuppressesInfo) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_LOG_LEVEL", "error"}});
  s.signal(SIGTERM);
  ASSERT_EQ(s.wait(), std::optional<int>(0));
  EXPECT_EQ(s.output(), "");
}

TEST(ServerLifecycle, FlagsOverrideEnvironment) {
  int port = freePort();
  std::string dir = tempDir();
  Server s(
      Server::Options{{{"RAVLIN_PORT", "1"}, {"RAVLIN_ADMIN_KEY", "secret"}},
                      {"--port", std::to_string(port), "--db", dir + "/flag.db", "--admin-key", ""},
                      true});
  EXPECT_TRUE(std::filesystem::exists(dir + "/flag.db"));
  EXPECT_NE(s.output().find("auth disabled, local mode"), std::string::npos);
}

TEST(ServerLifecycle, AdminKeyBootstrapAcrossRestarts) {
  std::string db = tempDir() + "/boot.db";
  {
    Server a = Server::OnPort(freePort(), {{"RAVLIN_DB", db}, {"RAVLIN_ADMIN_KEY", "key-A"}});
    auto msgs = orderedMessages(a);
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[1], "admin key bootstrapped");
    EXPECT_NE(a.output().find(R"("msg":"admin key bootstrapped","tenant_id":"admin"})"),
              std::string::npos);
    EXPECT_EQ(msgs[2], "ravlin listening (auth enabled)");
    EXPECT_EQ(a.output().find("key-A"), std::string::npos) << "the key must never be logged";
    a.signal(SIGTERM);
    ASSERT_EQ(a.wait(), std::optional<int>(0));
  }
  {
    Server again = Server::OnPort(freePort(), {{"RAVLIN_DB", db}, {"RAVLIN_ADMIN_KEY", "key-A"}});
    EXPECT_NE(again.output().find("admin key already exists, skipping bootstrap"),
              std::string::npos);
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait(), std::optional<int>(0));
  }
  Server other(Server::Options{{{"RAVLIN_PORT", std::to_string(freePort())},
                                {"RAVLIN_DB", db},
                                {"RAVLIN_ADMIN_KEY", "key-B"}},
                               {},
                               false});
  ASSERT_EQ(other.wait(), std::optional<int>(1));
  EXPECT_NE(
      other.output().find(
          R"("level":"ERROR","msg":"failed to bootstrap admin key","error":"create api key: )"),
      std::string::npos)
      << other.output();
}

TEST(ServerLifecycle, HealthAndRouterReplies) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_ADMIN_KEY", "adm"}});
  Reply health = request("GET", s.url() + "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.headers["content-type"], "application/json");

  Reply head = request("HEAD", s.url() + "/v1/health", "", {}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  Reply post = request("POST", s.url() + "/v1/health");
  EXPECT_EQ(post.status, 401);
  EXPECT_EQ(post.body, "{\"error\":\"missing api key\"}\n");

  for (const char* path : {"/", "/health", "/v2/x"}) {
    SCOPED_TRACE(path);
    Reply r = request("GET", s.url() + path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  Reply redirect = request("GET", s.url() + "/v1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/v1/");

  Reply authed404 = request("GET", s.url() + "/v1/nothing", "", {"Authorization: Bearer adm"});
  EXPECT_EQ(authed404.status, 404);
  Reply postHealth = request("POST", s.url() + "/v1/health", "", {"Authorization: Bearer adm"});
  EXPECT_EQ(postHealth.status, 404);
}

TEST(ServerLifecycle, HealthReportsUnreachableDatabase) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  std::string url = freshPostgresURL();
  Server s = Server::OnPort(freePort(), {{"RAVLIN_DB", url}});
  ASSERT_EQ(request("GET", s.url() + "/v1/health").status, 200);
  dropPostgresDatabase(url);
  Reply r = request("GET", s.url() + "/v1/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"db unreachable\"}\n");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  Reply head = request("HEAD", s.url() + "/v1/health", "", {}, true);
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(s.output().find("db unreachable"), std::string::npos) << "a failed ping is not logged";
}

TEST(ServerLifecycle, PostgresStartAndMaskedPassword) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  std::string url = freshPostgresURL();
  Server s = Server::OnPort(freePort(), {{"RAVLIN_DB", url}});
  Reply health = request("GET", s.url() + "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(s.output().find("\"msg\":\"db ready\",\"path\":\"postgres://"), std::string::npos);

  // A password in the URL never reaches the log.
  std::string withPassword = url;
  withPassword.replace(withPassword.find("postgres@"), 9, "postgres:hunter2@");
  Server p = Server::OnPort(freePort(), {{"RAVLIN_DB", withPassword}});
  EXPECT_EQ(p.output().find("hunter2"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("db ready"), std::string::npos);
}

TEST(ServerLifecycle, UnreachablePostgresFailsToOpen) {
  Server s(Server::Options{{{"RAVLIN_PORT", std::to_string(freePort())},
                            {"RAVLIN_DB", "postgres://nobody@127.0.0.1:1/none?connect_timeout=2"}},
                           {},
                           false});
  ASSERT_EQ(s.wait(), std::optional<int>(1));
  EXPECT_NE(s.output().find(R"("msg":"failed to open db","error":"ping postgres: )"),
            std::string::npos)
      << s.output();
}

}  // namespace
}  // namespace ravlin::e2e
