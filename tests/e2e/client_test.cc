#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/api_fixture.h"
#include "testing/loopback.h"

namespace ravlin::e2e {
namespace {

class ClientTest : public APITest {
 protected:
  CLIResult cli(const std::vector<std::string>& args, const std::string& key) const {
    std::map<std::string, std::string> env = {{"RAVLIN_URL", server_->url()}};
    if (!key.empty()) env["RAVLIN_ADMIN_KEY"] = key;
    return runCLI(args, env);
  }
};

TEST_P(ClientTest, ListShowsAlignedTable) {
  std::string key = keyFor("acme");
  CLIResult empty = cli({"workflows", "list"}, key);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "ID  NAME  STATUS  CREATED_AT\n");

  std::string id = createWorkflow(key, R"({"name":"nightly-etl"})");
  sql("UPDATE workflows SET created_at = 1748012345 WHERE id = '" + id + "'");
  CLIResult list = cli({"workflows", "list"}, key);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "ID                   NAME         STATUS   CREATED_AT\n" + id +
                          "  nightly-etl  pending  1748012345\n");
  CLIResult filtered = cli({"workflows", "list", "--status", "running"}, key);
  EXPECT_EQ(filtered.out, "ID  NAME  STATUS  CREATED_AT\n");
  CLIResult odd = cli({"workflows", "list", "--status", "a b&limit=0"}, key);
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.out, "ID  NAME  STATUS  CREATED_AT\n");
  CLIResult ignored = cli({"workflows", "list", "--status"}, key);
  EXPECT_NE(ignored.out.find(id), std::string::npos);
}

TEST_P(ClientTest, GetPrintsIndentedWorkflow) {
  std::string key = keyFor("acme");
  std::string id = createWorkflow(key, R"({"name":"n","input":{"a":1}})");
  sql("UPDATE workflows SET created_at = 1748012345, updated_at = 1748012345 WHERE id = '" + id +
      "'");
  CLIResult got = cli({"workflows", "get", id, "ignored"}, key);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "{\n"
            "  \"id\": \"" +
                id +
                "\",\n"
                "  \"name\": \"n\",\n"
                "  \"tenant_id\": \"acme\",\n"
                "  \"status\": \"pending\",\n"
                "  \"input\": \"{\\\"a\\\":1}\",\n"
                "  \"output\": \"\",\n"
                "  \"error\": \"\",\n"
                "  \"timeout_sec\": 300,\n"
                "  \"created_at\": 1748012345,\n"
                "  \"updated_at\": 1748012345\n"
                "}\n\n");
  CLIResult missing = cli({"workflows", "get", "wf_missing"}, key);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error 404: {\"error\":\"not found\"}\n\n");
  CLIResult escaped = cli({"workflows", "get", "../admin/api-keys"}, key);
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(escaped.out, "Error 404: {\"error\":\"not found\"}\n\n");
}

// "." and ".." as a path segment are steps in the path, not names: sent as
// they are, they would take the request to another route ("/v1/workflows/.."
// is "/v1/") instead of asking the server for that id.
TEST_P(ClientTest, DotIdsAreAskedForAsIds) {
  std::string key = keyFor("acme");
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    CLIResult got = cli({"workflows", "get", id}, key);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Error 404: {\"error\":\"not found\"}\n\n");
    CLIResult cancel = cli({"workflows", "cancel", id}, key);
    EXPECT_EQ(cancel.status, 1);
    EXPECT_EQ(cancel.out, "Error 409: {\"error\":\"workflow not found or not cancellable\"}\n\n");
  }
}

TEST_P(ClientTest, CancelAndItsErrors) {
  std::string key = keyFor("acme");
  std::string id = createWorkflow(key, R"({"name":"n"})");
  CLIResult ok = cli({"workflows", "cancel", id}, key);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "Workflow cancelled successfully\n");
  CLIResult again = cli({"workflows", "cancel", id}, key);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Error 409: {\"error\":\"workflow not found or not cancellable\"}\n\n");
  CLIResult noKey = cli({"workflows", "cancel", id}, "");
  EXPECT_EQ(noKey.status, 1);
  EXPECT_EQ(noKey.out, "Error 401: {\"error\":\"missing api key\"}\n\n");
}

TEST_P(ClientTest, APIKeysCreate) {
  CLIResult made = cli({"api-keys", "create", "--tenant", "acme", "--name", "ci <bot>"}, kAdminKey);
  EXPECT_EQ(made.status, 0);
  std::regex shape(
      "\\{\n  \"key\": \"rv_[0-9a-f]{64}\",\n  \"id\": \"key_[0-9a-f]{16}\",\n"
      "  \"tenant_id\": \"acme\",\n  \"name\": \"ci \\\\u003cbot\\\\u003e\"\n\\}\n\n");
  EXPECT_TRUE(std::regex_match(made.out, shape)) << made.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("rv_[0-9a-f]{64}")));
  std::string key = m.str();
  // The new key works at once and acts for its tenant.
  EXPECT_EQ(cli({"workflows", "list"}, key).status, 0);
  EXPECT_EQ(server_->output().find(key), std::string::npos) << "keys are never logged";
  EXPECT_NE(server_->output().find(R"("msg":"api key created","id":")"), std::string::npos);

  CLIResult forbidden = cli({"api-keys", "create", "--tenant", "x"}, key);
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_EQ(forbidden.out.rfind("Error 403: {\"error\":", 0), 0u);
}

TEST_P(ClientTest, DependentTasksRunWithWorkerLoopsAndGetShowsTheOutput) {
  std::string key = keyFor("acme");
  std::string id = createWorkflow(key, R"({"name":"abc","tasks":[
      {"name":"a","input":{"n":1}},
      {"name":"b","depends_on":["a"]},
      {"name":"c","depends_on":["a","b"]}]})");
  // Two worker loops, each polling and completing until the workflow is done.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        Reply poll = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":1})");
        if (poll.status != 200) continue;
        std::string name = jsonField(poll.body, "name");
        {
          std::lock_guard lock(mu);
          order.push_back(name);
        }
        call("POST", "/v1/tasks/" + jsonField(poll.body, "task_id") + "/complete", key,
             R"({"output":{"done":")" + name + R"("}})");
      }
    });
  }
  waitForStatus(key, id, "completed");
  stop.store(true);
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  CLIResult got = cli({"workflows", "get", id}, key);
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("  \"status\": \"completed\",\n"), std::string::npos) << got.out;
  EXPECT_NE(
      got.out.find(
          R"j(  "output": "{\"a\":{\"done\":\"a\"},\"b\":{\"done\":\"b\"},\"c\":{\"done\":\"c\"}}",)j"),
      std::string::npos)
      << got.out;
}

// The server answers a path that is not clean ("//", an empty segment) with a
// 301 to its clean form. A client that stops at the 301 would take it for
// success and claim a cancellation or a new key that never happened.
TEST_P(ClientTest, RedirectRepliesAreNotTakenForSuccess) {
  std::string key = keyFor("acme");
  std::string id = createWorkflow(key, R"({"name":"n"})");

  CLIResult emptyId = cli({"workflows", "cancel", ""}, key);
  EXPECT_EQ(emptyId.status, 1) << emptyId.out;
  EXPECT_EQ(emptyId.out.find("cancelled successfully"), std::string::npos) << emptyId.out;

  // A base URL with a trailing slash makes every path begin with "//".
  std::map<std::string, std::string> slash = {{"RAVLIN_URL", server_->url() + "/"},
                                              {"RAVLIN_ADMIN_KEY", key}};
  CLIResult list = runCLI({"workflows", "list"}, slash);
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  CLIResult cancel = runCLI({"workflows", "cancel", id}, slash);
  EXPECT_EQ(cancel.status, 0) << cancel.out;
  EXPECT_EQ(cancel.out, "Workflow cancelled successfully\n");
  EXPECT_EQ(jsonField(call("GET", "/v1/workflows/" + id, key).body, "status"), "failed");

  slash["RAVLIN_ADMIN_KEY"] = kAdminKey;
  CLIResult made = runCLI({"api-keys", "create", "--tenant", "acme"}, slash);
  EXPECT_EQ(made.status, 0);
  EXPECT_TRUE(std::regex_search(made.out, std::regex("\"key\": \"rv_[0-9a-f]{64}\""))) << made.out;
}

// A new key is shown once and never again; when it cannot be written out
// (a full disk under `> key.txt`) the command must not report success.
TEST_P(ClientTest, OutputThatCannotBeWrittenIsAFailure) {
  std::string key = keyFor("acme");
  std::string id = createWorkflow(key, R"({"name":"n"})");
  struct Case {
    std::vector<std::string> args;
    std::string key;
  };
  const Case cases[] = {
      {{"api-keys", "create", "--tenant", "acme"}, kAdminKey},
      {{"workflows", "list"}, key},
      {{"workflows", "get", id}, key},
      {{"workflows", "cancel", id}, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(runCLIWritingTo("/dev/full", c.args,
                              {{"RAVLIN_URL", server_->url()}, {"RAVLIN_ADMIN_KEY", c.key}}),
              1);
  }
}

// A server that answers every connection with the same bytes, then closes it
// (with a reset when `reset` is set), and keeps the request heads it read.
// One that talks first writes its bytes as soon as it accepts, without
// reading, as servers of some other protocols do.
class RawReplyServer {
 public:
  RawReplyServer(std::string reply, bool reset, bool talksFirst = false)
      : reply_(std::move(reply)), reset_(reset), talksFirst_(talksFirst) {
    const ravlin::testing::Listening l = ravlin::testing::listenOnLoopback(16);
    EXPECT_GE(l.fd, 0) << "cannot listen on a local port";
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      if (talksFirst_) {
        (void)!::write(c, reply_.data(), reply_.size());
        ::close(c);
        continue;
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      (void)!::write(c, reply_.data(), reply_.size());
      if (reset_) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool reset_;
  bool talksFirst_;
  std::atomic<int> connections_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// A reply whose head never ends (the server died or the connection was cut
// while it wrote it) is no reply: a cancel must not be reported as done.
TEST(Client, ReplyHeadCutShortIsRequestFailed) {
  struct Case {
    const char* name;
    std::string reply;
    bool reset;
  };
  const Case cases[] = {
      {"status line alone, closed", "HTTP/1.1 200 OK\r\n", false},
      {"status line alone, reset", "HTTP/1.1 200 OK\r\n", true},
      {"header cut, closed", "HTTP/1.1 200 OK\r\nContent-", false},
      {"header cut, reset", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true},
      {"interim reply alone, reset", "HTTP/1.1 100 Continue\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReplyServer server(c.reply, c.reset);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"workflows", "list"},
                                                 {"workflows", "get", "x"},
                                                 {"workflows", "cancel", "x"},
                                                 {"api-keys", "create", "--tenant", "t"}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      CLIResult r = runCLI(args, {{"RAVLIN_URL", server.url()}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out.rfind("Request failed: ", 0), 0u) << r.out;
    }
  }
  // A whole head is a reply, however short its body came.
  RawReplyServer cutBody("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", true);
  CLIResult cancel = runCLI({"workflows", "cancel", "x"}, {{"RAVLIN_URL", cutBody.url()}});
  EXPECT_EQ(cancel.status, 0);
  EXPECT_EQ(cancel.out, "Workflow cancelled successfully\n");
}

// A key with a line break (a key file saved with CRLF endings, a pasted
// text) would end the Authorization line early: the rest would go out as
// further header lines, or as a second request the server also serves.
TEST(Client, KeyThatWouldBreakTheRequestHeadIsNotSent) {
  RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", false);
  const std::string keys[] = {
      "k\r",
      "k\nX-Other: 1",
      "k\r\n\r\nPOST /v1/admin/api-keys HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    CLIResult r =
        runCLI({"workflows", "list"}, {{"RAVLIN_URL", server.url()}, {"RAVLIN_ADMIN_KEY", key}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Request failed: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("X-Other"), std::string::npos) << "the key is not shown: " << r.out;
  }
  EXPECT_EQ(server.heads(), std::vector<std::string>{}) << "nothing was sent";
  // A tab is a valid header byte and goes out as given.
  CLIResult tab =
      runCLI({"workflows", "list"}, {{"RAVLIN_URL", server.url()}, {"RAVLIN_ADMIN_KEY", "k\tk"}});
  EXPECT_EQ(tab.status, 0) << tab.out;
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_NE(server.heads()[0].find("\r\nAuthorization: Bearer k\tk\r\n"), std::string::npos)
      << server.heads()[0];
}

// The client speaks HTTP only. A base URL of another scheme (a typo, a URL
// meant for something else) is refused before anything is sent, rather than
// sending the request's path to a server of another protocol, or reading a
// local file.
TEST(Client, URLOfAnotherSchemeIsRequestFailed) {
  RawReplyServer server("220 ready\r\n", false, /*talksFirst=*/true);
  const std::string hostPort = server.url().substr(std::string("http://").size());
  const std::string dir = tempDir();
  for (const std::string& base :
       {"ftp://" + hostPort, "dict://" + hostPort, "gopher://" + hostPort, "file://" + dir}) {
    SCOPED_TRACE(base);
    CLIResult r = runCLI({"workflows", "get", "x"}, {{"RAVLIN_URL", base}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Request failed: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("not supported"), std::string::npos) << r.out;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(Client, RequestFailedWithNothingListening) {
  int port = freePort();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"workflows", "list"},
                                               {"workflows", "get", "x"},
                                               {"workflows", "cancel", "x"},
                                               {"api-keys", "create", "--tenant", "t"}}) {
    CLIResult r = runCLI(args, {{"RAVLIN_URL", "http://127.0.0.1:" + std::to_string(port)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Request failed: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

// A base URL may carry a password for a proxy in front of the server; a
// failed request names the URL but must not show that password.
TEST(Client, RequestFailedHidesThePasswordOfTheURL) {
  int port = freePort();
  CLIResult r = runCLI({"workflows", "get", "x"},
                       {{"RAVLIN_URL", "http://ops:hunter2@127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Request failed: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("http://ops:***@127.0.0.1:"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Databases, ClientTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::e2e
