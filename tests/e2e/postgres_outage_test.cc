#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/harness.h"
#include "testing/loopback.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kUnreachable = "{\"error\":\"db unreachable\"}\n";

std::string testPostgresScript() {
  const char* src = std::getenv("RAVLIN_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/scripts/test-postgres";
}

// Runs a command; its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// A throwaway cluster of this test's own, started with the test cluster's
// script, so that stopping it disturbs no other test.
class OwnCluster {
 public:
  OwnCluster() {
    std::optional<std::string> out = run(testPostgresScript() + " start");
    if (!out) return;
    url_ = quotedAfter(*out, "RAVLIN_TEST_PG=");
    dir_ = quotedAfter(*out, "RAVLIN_TEST_PG_DIR=");
  }
  ~OwnCluster() {
    if (!dir_.empty()) (void)run(testPostgresScript() + " stop '" + dir_ + "'");
  }
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  const std::string& url() const { return url_; }
  bool halt() const { return run(testPostgresScript() + " halt '" + dir_ + "'").has_value(); }
  bool resume() const { return run(testPostgresScript() + " resume '" + dir_ + "'").has_value(); }

 private:
  static std::string quotedAfter(const std::string& text, const std::string& name) {
    size_t at = text.find(name + "'");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return text.substr(at, text.find('\'', at) - at);
  }
  std::string url_;
  std::string dir_;
};

// The health check follows the database: 503 within a few seconds of it going
// away (never a request hanging for the TCP timeout), 200 again once it is back.
TEST(PostgresOutage, HealthFollowsTheDatabaseDownAndUp) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  OwnCluster pg;
  ASSERT_FALSE(pg.url().empty()) << "could not start a cluster";
  Server server = Server::OnPort(freePort(), {{"RAVLIN_DB", pg.url()}});
  const std::string health = server.url() + "/v1/health";
  ASSERT_EQ(request("GET", health).status, 200);

  ASSERT_TRUE(pg.halt());
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point start = Clock::now();
    Reply r = request("GET", health);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kUnreachable);
    EXPECT_LT(Clock::now() - start, 5s);
  }

  ASSERT_TRUE(pg.resume());
  Reply r;
  for (const Clock::time_point until = Clock::now() + 20s; Clock::now() < until;) {
    r = request("GET", health);
    if (r.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(request("GET", server.url() + "/v1/workflows").status, 200);
}

// A poll whose client takes in almost nothing: its socket's receive buffer is
// a few KiB and it never reads, so a large reply stalls until the server's
// write timeout gives up on it.
class StalledPoll {
 public:
  explicit StalledPoll(int port) {
    fd_ = connectLoopback(port, 4096);
    if (fd_ < 0) {
      ADD_FAILURE() << "connect failed";
      return;
    }
    const std::string body = R"({"timeout_sec":10})";
    const std::string req =
        "POST /v1/workers/poll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  }
  ~StalledPoll() { ::close(fd_); }
  StalledPoll(const StalledPoll&) = delete;
  StalledPoll& operator=(const StalledPoll&) = delete;

 private:
  int fd_ = -1;
};

// A task claimed for a poll whose reply never got through goes back to the
// queue, even when the database is down at that moment: once it is back, the
// next poll gets the task, under the attempt the lost reply carried. Given up
// instead, the task would stay "running" with no worker until its workflow
// timed out.
TEST(PostgresOutage, TaskWhoseReplyFailedDuringAnOutageIsHandedBackLater) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  OwnCluster pg;
  ASSERT_FALSE(pg.url().empty()) << "could not start a cluster";
  Server server = Server::OnPort(freePort(), {{"RAVLIN_DB", pg.url()},
                                              // Time enough to halt the cluster first.
                                              {"RAVLIN_WRITE_TIMEOUT", "6s"},
                                              {"RAVLIN_RECHECK_INTERVAL", "200ms"}});
  // Larger than what the two sockets' buffers hold between them.
  const std::string input = R"({"pad":")" + std::string(12 << 20, 'x') + R"("})";
  Reply created =
      request("POST", server.url() + "/v1/workflows",
              R"({"name":"big","timeout_sec":3600,"tasks":[{"name":"a","input":)" + input + "}]}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string wf = jsonField(created.body, "id");

  StalledPoll stalled(server.port());
  ASSERT_TRUE(server.waitForOutput("\"task claimed\""));
  ASSERT_TRUE(pg.halt());
  ASSERT_TRUE(server.waitForOutput("\"hand back failed\"", 20s)) << server.output();
  ASSERT_TRUE(pg.resume());

  Reply got = request("POST", server.url() + "/v1/workers/poll", R"({"timeout_sec":10})");
  EXPECT_EQ(got.status, 200) << got.body << got.error;
  EXPECT_EQ(jsonInt(got.body, "attempt"), 1);
  Reply tasks = request("GET", server.url() + "/v1/workflows/" + wf + "/tasks");
  EXPECT_EQ(jsonField(got.body, "task_id"), jsonField(tasks.body.substr(1), "id"));
}

// Connections the pool kept idle die with their server processes: when
// PostgreSQL restarts, or an operator ends the backends. The database answers
// again at once, and so must every request: none may be served a dead
// connection (the pool keeps up to five idle).
TEST(PostgresOutage, RequestsSucceedRightAfterPooledBackendsDie) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  OwnCluster pg;
  ASSERT_FALSE(pg.url().empty()) << "could not start a cluster";
  struct Case {
    const char* name;
    std::function<bool()> kill;
  };
  const Case cases[] = {
      {"backends terminated",
       [&] {
         // Ending a backend only asks it to go; wait until each has gone.
         const std::string pids = execSQL(
             pg.url(),
             "SELECT string_agg(pid::text, ',') FROM (SELECT pid FROM pg_stat_activity WHERE "
             "datname = current_database() AND pid <> pg_backend_pid() AND backend_type = "
             "'client backend' OFFSET 0) AS mine WHERE pg_terminate_backend(pid)");
         if (pids.empty()) return false;
         for (const Clock::time_point until = Clock::now() + 10s; Clock::now() < until;
              std::this_thread::sleep_for(20ms)) {
           if (execSQL(pg.url(), "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + pids +
                                     ")") == "0") {
             return true;
           }
         }
         return false;
       }},
      {"server restarted", [&] { return pg.halt() && pg.resume(); }},
  };
  Server server = Server::OnPort(freePort(), {{"RAVLIN_DB", pg.url()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several at once, so that the pool holds more than one idle connection.
    std::vector<std::thread> busy;
    for (int i = 0; i < 5; ++i) {
      busy.emplace_back([&] {
        EXPECT_EQ(request("POST", server.url() + "/v1/workflows", R"({"name":"before"})").status,
                  201);
      });
    }
    for (std::thread& t : busy)
      t.join();
    ASSERT_TRUE(c.kill());
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      Reply listed = request("GET", server.url() + "/v1/workflows");
      EXPECT_EQ(listed.status, 200) << listed.body;
    }
    Reply created = request("POST", server.url() + "/v1/workflows", R"({"name":"after"})");
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(request("GET", server.url() + "/v1/health").status, 200);
  }
}

// A TCP relay in front of the test cluster that, once armed, ends the first
// connection on which PostgreSQL reports a COMMIT right after passing that
// report on: the transaction has committed and the client was told so, but
// the connection is gone before the end of its pipeline (as when the
// database is shut down while a commit is under way).
class CommitCutter {
 public:
  explicit CommitCutter(const std::string& url) : url_(url) {
    // postgres://user@host:PORT/db?query
    const size_t hostEnd = url.find('/', url.find('@'));
    const size_t colon = url.rfind(':', hostEnd);
    target_ = std::stoi(url.substr(colon + 1, hostEnd - colon - 1));
    const ravlin::testing::Listening l = ravlin::testing::listenOnLoopback(64);
    listen_ = l.fd;
    if (listen_ < 0) return;
    port_ = l.port;
    // The relay reads the server's messages, which a GSSAPI reply would not frame.
    url_ = url.substr(0, colon + 1) + std::to_string(port_) + url.substr(hostEnd);
    url_ += (url_.find('?') == std::string::npos ? "?" : "&") + std::string("gssencmode=disable");
    accepter_ = std::thread([this] { accept(); });
  }
  ~CommitCutter() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : pumps_)
      t.join();
    ::close(listen_);
  }
  CommitCutter(const CommitCutter&) = delete;
  CommitCutter& operator=(const CommitCutter&) = delete;

  const std::string& url() const { return url_; }
  void arm() { armed_ = true; }
  bool cut() const { return cut_; }

 private:
  void accept() {
    for (;;) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      int server = connectLoopback(target_);
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  static bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Relays both ways; the server's side whole messages at a time.
  void pump(int client, int server) {
    std::string fromServer;
    bool open = server >= 0;
    while (open && !stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      char buf[65536];
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        open = n > 0 && sendAll(server, buf, static_cast<size_t>(n));
      }
      if (open && fds[1].revents != 0) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        open = n > 0;
        if (open) fromServer.append(buf, static_cast<size_t>(n));
        while (open && fromServer.size() >= 5) {
          const auto* b = reinterpret_cast<const unsigned char*>(fromServer.data());
          const size_t size = 1 + ((size_t{b[1]} << 24) | (size_t{b[2]} << 16) |
                                   (size_t{b[3]} << 8) | size_t{b[4]});
          if (fromServer.size() < size) break;
          open = sendAll(client, fromServer.data(), size);
          const bool commit = fromServer[0] == 'C' && fromServer.compare(5, 7, "COMMIT\0", 7) == 0;
          fromServer.erase(0, size);
          if (open && commit && armed_.exchange(false)) {
            cut_ = true;
            open = false;
          }
        }
      }
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  std::string url_;
  int target_ = 0;
  int port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> cut_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
};

// A batch of writes whose COMMIT PostgreSQL acknowledged has taken effect,
// even if the connection breaks before the rest of the pipeline's replies:
// reported as failed, the create would answer 500 for a workflow that exists,
// and the task its claim took would be handed to nobody, "running" until the
// workflow timed out.
TEST(PostgresOutage, BatchWhoseCommitWasAcknowledgedIsNotReportedAsFailed) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  const std::string url = freshPostgresURL();
  CommitCutter relay(url);
  Server server = Server::OnPort(freePort(), {{"RAVLIN_DB", relay.url()}});
  std::future<Reply> poll = std::async(std::launch::async, [&] {
    return request("POST", server.url() + "/v1/workers/poll", R"({"timeout_sec":20})");
  });
  // Parked, so that the create's batch carries the claim for it.
  for (const Clock::time_point until = Clock::now() + 10s; Clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (request("GET", server.url() + "/metrics").body.find("ravlin_waiting_polls 1") !=
        std::string::npos) {
      break;
    }
  }
  relay.arm();
  Reply created = request("POST", server.url() + "/v1/workflows",
                          R"({"name":"w","timeout_sec":3600,"tasks":[{"name":"t"}]})");
  Reply got = poll.get();
  ASSERT_TRUE(relay.cut()) << "no COMMIT was cut";
  EXPECT_EQ(execSQL(url, "SELECT count(*) FROM workflows"), "1");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(jsonField(got.body, "name"), "t");
  EXPECT_EQ(jsonInt(got.body, "attempt"), 1);
  EXPECT_EQ(execSQL(url, "SELECT status || ' ' || attempt FROM tasks"), "running 1");
}

// Servers started together on a fresh database take turns migrating: all of
// them come up and serve, and every migration is recorded once.
TEST(PostgresMigrations, ServersStartedTogetherOnAFreshDatabaseAllServe) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(
           std::string(std::getenv("RAVLIN_SOURCE_DIR")) + "/src/store/migrations/postgres")) {
    if (e.path().extension() == ".sql") ++files;
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string url = freshPostgresURL();
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<Server>(Server::Options{
          {{"RAVLIN_DB", url}, {"RAVLIN_PORT", std::to_string(freePort())}}, {}, false}));
    }
    for (auto& s : servers) {
      Reply r;
      for (const Clock::time_point until = Clock::now() + 30s; Clock::now() < until;) {
        r = request("GET", s->url() + "/v1/health");
        if (r.status == 200 || s->wait(0ms).has_value()) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(r.status, 200) << s->output();
    }
    EXPECT_EQ(execSQL(url, "SELECT COUNT(*) FROM schema_version"), std::to_string(files));
    Reply created = request("POST", servers[0]->url() + "/v1/workflows", R"({"name":"n"})");
    EXPECT_EQ(created.status, 201) << created.body;
    Reply got =
        request("GET", servers[2]->url() + "/v1/workflows/" + jsonField(created.body, "id"));
    EXPECT_EQ(got.status, 200) << got.body;
    servers.clear();
    dropPostgresDatabase(url);
  }
}

}  // namespace
}  // namespace ravlin::e2e
