#include "store/listener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "store_fixture.h"
#include "testing/loopback.h"

namespace ravlin::store::testing {
namespace {

using base::ErrorKind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a test waits for something the listener should do; generous, as
// the machine may be busy. Nothing is asserted about how fast it happens.
constexpr auto kPatience = 10s;
// A destructor that took longer than this did not stop its thread on request.
constexpr auto kPrompt = 5s;

// What a listener's callbacks saw, for the test thread to wait on. Must
// outlive the listener that calls into it.
class Heard {
 public:
  Listener::OnNotify onNotify() {
    return [this](std::string_view payload) {
      std::lock_guard lock(mu_);
      payloads_.emplace_back(payload);
      cv_.notify_all();
    };
  }
  Listener::OnConnected onConnected() {
    return [this] {
      std::lock_guard lock(mu_);
      ++connects_;
      cv_.notify_all();
    };
  }
  bool waitForPayloads(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return payloads_.size() >= n; });
  }
  bool waitForConnects(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return connects_ >= n; });
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  int connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
  int connects_ = 0;
};

class ListenerTest : public StoreTest {
 protected:
  // A listener of the test's store, once its LISTEN is in effect.
  std::unique_ptr<Listener> listen(const std::string& channel, Heard& heard) {
    auto l = store_->Listen(channel, heard.onNotify(), heard.onConnected());
    EXPECT_TRUE(l.ok()) << l.error().message();
    if (!l.ok()) return nullptr;
    EXPECT_NE(*l, nullptr);
    EXPECT_TRUE(heard.waitForConnects(1));
    return std::move(l).value();
  }
  void notify(const std::string& channel, const std::string& payload) {
    exec("SELECT pg_notify(?, ?)", {std::string_view(channel), std::string_view(payload)});
  }
  bool backendAlive(int pid) {
    return queryOne("SELECT count(*) FROM pg_stat_activity WHERE pid = ?", {int64_t{pid}}) == "1";
  }
};

INSTANTIATE_TEST_SUITE_P(Postgres, ListenerTest, ::testing::Values("postgres"), kindName);

TEST_P(ListenerTest, HearsEachPayloadUnchangedAndInOrder) {
  // Mixed case, a space and a quote: the channel must reach LISTEN exactly as
  // pg_notify names it, not folded to lower case or cut at the quote.
  const std::string channel = "Wake \"Up\" now";
  Heard heard;
  std::unique_ptr<Listener> listener = listen(channel, heard);
  ASSERT_NE(listener, nullptr);

  notify("wake \"up\" now", "on the folded name");
  const std::vector<std::string> sent = {
      "tenant-a",
      "",
      "it's",
      "say \"hi\"",
      "back\\slash",
      "line\nbreak\ttab",
      "ünïcødé ✓",
      "$1 ?",
      "tenant-a",              // a repeat, in its own transaction, is not merged
      std::string(7999, 'x'),  // the largest payload PostgreSQL accepts
  };
  for (const std::string& p : sent)
    notify(channel, p);
  ASSERT_TRUE(heard.waitForPayloads(sent.size()));
  // The last notice to a channel nobody hears, so that a stray one would be in the list.
  notify("elsewhere", "not for us");
  // One transaction's notices arrive together, likely in one read, and each is handed over.
  exec("SELECT pg_notify(?, 'batch ' || g) FROM generate_series(1, 50) AS g",
       {std::string_view(channel)});
  std::vector<std::string> want = sent;
  for (int i = 1; i <= 50; ++i)
    want.push_back("batch " + std::to_string(i));
  ASSERT_TRUE(heard.waitForPayloads(want.size()));
  EXPECT_EQ(heard.payloads(), want);
  EXPECT_EQ(heard.connects(), 1);
}

TEST_P(ListenerTest, ReconnectsAndHearsAgainAfterItsBackendIsKilled) {
  Heard heard;
  std::unique_ptr<Listener> listener = listen("chan", heard);
  ASSERT_NE(listener, nullptr);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int pid = listener->backendPid();
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(backendAlive(pid));
    EXPECT_EQ(queryOne("SELECT pg_terminate_backend(?)", {int64_t{pid}}), "t");
    // Anything sent meanwhile may be lost; the second call tells the owner so.
    ASSERT_TRUE(heard.waitForConnects(round + 1));
    EXPECT_NE(listener->backendPid(), pid);
    EXPECT_NE(listener->backendPid(), 0);
    notify("chan", "after kill " + std::to_string(round));
    ASSERT_TRUE(heard.waitForPayloads(static_cast<size_t>(round)));
    EXPECT_EQ(heard.payloads().back(), "after kill " + std::to_string(round));
  }
}

TEST_P(ListenerTest, DestroyedWhileConnectedStopsPromptlyAndClosesItsConnection) {
  Heard heard;
  std::unique_ptr<Listener> listener = listen("chan", heard);
  ASSERT_NE(listener, nullptr);
  const int pid = listener->backendPid();
  ASSERT_NE(pid, 0);
  auto start = Clock::now();
  listener.reset();
  EXPECT_LT(Clock::now() - start, kPrompt);
  // The backend exits after the client goes, not at once.
  auto deadline = Clock::now() + kPatience;
  while (backendAlive(pid) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(backendAlive(pid));
}

// Accepts TCP connections on a local port and never says a word, like a
// server that hangs: a client stuck in its startup waits forever.
class SilentServer {
 public:
  SilentServer() {
    const ravlin::testing::Listening l = ravlin::testing::listenOnLoopback(8);
    fd_ = l.fd;
    port_ = l.port;
    if (fd_ < 0) ADD_FAILURE() << "cannot listen on a local port";
  }
  ~SilentServer() {
    for (int c : accepted_)
      ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // True once a client has connected.
  bool awaitClient() {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) {
      return false;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST(ListenerWithoutServer, DestroyedWhileTheDatabaseIsUnreachableStopsPromptly) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    const char* name;
    std::string connStr;
    bool waitForAttempt;
  };
  const Case cases[] = {
      // Refused at once: the listener spends its time between attempts.
      {"refused", "postgres://postgres@127.0.0.1:1/db?sslmode=disable", false},
      // Connected but never answered: the listener is inside an attempt.
      {"silent",
       "postgres://postgres@127.0.0.1:" + std::to_string(silent.port()) + "/db?sslmode=disable",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    auto l = Listener::Start(c.connStr, "chan", heard.onNotify(), heard.onConnected());
    ASSERT_TRUE(l.ok()) << l.error().message();
    if (c.waitForAttempt) {
      ASSERT_TRUE(silent.awaitClient());
    } else {
      std::this_thread::sleep_for(300ms);  // several failed attempts and backoffs
    }
    EXPECT_EQ((*l)->backendPid(), 0);
    auto start = Clock::now();
    l->reset();
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(heard.connects(), 0);
  }
}

TEST(ListenerWithoutServer, StartRefusesArgumentsItCouldNeverListenWith) {
  Heard heard;
  const std::string good = "postgres://postgres@127.0.0.1:1/db?sslmode=disable";
  struct Case {
    const char* name;
    std::string connStr, channel;
    bool withCallback;
  };
  const Case cases[] = {
      {"empty channel", good, "", true},
      {"channel longer than a name", good, std::string(64, 'c'), true},
      {"NUL in channel", good, std::string("a\0b", 3), true},
      {"malformed URL", "postgresql://user@[::1/db", "chan", true},
      {"unknown option", "host=localhost frobnicate=1", "chan", true},
      {"no callback", good, "chan", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::Start(c.connStr, c.channel,
                             c.withCallback ? heard.onNotify() : Listener::OnNotify(), nullptr);
    EXPECT_FALSE(l.ok());
  }
  // The longest name PostgreSQL keeps whole is fine, and onConnected is optional.
  auto l = Listener::Start(good, std::string(63, 'c'), heard.onNotify(), nullptr);
  EXPECT_TRUE(l.ok()) << l.error().message();
}

class StoreListenTest : public StoreTest {};
RAVLIN_BOTH_DATABASES(StoreListenTest);

TEST_P(StoreListenTest, NullOnSQLiteAndClosedAfterClose) {
  Heard heard;
  auto l = store_->Listen("chan", heard.onNotify(), heard.onConnected());
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(*l == nullptr, !pg());
  l->reset();
  ASSERT_FALSE(store_->Close());
  auto closed = store_->Listen("chan", heard.onNotify(), heard.onConnected());
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed)) << closed.error().message();
}

}  // namespace
}  // namespace ravlin::store::testing
