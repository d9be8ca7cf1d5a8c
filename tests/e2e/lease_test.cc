// Leases, heartbeats and reports that name their attempt, against the real
// server on both databases. Leases are short; the retry after an expiry
// follows the first fixed delay (5 s).
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/api_fixture.h"
#include "store/clock.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;

// Compared with the whole reply body, newline included. This 409 body also answers a report that
// names another attempt than the current one, even while the task is running.
const std::string kNotRunning = "{\"error\":\"task is not running\"}\n";
const std::string kBadBody = "{\"error\":\"invalid request body\"}\n";
const std::string kNotFound = "{\"error\":\"task not found\"}\n";

// Runs against a server on each database. Leases are claimed through poll(), reports go through
// report(), and results are checked both in the stored row (task()) and in the server's log
// (expiries()).
class LeaseTest : public APITest {
 protected:
  // leaseExpiresAt stays 0 when the reply had no lease member, so a plain poll can be told from a
  // leased one.
  struct Claimed {
    std::string id;
    long long attempt = 0;
    long long leaseExpiresAt = 0;
    std::string body;
  };
  // One poll that must hand out a task.
  Claimed poll(const std::string& key, const std::string& body) {
    Reply r = call("POST", "/v1/workers/poll", key, body);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. After
    // a failure the caller still gets a Claimed, so tests that depend on the attempt check it
    // again.
    EXPECT_EQ(r.status, 200) << r.body;
    Claimed c{jsonField(r.body, "task_id"), jsonInt(r.body, "attempt"), 0, r.body};
    if (r.body.find("\"lease_expires_at\"") != std::string::npos) {
      c.leaseExpiresAt = jsonInt(r.body, "lease_expires_at");
    }
    return c;
  }
  Reply report(const std::string& key, const std::string& id, const std::string& what,
               const std::string& body) {
    return call("POST", "/v1/tasks/" + id + "/" + what, key, body);
  }
  // The columns go into the SELECT as written, and callers join several with || into one value. A
  // NULL in such a join makes the whole value NULL, hence the coalesce where a lease may be
  // absent.
  std::string task(const std::string& id, const std::string& columns) {
    return sql("SELECT " + columns + " FROM tasks WHERE id = '" + id + "'");
  }
  // Waits until the server has logged the expiry of `n` leases in all.
  bool waitForExpiries(size_t n, std::chrono::seconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (expiries().size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Reads only the log of the process server_ holds now. A test that replaces server_ or starts a
  // second server does not see the other process's expiries here.
  std::vector<std::string> expiries() const {
    std::vector<std::string> out;
    for (const std::string& line : server_->lines()) {
      if (jsonField(line, "msg") == "task lease expired") out.push_back(line);
    }
    return out;
  }
  // The server's clock: std::time may read a coarse clock that lags it by a
  // tick, and so still show the last second just after the server's turned.
  static long long now() { return store::nowUnix(); }
};

TEST_P(LeaseTest, PollAsksForALease) {
  std::string key = keyFor("acme");
  // Just outside the range 1 to 86400, or not an integer. 86400 itself is accepted below.
  const char* bad[] = {
      R"({"lease_sec":0})",    R"({"lease_sec":-1})",  R"({"lease_sec":86401})",
      R"({"lease_sec":"30"})", R"({"lease_sec":1.5})", R"({"timeout_sec":1,"lease_sec":true})",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    Reply r = call("POST", "/v1/workers/poll", key, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kBadBody);
  }
  createWorkflow(key, R"({"name":"w","tasks":[{"name":"a","input":{"n":1}},{"name":"b"}]})");
  // Read before the poll, while the upper bound reads the clock after it, so the server's own
  // reading lies between the two however slow the request is.
  const long long before = now();
  Claimed a = poll(key, R"({"timeout_sec":5,"lease_sec":86400})");
  // One member after the existing ones; a plain poll's reply is as before.
  std::smatch m;
  // Matches the entire body, so an extra or reordered member fails. The input arrives as a string
  // holding JSON, which is why its quotes are escaped.
  ASSERT_TRUE(std::regex_match(
      a.body, m,
      std::regex(R"(\{"task_id":"[^"]+","name":"a","input":"\{\\"n\\":1\}","attempt":1,)"
                 R"("lease_expires_at":(\d+)\}\n)")))
      << a.body;
  // Held at least as long as asked: it runs out at the start of a second.
  EXPECT_GE(a.leaseExpiresAt, before + 86401);
  EXPECT_LE(a.leaseExpiresAt, now() + 86401);
  // A null lease_sec counts as none: the reply has no lease member and the column stays NULL, read
  // here as -1.
  Claimed b = poll(key, R"({"timeout_sec":5,"lease_sec":null})");
  EXPECT_EQ(b.body.find("lease"), std::string::npos) << b.body;
  EXPECT_EQ(task(b.id, "coalesce(lease_expires_at, -1)"), "-1");
}

// Two tenants lose a worker at the same time. One task has attempts left and is retried, the other
// allows a single attempt and takes its workflow down with it.
TEST_P(LeaseTest, DeadWorkersTaskComesBackAsTheNextAttempt) {
  std::string acme = keyFor("acme"), solo = keyFor("solo");
  std::string wf = createWorkflow(acme, R"({"name":"w","tasks":[{"name":"a"}]})");
  std::string last =
      createWorkflow(solo, R"({"name":"last","tasks":[{"name":"a","max_attempts":1}]})");
  Claimed first = poll(acme, R"({"lease_sec":1})");
  Claimed only = poll(solo, R"({"lease_sec":1})");
  // Both workers vanish.
  ASSERT_TRUE(waitForExpiries(2, 4s)) << server_->output();
  std::vector<std::string> lines = expiries();
  ASSERT_EQ(lines.size(), 2u);
  Reply metrics = call("GET", "/metrics", kAdminKey);
  // The newline in front ties the match to the start of a line, and the one behind keeps 2 from
  // matching 20. The counter covers both tenants.
  EXPECT_NE(metrics.body.find("\nravlin_task_leases_expired_total 2\n"), std::string::npos)
      << metrics.body;
  for (const std::string& line : lines) {
    const std::string id = jsonField(line, "task_id");
    ASSERT_TRUE(id == first.id || id == only.id) << line;
    EXPECT_EQ(jsonField(line, "level"), "WARN") << line;
    EXPECT_EQ(jsonField(line, "task_name"), "a");
    EXPECT_EQ(jsonField(line, "workflow_id"), id == first.id ? wf : last);
    EXPECT_EQ(jsonInt(line, "attempt"), 1);
    // Checks the order of the members too, with attempt as the last one before the closing brace.
    EXPECT_NE(line.find(R"("level":"WARN","msg":"task lease expired","task_id":")" + id +
                        R"(","task_name":"a","workflow_id":")" + (id == first.id ? wf : last) +
                        R"(","attempt":1})"),
              std::string::npos)
        << line;
  }
  waitForStatus(solo, last, "failed");
  EXPECT_EQ(task(only.id, "status || ' ' || error"), "failed lease expired");

  // The next attempt after the usual retry delay.
  EXPECT_EQ(task(first.id, "status || ' ' || error"), "pending lease expired");
  // The poll waits up to 10 s, longer than the 5 s retry delay, so a single call is enough.
  Claimed second = poll(acme, R"({"timeout_sec":10,"lease_sec":30})");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.attempt, 2);
  Reply done = report(acme, second.id, "complete", R"({"output":1,"attempt":2})");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{}");
  waitForStatus(acme, wf, "completed");
}

TEST_P(LeaseTest, HeartbeatsKeepASlowWorkersTask) {
  std::string key = keyFor("acme");
  std::string wf = createWorkflow(key, R"({"name":"w","tasks":[{"name":"a"},{"name":"b"}]})");
  Claimed a = poll(key, R"({"lease_sec":2})");
  Claimed b = poll(key, R"({"lease_sec":2})");
  // Counts every reply other than 204, so a failed request shows up here as well as a task handed
  // to the wrong worker.
  std::atomic<int> stolen{0};
  // A jthread, so that a failed assertion below still stops and joins it.
  std::jthread other([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (call("POST", "/v1/workers/poll", key, R"({"timeout_sec":1})").status != 204) ++stolen;
    }
  });
  // Three lease periods, a heartbeat every third of one; b's worker also
  // changes its lease on the way.
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(666ms);
    for (const Claimed* c : {&a, &b}) {
      // a's heartbeat names no length and gets the 2 s of its poll again; b asks for 3 s.
      const std::string body = c == &a ? R"({"attempt":1})" : R"({"attempt":1,"lease_sec":3})";
      Reply r = report(key, c->id, "heartbeat", body);
      ASSERT_EQ(r.status, 200) << r.body;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(
          r.body, m, std::regex(R"(\{"lease_expires_at":(\d+),"cancelled":false\}\n)")))
          << r.body;
      const long long until = std::stoll(m[1]);
      // A heartbeat handled in second 100 with a 2 s lease gives 103. The check may run in second
      // 100 or 101, allowing 102 to 103 or 103 to 104, so one turn of the second in between does
      // no harm.
      EXPECT_GE(until, now() + (c == &a ? 2 : 3));
      EXPECT_LE(until, now() + (c == &a ? 2 : 3) + 1);
    }
  }
  // Joined before the count is read, so that the poll still in flight is counted. This can take up
  // to its 1 s timeout.
  other.request_stop();
  other.join();
  EXPECT_EQ(stolen.load(), 0);
  EXPECT_TRUE(expiries().empty()) << server_->output();
  EXPECT_EQ(report(key, a.id, "complete", R"({"output":"a","attempt":1})").status, 200);
  // Without an attempt the report is accepted because the task is running.
  EXPECT_EQ(report(key, b.id, "complete", R"({"output":"b"})").status, 200);
  waitForStatus(key, wf, "completed");
}

TEST_P(LeaseTest, StaleWorkerCannotTouchTheNextAttempt) {
  std::string key = keyFor("acme");
  constexpr int kTasks = 12;
  std::string tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + R"("})";
  std::string wf = createWorkflow(key, R"({"name":"w","tasks":[)" + tasks + "]}");
  // The 5 s retry delay keeps a task whose lease ends during this loop from being handed out
  // again, so each poll gets a different one.
  std::vector<Claimed> stale;
  for (int i = 0; i < kTasks; ++i)
    stale.push_back(poll(key, R"({"lease_sec":1})"));
  // The first workers stall past their leases; others take attempt 2.
  ASSERT_TRUE(waitForExpiries(kTasks, 4s));
  // Keyed by task id: a size of 12 proves that each task came back exactly once. The 60 s lease
  // keeps attempt 2 from expiring during the race.
  std::map<std::string, Claimed> fresh;
  for (int i = 0; i < kTasks; ++i) {
    Claimed c = poll(key, R"({"timeout_sec":10,"lease_sec":60})");
    EXPECT_EQ(c.attempt, 2);
    fresh[c.id] = c;
  }
  ASSERT_EQ(fresh.size(), static_cast<size_t>(kTasks));

  // Includes the lease, so a stale heartbeat that extended the new worker's lease would show.
  const std::string before = task(stale[0].id, "status || attempt || lease_expires_at || error");
  for (const char* what : {"heartbeat", "complete", "fail"}) {
    SCOPED_TRACE(what);
    Reply r = report(key, stale[0].id, what, R"({"attempt":1,"output":"old","error":"old"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, kNotRunning);
    EXPECT_EQ(task(stale[0].id, "status || attempt || lease_expires_at || error"), before);
  }
  // The two completions race; the newer attempt wins every time.
  std::vector<std::thread> racers;
  std::map<std::string, std::pair<long, long>> results;  // id → (old, new) status
  std::mutex mu;
  for (const auto& [id, c] : fresh) {
    racers.emplace_back([&, id = id] {
      // The old report runs on its own thread while this one sends the new, so either may reach
      // the server first.
      auto oldReply = std::async(std::launch::async, [&] {
        return report(key, id, "complete", R"({"output":"old","attempt":1})").status;
      });
      long newStatus = report(key, id, "complete", R"({"output":"new","attempt":2})").status;
      long oldStatus = oldReply.get();
      std::lock_guard lock(mu);
      results[id] = {oldStatus, newStatus};
    });
  }
  for (auto& t : racers)
    t.join();
  for (const auto& [id, r] : results) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r.first, 409);
    EXPECT_EQ(r.second, 200);
    // The output is stored as JSON text, so the string keeps its quotes.
    EXPECT_EQ(task(id, "status || ' ' || output"), "completed \"new\"");
  }
  std::string out = waitForStatus(key, wf, "completed");
  EXPECT_NE(out.find("new"), std::string::npos);
  EXPECT_EQ(out.find("old"), std::string::npos);
}

TEST_P(LeaseTest, RetriedFailReportCannotFailTheNextAttempt) {
  std::string key = keyFor("acme");
  std::string wf = createWorkflow(key, R"({"name":"w","tasks":[{"name":"a"}]})");
  Claimed first = poll(key, R"({"timeout_sec":5})");
  const std::string fail = R"({"error":"boom","attempt":1})";
  EXPECT_EQ(report(key, first.id, "fail", fail).status, 200);
  // The worker's HTTP client sends it again, before and after the next claim.
  EXPECT_EQ(report(key, first.id, "fail", fail).body, kNotRunning);
  Claimed second = poll(key, R"({"timeout_sec":10})");
  ASSERT_EQ(second.attempt, 2);
  Reply again = report(key, first.id, "fail", fail);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, kNotRunning);
  EXPECT_EQ(task(first.id, "status || ' ' || attempt"), "running 2");
  EXPECT_EQ(report(key, second.id, "complete", R"({"output":2,"attempt":2})").status, 200);
  waitForStatus(key, wf, "completed");
}

TEST_P(LeaseTest, LateReportsBeforeTheNextClaimAreAccepted) {
  std::string key = keyFor("acme");
  std::string wf = createWorkflow(
      key, R"({"name":"w","tasks":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]})");
  // Names are read from the database, so the test does not depend on the order in which tasks are
  // handed out.
  std::map<std::string, Claimed> byName;
  for (int i = 0; i < 4; ++i) {
    Claimed c = poll(key, R"({"lease_sec":1})");
    byName[task(c.id, "name")] = c;
  }
  ASSERT_TRUE(waitForExpiries(4, 4s));
  // Within the retry delay, so nobody has claimed them again.
  const std::string a = byName["a"].id, b = byName["b"].id, c = byName["c"].id, d = byName["d"].id;
  // An expired lease alone does not end the attempt: its worker may still finish while the task is
  // pending and unclaimed.
  EXPECT_EQ(report(key, a, "complete", R"({"output":"a","attempt":1})").status, 200);
  EXPECT_EQ(task(a, "status || ' ' || attempt || ' ' || output"), "completed 1 \"a\"");

  Reply beat = report(key, b, "heartbeat", R"({"attempt":1,"lease_sec":60})");
  EXPECT_EQ(beat.status, 200) << beat.body;
  EXPECT_GE(jsonInt(beat.body, "lease_expires_at"), now() + 60);
  // The heartbeat puts the task back to running under the same attempt and clears the expiry
  // error, hence nothing after the last space.
  EXPECT_EQ(task(b, "status || ' ' || attempt || ' ' || error"), "running 1 ");
  EXPECT_EQ(report(key, b, "complete", R"({"output":"b","attempt":1})").status, 200);

  EXPECT_EQ(report(key, c, "fail", R"({"error":"worker error","attempt":1})").status, 200);
  EXPECT_EQ(task(c, "status || ' ' || attempt || ' ' || error"), "pending 1 worker error");
  // Once the worker itself has reported the failure, attempt 1 is over. Unlike after a mere
  // expiry, neither a report nor a heartbeat can reach it.
  EXPECT_EQ(report(key, c, "fail", R"({"error":"again","attempt":1})").body, kNotRunning);
  EXPECT_EQ(report(key, c, "heartbeat", R"({"attempt":1})").body, kNotRunning);

  // A report without an attempt keeps today's rule: the task is not running.
  EXPECT_EQ(report(key, d, "complete", R"({"output":"d"})").body, kNotRunning);
  EXPECT_EQ(report(key, d, "fail", R"({"error":"d"})").body, kNotRunning);
  EXPECT_EQ(task(d, "status || ' ' || error"), "pending lease expired");

  // c and d come back as attempt 2, and the workflow completes.
  for (int i = 0; i < 2; ++i) {
    // Only c and d are left, as a and b were completed above under attempt 1.
    Claimed next = poll(key, R"({"timeout_sec":10,"lease_sec":30})");
    EXPECT_EQ(next.attempt, 2);
    EXPECT_EQ(report(key, next.id, "complete", R"({"output":2,"attempt":2})").status, 200);
  }
  waitForStatus(key, wf, "completed");
}

TEST_P(LeaseTest, HeartbeatRules) {
  std::string key = keyFor("acme"), other = keyFor("other");
  std::string wf =
      createWorkflow(key, R"({"name":"w","tasks":[{"name":"leased"},{"name":"plain"}]})");
  Claimed leased = poll(key, R"({"lease_sec":60})");
  Claimed plain = poll(key, R"({})");
  struct Case {
    const char* name;
    std::string id;
    std::string apiKey;
    std::string body;
    long status;
    std::string reply;
  };
  // Another tenant's task answers just like an unknown one. A heartbeat only renews: it cannot
  // give a lease to a task claimed without one, even with lease_sec.
  const Case cases[] = {
      {"unknown task", "task_nope", key, R"({"attempt":1})", 404, kNotFound},
      {"other tenant's", leased.id, other, R"({"attempt":1})", 404, kNotFound},
      {"no attempt", leased.id, key, R"({"lease_sec":5})", 400, kBadBody},
      {"null attempt", leased.id, key, R"({"attempt":null})", 400, kBadBody},
      {"not JSON", leased.id, key, R"({"attempt":)", 400, kBadBody},
      {"lease too short", leased.id, key, R"({"attempt":1,"lease_sec":0})", 400, kBadBody},
      {"lease too long", leased.id, key, R"({"attempt":1,"lease_sec":86401})", 400, kBadBody},
      {"other attempt", leased.id, key, R"({"attempt":2})", 409, kNotRunning},
      {"not leased", plain.id, key, R"({"attempt":1,"lease_sec":30})", 409, kNotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("POST", "/v1/tasks/" + c.id + "/heartbeat", c.apiKey, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  Reply ok = report(key, leased.id, "heartbeat", R"({"attempt":1})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(
      std::regex_match(ok.body, std::regex(R"(\{"lease_expires_at":\d+,"cancelled":false\}\n)")))
      << ok.body;

  // The workflow is cancelled: the worker may stop.
  ASSERT_EQ(call("POST", "/v1/workflows/" + wf + "/cancel", key).status, 204);
  // The lease is still renewed with 200 after the cancel; only the flag tells the worker. Its
  // completion is accepted too.
  Reply cancelled = report(key, leased.id, "heartbeat", R"({"attempt":1})");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_NE(cancelled.body.find(R"(,"cancelled":true})"), std::string::npos) << cancelled.body;

  // A finished task is not running, whatever the body says.
  ASSERT_EQ(report(key, leased.id, "complete", R"({"attempt":1})").status, 200);
  // This body lacks the attempt and has a lease of 0, each a 400 on the running task above. The
  // 409 shows that the task's state is checked first.
  Reply done = report(key, leased.id, "heartbeat", R"({"lease_sec":0})");
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body, kNotRunning);
}

TEST_P(LeaseTest, DefaultLeaseAppliesToPlainPolls) {
  // expiries() follows server_, so from here it reads the new process's log.
  server_ = std::make_unique<Server>(Server::OnPort(
      freePort(),
      {{"RAVLIN_DB", dsn_}, {"RAVLIN_ADMIN_KEY", kAdminKey}, {"RAVLIN_DEFAULT_LEASE", "1s"}}));
  std::string key = keyFor("acme");
  std::string wf = createWorkflow(key, R"({"name":"w","tasks":[{"name":"a"},{"name":"b"}]})");
  const long long before = now();
  Claimed plain = poll(key, R"({"timeout_sec":5})");
  Claimed own = poll(key, R"({"lease_sec":600})");
  // The 1 s default plus the extra second; the poll's own 600 s takes precedence over the default.
  EXPECT_GE(plain.leaseExpiresAt, before + 2);
  EXPECT_LE(plain.leaseExpiresAt, now() + 2);
  EXPECT_GE(own.leaseExpiresAt, before + 601);
  ASSERT_TRUE(waitForExpiries(1, 4s));
  // Leaves time for a wrong second expiry to appear, of either task, before the exact count.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(expiries().size(), 1u);
  EXPECT_EQ(jsonField(expiries()[0], "task_id"), plain.id);
  EXPECT_EQ(task(own.id, "status"), "running");
}

TEST_P(LeaseTest, ServersSharingADatabaseExpireATaskOnce) {
  if (GetParam() != "postgres") GTEST_SKIP() << "one server per SQLite file";
  Server second =
      Server::OnPort(freePort(), {{"RAVLIN_DB", dsn_}, {"RAVLIN_ADMIN_KEY", kAdminKey}});
  std::string key = keyFor("acme");
  constexpr int kTasks = 20;
  std::string tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + R"("})";
  createWorkflow(key, R"({"name":"w","tasks":[)" + tasks + "]}");
  for (int i = 0; i < kTasks; ++i)
    poll(key, R"({"lease_sec":1})");
  // A fixed wait instead of waitForExpiries(): the expiries are split between two logs, and
  // stopping at the 20th would miss a task logged twice.
  std::this_thread::sleep_for(3500ms);
  size_t onSecond = 0;
  for (const std::string& line : second.lines())
    onSecond += jsonField(line, "msg") == "task lease expired";
  EXPECT_EQ(expiries().size() + onSecond, static_cast<size_t>(kTasks));
  // Nobody polls after the expiry, so every task must still be pending on attempt 1.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks WHERE status = 'pending' AND attempt = 1 AND "
                "error = 'lease expired'"),
            std::to_string(kTasks));
}

// The parameter becomes the suffix of the test names, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Databases, LeaseTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::e2e
