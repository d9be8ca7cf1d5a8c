#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "store/pg_conn.h"
#include "store/pool.h"
#include "store/sqlite_conn.h"
#include "testing/loopback.h"

namespace ravlin::store {
namespace {

using namespace std::chrono_literals;

TEST(ConnectTimeout, TenSecondsUnlessTheStringSetsOne) {
  struct Case {
    std::string connStr;
    std::optional<std::chrono::seconds> want;
  };
  const Case cases[] = {
      {"postgres://u@h/db", 10s},
      {"postgres://u@h/db?sslmode=disable&connect_timeout=3", 3s},
      {"postgresql://h/db?connect_timeout=1", 2s},  // libpq's minimum
      {"postgres://h/db?connect_timeout=0", std::nullopt},
      {"postgres://h/db?connect_timeout=-4", std::nullopt},
      {"host=h connect_timeout=7", 7s},
      {"host=h connect_timeout='12'", 12s},
      {"postgres://h/db?connect_timeout=soon", 10s},  // libpq refuses it when connecting
      {"not a connection string '", 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connStr);
    EXPECT_EQ(connectTimeoutOf(c.connStr), c.want);
  }
}

// A server that accepts TCP connections (the kernel does, from the backlog)
// and never says a word.
class SilentServer {
 public:
  SilentServer() {
    const ravlin::testing::Listening l = ravlin::testing::listenOnLoopback(16);
    EXPECT_GE(l.fd, 0) << "cannot listen on a local port";
    fd_ = l.fd;
    port_ = l.port;
  }
  ~SilentServer() { ::close(fd_); }
  std::string url(const std::string& params) const {
    return "postgresql://u@127.0.0.1:" + std::to_string(port_) + "/db?sslmode=disable&" + params;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PGConnOpen, GivesUpOnASilentServerAfterTheTimeout) {
  SilentServer silent;
  auto conn = PGConn::Open(silent.url("connect_timeout=2"));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("timeout expired"), std::string::npos)
      << conn.error().message();
}

TEST(PGConnOpen, StopsWhenTheContextEnds) {
  SilentServer silent;
  // No timeout of its own: only the context can end the wait.
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto conn = PGConn::Open(silent.url("connect_timeout=0"), ctx);
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::kCancelled)) << conn.error().message();
}

TEST(PoolAcquire, ConnectingAndWaitingEndWithTheCallersDeadline) {
  SilentServer silent;
  const std::string url = silent.url("connect_timeout=0");
  std::shared_ptr<Pool> pool =
      Pool::Make([url](const base::Context& ctx) { return PGConn::Open(url, ctx); }, 1, 1);
  // One caller connects (and holds the only slot) while another waits for it.
  auto soon = [] {
    return base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 300ms);
  };
  std::optional<base::Result<Lease>> connecting;
  std::thread first([&] { connecting.emplace(pool->Acquire(soon())); });
  std::this_thread::sleep_for(50ms);
  base::Result<Lease> waiting = pool->Acquire(soon());
  first.join();
  ASSERT_TRUE(connecting.has_value());
  ASSERT_FALSE(connecting->ok());
  EXPECT_TRUE(connecting->error().Is(base::ErrorKind::kDeadlineExceeded))
      << connecting->error().message();
  ASSERT_FALSE(waiting.ok());
  EXPECT_TRUE(waiting.error().Is(base::ErrorKind::kDeadlineExceeded)) << waiting.error().message();
  pool->Close();
}

// A waiter whose deadline passes just as a connection comes back may be the
// one woken for it. It must pass the wake-up on: otherwise a second waiter
// sleeps beside the idle connection until its own deadline. The connection
// comes back at a slightly different moment in each round.
TEST(PoolAcquire, AWaiterThatGivesUpPassesTheWakeUpOn) {
  const std::string path =
      ::testing::TempDir() + "ravlin-pool-wake-" + std::to_string(::getpid()) + ".db";
  std::shared_ptr<Pool> pool =
      Pool::Make([path](const base::Context&) { return SQLiteConn::Open(path); }, 1, 1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    base::Result<Lease> held = pool->Acquire(base::Context::Background());
    ASSERT_TRUE(held.ok()) << held.error().message();
    const auto givesUp = std::chrono::steady_clock::now() + 20ms;
    std::thread first(
        [&] { (void)pool->Acquire(base::Context::Background().WithDeadline(givesUp)); });
    std::optional<base::Result<Lease>> second;
    std::thread waiting([&] {
      std::this_thread::sleep_for(5ms);
      second.emplace(pool->Acquire(
          base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 1s)));
    });
    std::this_thread::sleep_until(givesUp - std::chrono::microseconds(100 * (round % 10)));
    { Lease back = std::move(held).value(); }
    first.join();
    waiting.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->ok()) << second->error().message();
  }
  pool->Close();
  std::remove(path.c_str());
}

// A server that stops answering on a connection that is already open: the
// ping ends with the caller's context, and the connection is given up.
TEST(PGConnPing, EndsWithTheContextWhenTheServerStopsAnswering) {
  const char* url = std::getenv("RAVLIN_TEST_PG");
  if (url == nullptr || *url == '\0') {
    if (const char* req = std::getenv("RAVLIN_REQUIRE_PG");
        req != nullptr && std::string(req) == "1") {
      FAIL() << "RAVLIN_TEST_PG is not set but PostgreSQL tests are required";
    }
    GTEST_SKIP() << "no test PostgreSQL";
  }
  auto conn = PGConn::Open(url);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_FALSE((*conn)->Ping(base::Context::Background()));
  auto pid = (*conn)->Query(base::Context::Background(), "SELECT pg_backend_pid()", {});
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE((*pid)->Next());
  base::Result<int64_t> backendPID = (*pid)->row().Int64(0);
  ASSERT_TRUE(backendPID.ok());
  const pid_t backend = static_cast<pid_t>(*backendPID);
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  base::Error err = (*conn)->Ping(
      base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 300ms));
  ::kill(backend, SIGCONT);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::ErrorKind::kDeadlineExceeded)) << err.message();
  EXPECT_TRUE((*conn)->broken());
}

}  // namespace
}  // namespace ravlin::store
