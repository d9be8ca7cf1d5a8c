// Two servers on one PostgreSQL database, and a server killed mid-load: no
// task handed out twice, nothing acknowledged lost.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/harness.h"
#include "json/value.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Claims and completes tasks (output: the task's name) until told to stop.
// Reports are retried until some reply arrives, as a real worker would.
struct WorkerPool {
  std::mutex mu;
  std::multiset<std::string> handedOut;  // guarded by mu
  std::set<std::string> acknowledged;    // completions answered 200; guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  void start(int n, std::function<std::string()> baseURL) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, baseURL] {
        while (!stop.load()) {
          Reply poll = request("POST", baseURL() + "/v1/workers/poll", R"({"timeout_sec":1})");
          if (poll.status != 200) {
            if (!poll.error.empty()) std::this_thread::sleep_for(50ms);
            continue;
          }
          std::string id = jsonField(poll.body, "task_id");
          std::string name = jsonField(poll.body, "name");
          {
            std::lock_guard lock(mu);
            handedOut.insert(id);
          }
          for (int tries = 0; tries < 400; ++tries) {
            Reply done = request("POST", baseURL() + "/v1/tasks/" + id + "/complete",
                                 R"({"output":")" + name + R"("})");
            if (!done.error.empty()) {
              std::this_thread::sleep_for(50ms);
              continue;
            }
            if (done.status == 200) {
              std::lock_guard lock(mu);
              acknowledged.insert(id);
            }
            break;
          }
        }
      });
    }
  }
  void join() {
    stop.store(true);
    for (auto& t : threads)
      t.join();
    threads.clear();
  }
  size_t duplicates() {
    std::lock_guard lock(mu);
    return handedOut.size() - std::set<std::string>(handedOut.begin(), handedOut.end()).size();
  }
};

std::string statusOf(const std::string& base, const std::string& id) {
  return jsonField(request("GET", base + "/v1/workflows/" + id).body, "status");
}

TEST(Load, TwoServersShareOnePostgres) {
  if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
  std::string db = freshPostgresURL();
  Server a = Server::OnPort(freePort(), {{"RAVLIN_DB", db}, {"RAVLIN_LOG_LEVEL", "error"}});
  Server b = Server::OnPort(freePort(), {{"RAVLIN_DB", db}, {"RAVLIN_LOG_LEVEL", "error"}});
  const std::string urls[] = {a.url(), b.url()};

  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    Reply r = request("POST", urls[i % 2] + "/v1/workflows",
                      R"({"name":"w","tasks":[{"name":"a"},{"name":"b","depends_on":["a"]}]})");
    ASSERT_EQ(r.status, 201);
    ids.push_back(jsonField(r.body, "id"));
  }
  WorkerPool onA, onB;
  onA.start(3, [&] { return urls[0]; });
  onB.start(3, [&] { return urls[1]; });
  auto until = Clock::now() + 40s;
  size_t done = 0;
  while (Clock::now() < until) {
    done = 0;
    for (const auto& id : ids)
      done += statusOf(urls[0], id) == "completed";
    if (done == ids.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  onA.join();
  onB.join();
  EXPECT_EQ(done, ids.size());
  EXPECT_EQ(onA.duplicates() + onB.duplicates(), 0u);
  std::set<std::string> all(onA.handedOut.begin(), onA.handedOut.end());
  for (const auto& t : onB.handedOut) {
    EXPECT_TRUE(all.insert(t).second) << "task " << t << " handed out by both servers";
  }
  EXPECT_EQ(all.size(), ids.size() * 2);
  EXPECT_FALSE(onA.handedOut.empty());
  EXPECT_FALSE(onB.handedOut.empty());
  for (const auto& id : ids) {
    EXPECT_EQ(jsonField(request("GET", urls[1] + "/v1/workflows/" + id).body, "output"),
              R"({"a":"a","b":"b"})");
  }
}

// The parameter names the database, and "_leased" runs every poll under a
// default lease, with no workflow timeout: only the expiry of the leases lost
// in the crash can then bring their workflows to an end.
class CrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashTest, KilledServerLosesNothingAcknowledged) {
  const bool leased = GetParam().ends_with("_leased");
  std::string db;
  if (GetParam().starts_with("postgres")) {
    if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
    db = freshPostgresURL();
  } else {
    db = tempDir() + "/crash.db";
  }
  const int port = freePort();
  // At the default level: the "task claimed" lines show every hand-out.
  std::map<std::string, std::string> env = {{"RAVLIN_DB", db}};
  if (leased) env["RAVLIN_DEFAULT_LEASE"] = "2s";
  auto server = std::make_unique<Server>(Server::OnPort(port, env));
  const std::string base = server->url();

  std::mutex mu;
  std::vector<std::string> created;  // acknowledged with 201; guarded by mu
  std::atomic<bool> stopProducing{false};
  // Creates cut off by the kill: sent, and answered by neither a reply nor a
  // refused connection.
  std::atomic<int> cutOff{0};
  std::map<std::string, int>
      refusals;  // every other outcome, for the failure message; guarded by mu
  const std::string refused = curl_easy_strerror(CURLE_COULDNT_CONNECT);
  // Many creators and workers at once keep the write batches full, so the
  // kill lands while some are being written.
  std::vector<std::thread> producers;
  for (int i = 0; i < 6; ++i) {
    producers.emplace_back([&] {
      while (!stopProducing.load()) {
        // A short timeout lets a workflow whose claimed task was lost in the
        // crash still reach a final state.
        Reply r = request("POST", base + "/v1/workflows",
                          leased ? R"({"name":"c","tasks":[{"name":"x"}]})"
                                 : R"({"name":"c","timeout_sec":6,"tasks":[{"name":"x"}]})");
        if (r.status == 201) {
          std::lock_guard lock(mu);
          created.push_back(jsonField(r.body, "id"));
        } else {
          if (!r.error.empty() && r.error != refused) ++cutOff;
          std::lock_guard lock(mu);
          ++refusals[r.error.empty() ? std::to_string(r.status) + " " + r.body : r.error];
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  WorkerPool workers;
  workers.start(8, [&] { return base; });

  std::this_thread::sleep_for(2s);
  // The kill must land while a create is in flight. On a fast database one
  // kill can fall between every producer's requests, so the server is killed
  // again, a few times at most, until one did.
  std::vector<std::string> logs;
  for (int kills = 0; kills < 5 && cutOff.load() == 0; ++kills) {
    if (kills > 0) std::this_thread::sleep_for(500ms);
    server->signal(SIGKILL);
    ASSERT_TRUE(server->wait(5s).has_value());
    for (const std::string& line : server->lines())
      logs.push_back(line);
    std::this_thread::sleep_for(300ms);
    server = std::make_unique<Server>(Server::OnPort(port, env));
  }
  std::this_thread::sleep_for(1500ms);
  stopProducing.store(true);
  for (auto& t : producers)
    t.join();
  EXPECT_GT(cutOff.load(), 0) << "no create was in flight when the server was killed; "
                              << created.size()
                              << " created, other replies:" << ::testing::PrintToString(refusals);

  // Workers carry on until no workflow is left pending or running.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    ids = created;
  }
  ASSERT_FALSE(ids.empty());
  auto idsWith = [&](const std::string& status) {
    std::string query = status.empty() ? "" : "&status=" + status;
    Reply r = request("GET", base + "/v1/workflows?limit=1000000" + query);
    std::set<std::string> out;
    auto v = json::DecodeFirst(r.body);
    if (v.ok()) {
      for (const auto& wf : v->items) {
        for (const auto& [k, m] : wf.members) {
          if (k == "id") out.insert(m.str);
        }
      }
    }
    return out;
  };
  auto until = Clock::now() + 30s;
  size_t unsettled = 0;
  while (Clock::now() < until) {
    unsettled = idsWith("pending").size() + idsWith("running").size();
    if (unsettled == 0) break;
    std::this_thread::sleep_for(250ms);
  }
  workers.join();
  EXPECT_EQ(unsettled, 0u);
  std::set<std::string> stored = idsWith("");
  for (const auto& id : ids) {
    EXPECT_TRUE(stored.count(id)) << "acknowledged workflow " << id << " lost";
  }
  // Under leases a task whose worker lost touch in the crash is rightly
  // handed out again, as its next attempt (checked below).
  if (!leased) {
    EXPECT_EQ(workers.duplicates(), 0u) << "a task was handed out twice";
  }
  // Nor was one claimed twice under the same attempt, by either process,
  // whether or not its reply reached a worker, unless it was handed back in
  // between (a reply that could not be written).
  for (const std::string& line : server->lines())
    logs.push_back(line);
  std::map<std::pair<std::string, std::string>, int> claims, handedBack;
  for (const std::string& line : logs) {
    const std::string msg = jsonField(line, "msg");
    auto key = std::make_pair(jsonField(line, "task_id"), jsonField(line, "attempt"));
    if (msg == "task claimed") ++claims[key];
    if (msg == "task handed back") ++handedBack[key];
  }
  for (const auto& [key, n] : claims) {
    EXPECT_LE(n, 1 + handedBack[key])
        << "task " << key.first << " claimed " << n << " times under attempt " << key.second;
  }
  EXPECT_GE(claims.size(), workers.acknowledged.size());
  // Every completion answered 200 is stored, with its output.
  std::string idList;
  for (const auto& task : workers.acknowledged)
    idList += (idList.empty() ? "'" : ",'") + task + "'";
  EXPECT_EQ(execSQL(db, "SELECT count(*) FROM tasks WHERE id IN (" + idList +
                            ") AND status = 'completed' AND output = '\"x\"'"),
            std::to_string(workers.acknowledged.size()));
  EXPECT_GT(workers.acknowledged.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Databases, CrashTest,
                         ::testing::Values("sqlite", "postgres", "sqlite_leased",
                                           "postgres_leased"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::e2e
