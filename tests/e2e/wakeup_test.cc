// A parked poll is woken by the event that made a task ready, not by the
// periodic re-check: every server here re-checks once an hour, so a poll that
// returns a task within seconds was woken by its event. Clients that hang up
// around a hand-out lose no task.
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/harness.h"
#include "testing/fresh_database.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kNoRecheck = {{"RAVLIN_RECHECK_INTERVAL", "1h"}};

std::string freshDSN(const std::string& kind) {
  return kind == "postgres" ? freshPostgresURL() : tempDir() + "/wakeup.db";
}

Server startServer(const std::string& dsn) {
  std::map<std::string, std::string> env = kNoRecheck;
  env["RAVLIN_DB"] = dsn;
  Server s = Server::OnPort(freePort(), env);
  // Were the setting refused, the default re-check would wake every poll.
  EXPECT_EQ(s.output().find("RAVLIN_RECHECK_INTERVAL"), std::string::npos) << s.output();
  return s;
}

std::string pollBody(int timeoutSec) {
  return R"({"timeout_sec":)" + std::to_string(timeoutSec) + "}";
}

struct Timed {
  Reply reply;
  Clock::time_point at;  // when the reply arrived
};

// A poll that is still out after a second holds no task: it is parked.
std::future<Timed> parkPoll(const std::string& base, int timeoutSec) {
  auto f = std::async(std::launch::async, [base, timeoutSec] {
    Reply r = request("POST", base + "/v1/workers/poll", pollBody(timeoutSec));
    return Timed{std::move(r), Clock::now()};
  });
  EXPECT_EQ(f.wait_for(1s), std::future_status::timeout) << "the poll returned before any event";
  return f;
}

std::string createWorkflow(const std::string& base, const std::string& body) {
  Reply r = request("POST", base + "/v1/workflows", body);
  EXPECT_EQ(r.status, 201) << r.body << r.error;
  return jsonField(r.body, "id");
}

// Claims the next task at once; its id.
std::string claimNow(const std::string& base, const std::string& name) {
  Reply r = request("POST", base + "/v1/workers/poll", pollBody(5));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(jsonField(r.body, "name"), name);
  return jsonField(r.body, "task_id");
}

double secondsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// A poll on a bare socket, so that the test decides when its client goes
// away: hangUp() ends the client's side of the stream, which the server takes
// for a client that is gone, while the reply, if any, can still be read.
class RawPoll {
 public:
  RawPoll(int port, int timeoutSec) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) {
      ADD_FAILURE() << "connect failed";
      return;
    }
    const std::string body = pollBody(timeoutSec);
    const std::string req =
        "POST /v1/workers/poll HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  }
  ~RawPoll() { ::close(fd_); }
  RawPoll(const RawPoll&) = delete;
  RawPoll& operator=(const RawPoll&) = delete;

  void hangUp() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sent until it closed its side, or until `limit`.
  std::string readAll(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// The status code of a raw reply, 0 when there is none.
int statusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(raw.c_str() + 9);
}

std::string bodyOf(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

class WakeupTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  }
};

TEST_P(WakeupTest, EventsOnTheSameServerWakeParkedPoll) {
  struct Case {
    const char* name;
    // Makes the state the event acts on; returns what it acts on.
    std::function<std::string(const std::string& base)> prepare;
    std::function<void(const std::string& base, const std::string& subject)> event;
    const char* task;
    long long attempt;
    // Seconds from the event to the poll's reply.
    double earliest, latest;
  };
  const Case cases[] = {
      {"workflow created", [](const std::string&) { return std::string(); },
       [](const std::string& base, const std::string&) {
         createWorkflow(base, R"({"name":"w","tasks":[{"name":"fresh"}]})");
       },
       "fresh", 1, 0, 3},
      {"dependency completed",
       [](const std::string& base) {
         createWorkflow(base, R"({"name":"w","tasks":[{"name":"first"},)"
                              R"({"name":"second","depends_on":["first"]}]})");
         return claimNow(base, "first");
       },
       [](const std::string& base, const std::string& task) {
         EXPECT_EQ(request("POST", base + "/v1/tasks/" + task + "/complete", "{}").status, 200);
       },
       "second", 1, 0, 3},
      // The first retry waits 5 s (scheduled in whole seconds, so 4 to 5 s
      // from now); the poll must get it then, and not before.
      {"retry fell due",
       [](const std::string& base) {
         createWorkflow(base, R"({"name":"w","tasks":[{"name":"flaky","max_attempts":3}]})");
         return claimNow(base, "flaky");
       },
       [](const std::string& base, const std::string& task) {
         EXPECT_EQ(
             request("POST", base + "/v1/tasks/" + task + "/fail", R"({"error":"boom"})").status,
             200);
       },
       "flaky", 2, 3.5, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = startServer(freshDSN(GetParam()));
    std::string subject = c.prepare(s.url());
    auto poll = parkPoll(s.url(), 20);
    const Clock::time_point event = Clock::now();
    c.event(s.url(), subject);
    Timed got = poll.get();
    EXPECT_EQ(got.reply.status, 200) << got.reply.body << got.reply.error;
    EXPECT_EQ(jsonField(got.reply.body, "name"), c.task);
    EXPECT_EQ(jsonInt(got.reply.body, "attempt"), c.attempt);
    const double took = secondsSince(event, got.at);
    EXPECT_GE(took, c.earliest);
    EXPECT_LE(took, c.latest);
  }
}

// A poll whose client hangs up while parked leaves the queue: the task made
// ready later goes to the next poll, as its first attempt, and only to it.
TEST_P(WakeupTest, ClientGoneWhileParkedIsHandedNothing) {
  Server s = startServer(freshDSN(GetParam()));
  RawPoll gone(s.port(), 30);
  std::this_thread::sleep_for(1s);
  gone.hangUp();
  const std::string raw = gone.readAll(5s);
  EXPECT_NE(statusOf(raw), 200) << raw;
  std::this_thread::sleep_for(300ms);

  auto poll = parkPoll(s.url(), 20);
  createWorkflow(s.url(), R"({"name":"w","tasks":[{"name":"later"}]})");
  Timed got = poll.get();
  ASSERT_EQ(got.reply.status, 200) << got.reply.body;
  EXPECT_EQ(jsonField(got.reply.body, "name"), "later");
  EXPECT_EQ(jsonInt(got.reply.body, "attempt"), 1);
  const std::string task = jsonField(got.reply.body, "task_id");
  EXPECT_EQ(countOf(s.output(), R"("msg":"task claimed","task_id":")" + task + "\""), 1u);
  EXPECT_EQ(s.output().find("task handed back"), std::string::npos) << s.output();
}

// A client that hangs up just as a task becomes ready for it races the
// hand-out. Whichever side wins, the task reaches exactly one client that
// reads it: the one that hung up, when its reply carries the task, or else
// the next poll, as its first attempt. Every claim of a task that did not
// reach a reader is followed by a hand-back.
TEST_P(WakeupTest, ClientGoneDuringHandOutLosesNoTask) {
  struct Case {
    const char* name;
    bool readyFirst;  // the task is ready before the poll arrives
  };
  const Case cases[] = {{"ready before the poll", true}, {"ready while parked", false}};
  constexpr int kRounds = 8;
  Server s = startServer(freshDSN(GetParam()));
  std::vector<std::string> tasks;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(round));
      const std::string name = "t" + std::to_string(tasks.size());
      const std::string wf = R"({"name":"w","tasks":[{"name":")" + name + R"("}]})";
      if (c.readyFirst) createWorkflow(s.url(), wf);
      RawPoll gone(s.port(), 30);
      if (c.readyFirst) {
        gone.hangUp();
      } else {
        std::this_thread::sleep_for(300ms);
        createWorkflow(s.url(), wf);
        gone.hangUp();
      }
      const std::string raw = gone.readAll(5s);
      std::string task;
      if (statusOf(raw) == 200) {
        EXPECT_EQ(jsonField(bodyOf(raw), "name"), name);
        EXPECT_EQ(jsonInt(bodyOf(raw), "attempt"), 1);
        task = jsonField(bodyOf(raw), "task_id");
      } else {
        Reply next = request("POST", s.url() + "/v1/workers/poll", pollBody(10));
        ASSERT_EQ(next.status, 200) << "task lost after the client hung up; its reply: " << raw;
        EXPECT_EQ(jsonField(next.body, "name"), name);
        EXPECT_EQ(jsonInt(next.body, "attempt"), 1);
        task = jsonField(next.body, "task_id");
      }
      EXPECT_EQ(request("POST", s.url() + "/v1/tasks/" + task + "/complete", "{}").status, 200);
      tasks.push_back(task);
    }
  }
  // Nothing else is left to hand out.
  EXPECT_EQ(request("POST", s.url() + "/v1/workers/poll", pollBody(1)).status, 204);
  const std::string out = s.output();
  for (const std::string& task : tasks) {
    SCOPED_TRACE(task);
    const size_t claimed = countOf(out, R"("msg":"task claimed","task_id":")" + task + "\"");
    EXPECT_GE(claimed, 1u);
    EXPECT_LE(claimed, 1 + countOf(out, R"("msg":"task handed back","task_id":")" + task + "\""));
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, WakeupTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

std::string databaseName(const std::string& url) {
  std::string noQuery = url.substr(0, url.find('?'));
  return noQuery.substr(noQuery.rfind('/') + 1);
}

// The backends of the database that listen for notices (the servers' listener
// connections), as "pid,pid,..." in pid order. Asked on the maintenance
// database, which stays reachable while the servers' own is closed to new
// connections.
std::string listenerPids(const std::string& db) {
  return execSQL(testing::envOr("RAVLIN_TEST_PG"),
                 "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM "
                 "pg_stat_activity WHERE datname = '" +
                     db + "' AND query LIKE 'LISTEN%'");
}

std::string terminateListeners(const std::string& db) {
  return execSQL(testing::envOr("RAVLIN_TEST_PG"),
                 "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                     db + "' AND query LIKE 'LISTEN%'");
}

std::set<std::string> split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.insert(item);
  return out;
}

// Waits until both servers listen again, on connections other than `old`.
bool awaitNewListeners(const std::string& db, const std::set<std::string>& old) {
  for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    std::set<std::string> now = split(listenerPids(db));
    bool fresh = now.size() == 2;
    for (const std::string& pid : now)
      fresh = fresh && old.count(pid) == 0;
    if (fresh) return true;
  }
  return false;
}

// Two servers on one PostgreSQL database: a workflow created through B wakes
// a poll parked on A, through B's notice, also after A's listener connection
// was cut, and even when the notice went out while A was not listening.
TEST(WakeupAcrossServers, NoticeFromOtherServerWakesParkedPoll) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  enum class Listener { kUp, kReconnected, kDownAtCreate };
  struct Case {
    const char* name;
    Listener listener;
    double latest;  // seconds from the create, or from the reconnect, to the reply
  };
  const Case cases[] = {
      {"notice heard", Listener::kUp, 3},
      {"listener reconnected before the create", Listener::kReconnected, 3},
      // The notice is lost; the reconnect wakes every tenant with waiters.
      // Reconnect attempts back off up to 2 s.
      {"listener down at the create", Listener::kDownAtCreate, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dsn = freshPostgresURL();
    const std::string db = databaseName(dsn);
    Server a = startServer(dsn);
    Server b = startServer(dsn);
    const std::string wf = R"({"name":"w","tasks":[{"name":"remote"}]})";
    // A server reports healthy before its listener has connected.
    std::set<std::string> listeners;
    for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      listeners = split(listenerPids(db));
      if (listeners.size() >= 2) break;
    }
    ASSERT_EQ(listeners.size(), 2u) << "one listener per server";

    if (c.listener == Listener::kReconnected) {
      EXPECT_EQ(terminateListeners(db), "2");
      ASSERT_TRUE(awaitNewListeners(db, listeners));
    }
    auto poll = parkPoll(a.url(), 20);
    Clock::time_point from;
    if (c.listener == Listener::kDownAtCreate) {
      // Closed to new connections, the database keeps the listeners from
      // coming back; the servers' pooled connections still serve the create.
      testing::adminExec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
      EXPECT_EQ(terminateListeners(db), "2");
      createWorkflow(b.url(), wf);
      EXPECT_EQ(poll.wait_for(1s), std::future_status::timeout) << "woken although nobody listened";
      from = Clock::now();
      testing::adminExec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
    } else {
      from = Clock::now();
      createWorkflow(b.url(), wf);
    }
    Timed got = poll.get();
    EXPECT_EQ(got.reply.status, 200) << got.reply.body << got.reply.error;
    EXPECT_EQ(jsonField(got.reply.body, "name"), "remote");
    EXPECT_EQ(jsonInt(got.reply.body, "attempt"), 1);
    EXPECT_LE(secondsSince(from, got.at), c.latest);
    EXPECT_EQ(b.output().find("task claimed"), std::string::npos) << "B had no poll";
  }
}

// A completion through B that makes a dependent ready wakes a poll parked on
// A: B's completion tells the other servers in its own commit.
TEST(WakeupAcrossServers, CompletionOnOtherServerWakesParkedPoll) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  const std::string dsn = freshPostgresURL();
  const std::string db = databaseName(dsn);
  Server a = startServer(dsn);
  Server b = startServer(dsn);
  for (auto until = Clock::now() + 15s; Clock::now() < until && split(listenerPids(db)).size() < 2;
       std::this_thread::sleep_for(50ms)) {
  }
  ASSERT_EQ(split(listenerPids(db)).size(), 2u) << "one listener per server";
  createWorkflow(
      b.url(),
      R"({"name":"w","tasks":[{"name":"first"},{"name":"second","depends_on":["first"]}]})");
  const std::string first = claimNow(b.url(), "first");
  auto poll = parkPoll(a.url(), 20);
  const Clock::time_point from = Clock::now();
  EXPECT_EQ(request("POST", b.url() + "/v1/tasks/" + first + "/complete", "{}").status, 200);
  Timed got = poll.get();
  EXPECT_EQ(got.reply.status, 200) << got.reply.body << got.reply.error;
  EXPECT_EQ(jsonField(got.reply.body, "name"), "second");
  EXPECT_LE(secondsSince(from, got.at), 3);
}

}  // namespace
}  // namespace ravlin::e2e
