// The real binary under small connection and time limits: strangers cannot
// hold it with idle or slow connections, and long polls keep their full wait.
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "http/test_client.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::testing::TestConn;

constexpr std::string_view kHealth = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ConnectionLimits, ConnectionsBeyondTheLimitGet503) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_MAX_CONNECTIONS", "3"}});
  // Three kept-alive connections fill the server. The start-up health check's
  // connection may still be counted for a moment, so a holder retries.
  std::vector<std::unique_ptr<TestConn>> held;
  for (auto until = Clock::now() + 5s; held.size() < 3 && Clock::now() < until;) {
    auto c = std::make_unique<TestConn>(s.port());
    ASSERT_TRUE(c->Send(kHealth));
    auto r = c->ReadReply();
    ASSERT_TRUE(r);
    if (r->status == 200) {
      held.push_back(std::move(c));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(held.size(), 3u);

  Reply busy = request("GET", s.url() + "/v1/health");
  EXPECT_EQ(busy.status, 503) << busy.error;
  EXPECT_EQ(busy.body, "{\"error\":\"server busy\"}\n");
  EXPECT_EQ(busy.headers["content-type"], "application/json");
  TestConn raw(s.port());  // sends nothing: answered and closed all the same
  auto r = raw.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(raw.WaitClosed());

  held[0]->Close();
  long status = 0;
  for (auto until = Clock::now() + 5s; status != 200 && Clock::now() < until;) {
    status = request("GET", s.url() + "/v1/health").status;
  }
  EXPECT_EQ(status, 200) << "a slot that frees up serves real requests again";
  ASSERT_TRUE(held[1]->Send(kHealth));
  auto still = held[1]->ReadReply();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200) << "held connections are still served";
}

TEST(ConnectionLimits, HalfAHeadIsCutAfterTheHeadTimeout) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_HEAD_TIMEOUT", "1s"}});
  TestConn c(s.port());
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(c.Send("GET /v1/health HTTP/1.1\r\nHost: x\r\n"));  // no blank line: never ends
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_GE(Clock::now() - sent, 900ms);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "{\"error\":\"request timeout\"}\n");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ConnectionLimits, IdleKeepAliveConnectionIsClosed) {
  Server s = Server::OnPort(freePort(), {{"RAVLIN_IDLE_TIMEOUT", "1s"}});
  TestConn c(s.port());
  ASSERT_TRUE(c.Send(kHealth));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Connection"), std::nullopt) << "kept alive";
  const Clock::time_point idleFrom = Clock::now();
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_GE(Clock::now() - idleFrom, 900ms);
}

// Every limit is one second; the polls wait three.
TEST(ConnectionLimits, LongPollOutlivesEveryTimeout) {
  for (const std::string kind : {"sqlite", "postgres"}) {
    SCOPED_TRACE(kind);
    std::map<std::string, std::string> env = {{"RAVLIN_HEAD_TIMEOUT", "1s"},
                                              {"RAVLIN_BODY_TIMEOUT", "1s"},
                                              {"RAVLIN_IDLE_TIMEOUT", "1s"},
                                              {"RAVLIN_WRITE_TIMEOUT", "1s"}};
    if (kind == "postgres") {
      if (!pgAvailable()) continue;
      env["RAVLIN_DB"] = freshPostgresURL();
    } else {
      env["RAVLIN_DB"] = tempDir() + "/limits.db";
    }
    Server s = Server::OnPort(freePort(), env);

    const Clock::time_point start = Clock::now();
    Reply empty = request("POST", s.url() + "/v1/workers/poll", R"({"timeout_sec":3})");
    EXPECT_EQ(empty.status, 204) << empty.body << empty.error;
    EXPECT_GE(Clock::now() - start, 2900ms);

    auto poll = std::async(std::launch::async, [&] {
      return request("POST", s.url() + "/v1/workers/poll", R"({"timeout_sec":10})");
    });
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(poll.wait_for(0s), std::future_status::timeout) << "the poll ended early";
    Reply created = request("POST", s.url() + "/v1/workflows",
                            R"({"name":"w","tasks":[{"name":"a","input":{"n":1}}]})");
    ASSERT_EQ(created.status, 201) << created.body;
    Reply got = poll.get();
    EXPECT_EQ(got.status, 200) << got.body << got.error;
    EXPECT_EQ(jsonField(got.body, "name"), "a");
  }
}

TEST(ConnectionLimits, FramingThatCouldSmuggleIsRefused) {
  Server s = Server::OnPort(freePort(), {});
  struct Case {
    std::string_view framing;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip, chunked\r\n", 501,
       "{\"error\":\"unsupported transfer coding\"}\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", 400, "400 Bad Request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.framing);
    TestConn c(s.port());
    ASSERT_TRUE(c.Send("POST /v1/workflows HTTP/1.1\r\nHost: x\r\n" + std::string(k.framing) +
                       "\r\n" + "c\r\n{\"name\":\"w\"}\r\n0\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  Reply list = request("GET", s.url() + "/v1/workflows");
  EXPECT_EQ(list.body, "[]\n") << "nothing was created";
}

}  // namespace
}  // namespace ravlin::e2e
