/*
 * Drives a real Server over loopback TCP with hand-written request bytes and checks replies,
 * closing, cancellation, time limits and shutdown. In the fixture, Start runs ListenAndServe on a
 * thread of its own and waits for a port, TestConn plays the client, and TearDown shuts down and
 * joins. A Gate shared with the handlers holds a request in mid-flight, so that a test can act
 * while it runs, and carries back what the server's threads saw. Log lines are collected through a
 * sink. The last tests manage a Server themselves, because they look at its start, its end or its
 * address.
 */
#include "http/server.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/test_client.h"
#include "log/logger.h"

namespace ravlin::http {
namespace {

using namespace std::chrono_literals;
using testing::CanConnect;
using testing::TestConn;
using Clock = std::chrono::steady_clock;

// Holds requests inside their handler until released, and records how they end.
struct Gate {
  // Guards the flags and the time below. Handlers, stop callbacks and the test thread touch them
  // from different threads.
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals since the last Reset; WaitEntered is satisfied by the first.
  int entered = 0;
  bool released = false;
  // Set when the request's context is stopped. This also lets the handler go, just as released
  // does.
  bool cancelled = false;
  bool finished = false;
  // Empty until a report comes, so that a wait can tell "no report yet" from "reported as not
  // sent". The /handout handler stores its result here too.
  std::optional<bool> sent;  // what OnSent of /big reported
  // Set together with cancelled under mu, so it has a meaning only once cancelled is true.
  Clock::time_point cancelledAt;

  // Returns the predicate's last value, so false means that the limit passed. The predicate runs
  // with mu held and must read the fields directly: calling Cancelled() in it would lock the mutex
  // twice.
  template <class Pred>
  bool WaitFor(Pred pred, Clock::duration limit = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  bool WaitEntered() {
    return WaitFor([&] { return entered > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // Prepares the gate for the next table row. Call it when no request is still inside Serve; with
  // released left true, the next request would pass straight through.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    entered = 0;
    released = cancelled = finished = false;
    sent.reset();
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mu);
    return cancelled;
  }

  // Announces the arrival, waits for Release or cancellation, writes which of the two it was, and
  // then sets finished. When both have happened, cancellation wins.
  void Serve(Request& req, Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++entered;
      cv.notify_all();
    }
    // If the stop was already requested, this constructor runs the callback at once on this
    // thread, so mu must not be held here; hence the separate block above. The destructor waits
    // for a callback running on another thread, which needs mu. The lock taken at the end is
    // declared later and so released first, which lets that callback finish.
    std::stop_callback onCancel(req.ctx.token(), [this] {
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
      cancelledAt = Clock::now();
      cv.notify_all();
    });
    bool wasCancelled;
    {
      std::unique_lock<std::mutex> lock(mu);
      // The condition is tested before the first wait, so a Release that came before the request
      // is not lost.
      cv.wait(lock, [&] { return released || cancelled; });
      wasCancelled = cancelled;
    }
    res.Write(wasCancelled ? "cancelled" : "released");
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
    cv.notify_all();
  }
};

// The returned closure owns the router, and the router's closures own the gate. Both stay alive as
// long as a copy of the handler does, whatever becomes of the test's own pointers.
HandlerFunc TestHandler(std::shared_ptr<Gate> gate) {
  auto router = std::make_shared<Router>();
  router->Handle("GET /hello", [](Request& req, Response& res) {
    res.SetHeader("X-Remote", req.remote_addr);
    res.Write("hello");
  });
  router->Handle("POST /echo", [](Request& req, Response& res) {
    res.SetHeader("X-Query", req.QueryValue("q"));
    res.Write(req.body);
  });
  router->Handle("POST /seen", [](Request& req, Response& res) {
    // The separator keeps the two values apart: a body of just "|" means that neither field had a
    // value.
    res.Write(std::string(req.Header("Authorization")) + "|" + std::string(req.Header("X-Tenant")));
  });
  router->Handle("GET /throw", [](Request&, Response& res) {
    // Written before the throw, so that the test can see that a half-made reply is not delivered.
    res.Write("partial");
    throw std::runtime_error("boom");
  });
  router->Handle("GET /block", [gate](Request& req, Response& res) { gate->Serve(req, res); });
  // Larger than what the socket buffers on both ends hold.
  router->Handle("GET /big", [gate](Request&, Response& res) {
    // 64 << 20 is 67,108,864 bytes, so the write cannot complete unless the client reads.
    res.Write(std::string(64 << 20, 'x'));
    res.OnSent([gate](bool sent) {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->sent = sent;
      gate->cv.notify_all();
    });
  });
  // Hands something out once released, or once its client has gone: the
  // handler learns from OnSent whether it must take it back.
  router->Handle("GET /handout", [gate](Request& req, Response& res) {
    gate->Serve(req, res);
    res.OnSent([gate](bool sent) {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->sent = sent;
      gate->cv.notify_all();
    });
  });
  return [router](Request& req, Response& res) { router->Serve(req, res); };
}

// With a duration of zero the deadline has passed by the time anyone looks at it.
base::Context ExpiresIn(Clock::duration d) {
  return base::Context::Background().WithDeadline(Clock::now() + d);
}

// Linux lists one directory per thread of the process in /proc/self/task. Names starting with a
// dot are "." and "..", which are skipped; the calling thread is counted.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink runs on whichever thread logs, hence the mutex. It captures this, so TearDown has
    // to remove it before the fixture goes away.
    log::Logger::Default().SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMu_);
      lines_.emplace_back(line);
    });
  }

  // The order matters: Shutdown makes ListenAndServe return, which lets the join finish, and then
  // the server can be destroyed. The sink goes last, so that lines logged while stopping are still
  // collected. Tests may have shut down and joined already; a second Shutdown must succeed, and
  // joinable() skips the second join.
  void TearDown() override {
    if (server_) {
      base::Error err = server_->Shutdown(ExpiresIn(10s));
      EXPECT_TRUE(err.ok()) << err.message();
      if (serve_.joinable()) serve_.join();
      server_.reset();
    }
    log::Logger::Default().SetSink(nullptr);
  }

  void Start(ServerOptions opts = {}) {
    // The empty port lets the system choose a free one, so tests do not collide over a fixed
    // number; port() tells which it became.
    server_ = std::make_unique<Server>("127.0.0.1:", TestHandler(gate_), opts);
    serve_ = std::thread([this] { serveErr_ = server_->ListenAndServe(); });
    // port() stays 0 until the server listens. The limit of five seconds turns a failed start into
    // a test failure rather than an endless loop.
    for (auto until = Clock::now() + 5s; server_->port() == 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(server_->port(), 0);
  }

  int port() const { return server_->port(); }

  // Looks once, without waiting, so the caller must know that the event has already been logged.
  bool Logged(std::string_view needle) {
    std::lock_guard<std::mutex> lock(logMu_);
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<Server> server_;
  std::thread serve_;
  // Written by the serve_ thread; read it only after joining that thread.
  base::Error serveErr_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(ServerTest, KeepAliveServesSequentialAndPipelinedRequests) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.ReadReply();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->reason, "OK");
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r1->Header("Content-Length"), "5");
  // HTTP/1.1 connections persist by default, so the reply need not say so.
  EXPECT_EQ(r1->Header("Connection"), std::nullopt);
  EXPECT_EQ(r1->Header("Content-Type"), std::nullopt) << "bodies are never sniffed";
  ASSERT_TRUE(r1->Header("Date"));
  EXPECT_TRUE(r1->Header("Date")->ends_with(" GMT"));
  EXPECT_TRUE(r1->Header("X-Remote")->starts_with("127.0.0.1:"));

  // Same connection, two requests in one write.
  ASSERT_TRUE(
      c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /echo?q=a+b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  // Replies must come in the order of the requests, and the second request must not be lost if it
  // was read from the socket along with the first.
  auto r2 = c.ReadReply();
  auto r3 = c.ReadReply();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "hello");
  EXPECT_EQ(r3->body, "abc");
  EXPECT_EQ(r3->Header("X-Query"), "a b");
}

TEST_F(ServerTest, HeadSendsLengthButNoBody) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The flag tells the client that no body follows, although the header announces five bytes.
  auto head = c.ReadReply(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  // Had a body been sent, it would now be read as the start of this reply.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = c.ReadReply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
}

TEST_F(ServerTest, ChunkedBodyIsDecoded) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"));
  // The chunks of 5 and 6 bytes join to the 11 of "hello world". The extension after the ';' is
  // ignored, and the chunk of size 0 ends the body.
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
}

// Fields of a chunked body's trailer section are not request headers: a
// handler must see only what the header section carried (RFC 9110 6.5.1).
TEST_F(ServerTest, TrailerFieldsDoNotBecomeRequestHeaders) {
  Start();
  struct Case {
    const char* name;
    const char* head;  // header fields after Host
    const char* trailer;
    const char* want;
  };
  const Case cases[] = {
      {"trailer only", "", "Authorization: Bearer smuggled\r\nX-Tenant: t2\r\n", "|"},
      {"header and trailer", "Authorization: Bearer real\r\n", "Authorization: Bearer smuggled\r\n",
       "Bearer real|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConn conn(port());
    // The trailer stands between the zero chunk and the final blank line. Merged into the headers,
    // it would turn the first row's "|" into "Bearer smuggled|t2".
    ASSERT_TRUE(conn.Send(std::string("POST /seen HTTP/1.1\r\nHost: x\r\n") + c.head +
                          "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + c.trailer +
                          "\r\n"));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The client holds its four bytes back until this arrives. A server that read the body first
  // would leave both sides waiting for each other.
  auto interim = c.ReadReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_EQ(interim->reason, "Continue");
  ASSERT_TRUE(c.Send("data"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
}

TEST_F(ServerTest, OversizedBodiesAreRefusedWith413AndClosed) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  Start(opts);
  struct Case {
    std::string_view name, request;
  };
  // The first row is refused on its declared length, with just four bytes sent. The second
  // declares no total: its first chunk, hex 10, fills the limit of 16 exactly, and the next byte
  // exceeds it.
  const Case cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n0123"},
      {"chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestConn c(port());
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  // Exactly at the limit is fine.
  TestConn c(port());
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789abcdef");
}

TEST_F(ServerTest, MalformedRequestsAre400AndClosed) {
  Start();
  // "GET *" is refused because the asterisk form belongs to OPTIONS. The last row gives its length
  // of 7 explicitly, since it starts with a NUL byte, at which a plain literal would end.
  const std::string_view cases[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET relative/path HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /x HTTP/1.1\r\nBad Header Name: v\r\n\r\n",
      std::string_view("\x00\x01\x02\r\n\r\n", 7),
  };
  for (std::string_view request : cases) {
    SCOPED_TRACE(request);
    TestConn c(port());
    ASSERT_TRUE(c.Send(request));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    // No route exists for /x, so a request that got as far as the router would have shown 404
    // here.
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A body framed in a way we do not decode, or framed twice, could be read
// with other boundaries than a proxy in front of us reads it: such a request
// is refused before its body, and the connection closes so that nothing
// after it is taken for a request.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  ServerOptions opts;
  // Puts the row with length 1000000 over the limit, so that its 400, instead of a 413, shows that
  // the framing is judged first.
  opts.max_body_bytes = 16;
  Start(opts);
  const std::string json501 = "{\"error\":\"unsupported transfer coding\"}\n";
  struct Case {
    std::string_view headers;  // framing fields, each ending in CRLF
    int status;
  };
  // Any Content-Length beside Transfer-Encoding is a 400, whatever the coding. Without one, a
  // coding other than chunked gives 501, while chunked applied twice or given a parameter gives
  // 400.
  const Case cases[] = {
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: chunked, gzip\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n", 400},
      // Beside Content-Length even a length beyond the body limit is a 400.
      {"Transfer-Encoding: gzip\r\nContent-Length: 1000000\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked;x=1\r\n", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.headers);
    TestConn c(port());
    // What follows the head would be a second request if the body were
    // taken to be empty.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + std::string(k.headers) +
                       "\r\n5\r\nhello\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    if (k.status == 501) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
      EXPECT_EQ(r->body, json501);
    } else {
      EXPECT_EQ(r->body, "400 Bad Request");
    }
    // The bytes sent end in a complete GET /hello, which would be answered here if the server had
    // read on.
    EXPECT_FALSE(c.ReadReply()) << "nothing after the refused request is served";
  }
  // The one coding we decode, in any case, still works.
  TestConn c(port());
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
             "5\r\nhello\r\n0\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, OversizedHeaderIs431AndClosed) {
  ServerOptions opts;
  // The single field value of 2000 bytes sent below is enough to pass this.
  opts.max_header_bytes = 1024;
  Start(opts);
  TestConn c(port());
  ASSERT_TRUE(
      c.Send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, OptionsStarIsAnsweredByTheServer) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  // TestHandler registers nothing for OPTIONS, so this 200 cannot come from its router.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "0");
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
  Start();
  struct Case {
    std::string_view request;
    bool closes;
    std::optional<std::string> connectionHeader;
  };
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to keep alive. The
  // reply names its choice except in the last row, where the default applies.
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET /hello HTTP/1.0\r\n\r\n", true, "close"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", false, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    TestConn c(port());
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("Connection"), k.connectionHeader);
    // Where a close is expected, the wait is generous and ends early. Where none is, the full
    // 200ms pass, so that row always costs this time.
    EXPECT_EQ(c.WaitClosed(k.closes ? 5000ms : 200ms), k.closes);
  }
}

TEST_F(ServerTest, HandlerExceptionIsLoggedAndClosesOnlyThatConnection) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(c.ReadReply()) << "no reply after a fault";
  // The client's port varies, so the message is checked in two pieces. Logged does not wait, so
  // the server must log before the client sees the connection end.
  EXPECT_TRUE(Logged("\"level\":\"INFO\",\"msg\":\"http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(Logged(": boom\""));

  TestConn next(port());
  ASSERT_TRUE(next.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = next.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ClientGoingAwayCancelsRequestContext) {
  Start();
  // `servedBefore`: the connection has already been used for a request, so
  // the departure is seen on a connection watched since then.
  struct Case {
    std::string_view name;
    bool reset;
    bool servedBefore;
  };
  const Case cases[] = {{"close", false, false},
                        {"reset", true, false},
                        {"close after a request", false, true},
                        {"reset after a request", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gate_->Reset();
    TestConn c(port());
    if (k.servedBefore) {
      ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = c.ReadReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello");
    }
    ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The request has to be inside the handler before the client leaves; a departure before the
    // start is a different case with its own test.
    ASSERT_TRUE(gate_->WaitEntered());
    // Taken before the close, so the 200ms cover the whole way to the callback. The other end is
    // stamped in the callback itself, which keeps this thread's wake-up out of the measure.
    auto gone = Clock::now();
    k.reset ? c.Reset() : c.Close();
    ASSERT_TRUE(gate_->WaitFor([&] { return gate_->cancelled; }));
    EXPECT_LT(gate_->cancelledAt - gone, 200ms);
    // Waiting for the end keeps this row's handler from changing the gate after the next row has
    // reset it.
    EXPECT_TRUE(gate_->WaitFor([&] { return gate_->finished; }));
  }
}

// A task handed to a poll whose worker has just closed its socket must come
// back. The kernel takes a small reply to a peer that has closed (its reset
// comes only in answer to those bytes), so a write that succeeded does not
// show that anyone will read the reply.
TEST_F(ServerTest, HandOutToAClientThatHasGoneIsReportedNotSent) {
  Start();
  enum class Client { kCloses, kResets, kStays };
  struct Case {
    std::string_view name;
    Client client;
    bool sent;
  };
  const Case cases[] = {{"closed", Client::kCloses, false},
                        {"reset", Client::kResets, false},
                        {"still there", Client::kStays, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gate_->Reset();
    TestConn c(port());
    ASSERT_TRUE(c.Send("GET /handout HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate_->WaitEntered());
    // In the first two cases nobody calls Release: the departure itself cancels the request and
    // frees the handler, which then writes a reply that no one will read.
    switch (k.client) {
      case Client::kCloses:
        c.Close();
        break;
      case Client::kResets:
        c.Reset();
        break;
      case Client::kStays: {
        gate_->Release();
        auto r = c.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "released");
        break;
      }
    }
    // The report is made on the server's side, so it may still be on its way even when the client
    // has read the reply.
    ASSERT_TRUE(gate_->WaitFor([&] { return gate_->sent.has_value(); }));
    EXPECT_EQ(gate_->sent, k.sent);
  }
}

TEST_F(ServerTest, ClientThatLeftBeforeARequestStartedCancelsItAtOnce) {
  Start();
  TestConn c(port());
  // The end of the client's stream comes while the first request is served;
  // the second, already sent, must not wait as if someone still listened.
  ASSERT_TRUE(
      c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Closes just the sending half: the server sees the end of the stream, while the client can
  // still read both replies.
  c.CloseWrite();
  // Release is never called here, so cancellation is the one thing that can end /block.
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->cancelled; }));
  auto r1 = c.ReadReply();
  auto r2 = c.ReadReply();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r2->body, "cancelled");
}

TEST_F(ServerTest, PipelinedRequestIsNotADisconnect) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(
      c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_->WaitEntered());
  // The second request makes the socket readable while the first one runs. Waiting input must not
  // be taken for the end of the stream, and the pause gives a wrong cancellation time to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(gate_->Cancelled());
  gate_->Release();
  auto r1 = c.ReadReply();
  auto r2 = c.ReadReply();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "released");
  EXPECT_EQ(r2->body, "hello");
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndEndsListenAndServe) {
  // Counted before Start, so the accepting thread and the threads of both connections would show
  // up as a surplus at the end.
  int before = ThreadCount();
  Start();
  TestConn used(port());
  ASSERT_TRUE(used.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(used.ReadReply());
  TestConn fresh(port());  // connected, never sent a byte
  ASSERT_TRUE(fresh.connected());

  base::Error err = server_->Shutdown(ExpiresIn(5s));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(used.WaitClosed());
  EXPECT_TRUE(fresh.WaitClosed());
  // The join comes before serveErr_ is read, and before threads are counted, as this thread would
  // count as well.
  serve_.join();
  EXPECT_TRUE(serveErr_.Is(base::ErrorKind::kClosed));
  EXPECT_EQ(serveErr_.message(), "http: Server closed");
  EXPECT_FALSE(CanConnect(port()));
  // Compared once, without retrying: Shutdown must not report success while a connection's thread
  // is still running.
  EXPECT_EQ(ThreadCount(), before) << "every connection and watcher thread has ended";
}

TEST_F(ServerTest, ShutdownLetsActiveRequestFinishWithoutCancellingIt) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_->WaitEntered());

  std::atomic<bool> done{false};
  base::Error err;
  // Shutdown blocks until the request ends, so it needs its own thread. The test reads err only
  // after joining it.
  std::thread shutdown([&] {
    err = server_->Shutdown(ExpiresIn(10s));
    done = true;
  });
  serve_.join();  // the listener closes at once
  EXPECT_FALSE(CanConnect(port()));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "Shutdown returned while a request was running";
  EXPECT_FALSE(gate_->Cancelled());

  gate_->Release();
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  // The client did not ask for this. The server adds it because it is stopping and will take no
  // further request on this connection.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  shutdown.join();
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST_F(ServerTest, ShutdownPastItsDeadlineReportsAndLeavesRequestRunning) {
  Start();
  TestConn c(port());
  ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_->WaitEntered());

  // The deadline has already passed, so this returns while /block is still held. Giving up must
  // neither cancel the request nor cut its connection, as the reply below shows.
  base::Error err = server_->Shutdown(ExpiresIn(0s));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(gate_->Cancelled());

  gate_->Release();
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  // TearDown's Shutdown now finds nothing left.
}

// Short limits, so that the tests wait fractions of a second.
ServerOptions ShortLimits() {
  ServerOptions opts;
  opts.head_timeout = 300ms;
  opts.body_timeout = 300ms;
  // Four times the head limit, so the moment of closing tells which of the two applied: a
  // connection still open after 600ms is under the idle limit.
  opts.idle_timeout = 1200ms;
  opts.write_timeout = 300ms;
  return opts;
}

TEST_F(ServerTest, StalledHeadOrBodyIs408AndClosed) {
  Start(ShortLimits());
  // The first row stops inside a header field, the second after 3 of 10 body bytes, the third
  // after 3 of the 5 bytes of a chunk.
  const std::string_view cases[] = {
      "GET /hello HTTP/1.1\r\nHost:",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
  };
  for (std::string_view request : cases) {
    SCOPED_TRACE(request);
    TestConn c(port());
    ASSERT_TRUE(c.Send(request));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->reason, "Request Timeout");
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->body, "{\"error\":\"request timeout\"}\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A later request on a kept-alive connection gets its own head time.
  TestConn c(port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadReply());
  // 500ms lies between the head limit of 300ms and the idle limit of 1200ms. If the head time ran
  // from the previous reply, the next request would already be too late.
  std::this_thread::sleep_for(500ms);  // idle longer than a head may take
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send("Host: x\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // This head is never finished. The connection has left the idle state, so it ends with a 408 and
  // not in silence.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n"));
  r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
}

TEST_F(ServerTest, SilentConnectionsAreClosedWithoutAReply) {
  Start(ShortLimits());
  // A new connection that never sends a byte lasts as long as a head may.
  TestConn fresh(port());
  // Unlike a stalled head, which gets a 408, a connection that has sent nothing gets no bytes at
  // all.
  EXPECT_FALSE(fresh.ReadReply()) << "nothing is written";
  EXPECT_TRUE(fresh.WaitClosed(1s)) << "the end of stream came, not the client's read limit";

  // A kept-alive one lasts the idle time, well beyond the head time.
  TestConn used(port());
  ASSERT_TRUE(used.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(used.ReadReply());
  EXPECT_FALSE(used.WaitClosed(600ms)) << "closed after the head time, not the idle time";
  EXPECT_TRUE(used.WaitClosed(5s));
}

TEST_F(ServerTest, NoTimeLimitWhileTheHandlerRuns) {
  Start(ShortLimits());
  TestConn c(port());
  ASSERT_TRUE(c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_->WaitEntered());
  // Longer than the idle limit of 1200ms, the largest of the four.
  std::this_thread::sleep_for(1500ms);  // past every limit
  EXPECT_FALSE(gate_->Cancelled());
  gate_->Release();
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "released");
}

TEST_F(ServerTest, UnreadReplyClosesTheConnectionAndReportsNotSent) {
  ServerOptions opts = ShortLimits();
  // Long enough that a reader on a busy machine is never mistaken for none.
  opts.write_timeout = 1s;
  Start(opts);
  TestConn c(port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client does not read, so the socket buffers fill up and the write stalls until its limit
  // of 1s. The wait of 10s leaves ample room for that.
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->sent.has_value(); }, 10s));
  EXPECT_EQ(gate_->sent, false);
  EXPECT_TRUE(c.WaitClosed(10s));

  // A reply that is read is sent whole, however long it takes in all.
  gate_->Reset();
  TestConn reader(port());
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = reader.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size_t{64} << 20);
  ASSERT_TRUE(gate_->WaitFor([&] { return gate_->sent.has_value(); }));
  EXPECT_EQ(gate_->sent, true);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitGet503AndAreClosed) {
  ServerOptions opts;
  opts.max_connections = 2;
  Start(opts);
  // Holding the connections here keeps them open, and so counted, until the test closes one.
  std::vector<std::unique_ptr<TestConn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TestConn>(port()));
    ASSERT_TRUE(held.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(held.back()->ReadReply());  // now surely counted
  }
  // Refused whether or not the request arrived before the reply went out.
  for (bool sendFirst : {true, false}) {
    SCOPED_TRACE(sendFirst);
    TestConn extra(port());
    if (sendFirst) {
      ASSERT_TRUE(extra.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Closing a TCP socket that has unread input can send a reset, which may destroy a reply still
    // on its way. The row that sends first checks that the 503 arrives nevertheless.
    auto r = extra.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->body, "{\"error\":\"server busy\"}\n");
    EXPECT_TRUE(extra.WaitClosed());
  }
  // The held connections were not disturbed, and a slot that frees up is
  // taken by the next connection.
  ASSERT_TRUE(held[0]->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto still = held[0]->ReadReply();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  held[1]->Close();
  int status = 0;
  // The slot is free only once the server has noticed the close, so a 503 may come for a while;
  // the loop retries for up to five seconds.
  for (auto until = Clock::now() + 5s; status != 200 && Clock::now() < until;) {
    TestConn next(port());
    ASSERT_TRUE(next.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = next.ReadReply();
    ASSERT_TRUE(r);
    status = r->status;
  }
  EXPECT_EQ(status, 200);
}

TEST(ServerLifecycle, ShutdownBeforeListenMeansNeverListening) {
  Server s("127.0.0.1:", [](Request&, Response&) {});
  EXPECT_TRUE(s.Shutdown(base::Context::Background()).ok());
  // Called on the test's own thread: it must return at once, since nothing is left that could stop
  // it. The port stays 0 because no socket was opened.
  base::Error err = s.ListenAndServe();
  EXPECT_TRUE(err.Is(base::ErrorKind::kClosed));
  EXPECT_EQ(s.port(), 0);
}

TEST(ServerLifecycle, DestructionDoesNotWaitForRunningRequest) {
  auto gate = std::make_shared<Gate>();
  auto server = std::make_unique<Server>(
      "127.0.0.1:", [gate](Request& req, Response& res) { gate->Serve(req, res); });
  std::thread serve([&] { (void)server->ListenAndServe(); });
  while (server->port() == 0)
    std::this_thread::sleep_for(1ms);
  TestConn c(server->port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate->WaitEntered());
  // Gives up at once because the request is held, yet the listener is closed, so the join below
  // can finish.
  EXPECT_FALSE(server->Shutdown(ExpiresIn(0s)).ok());
  serve.join();

  auto start = Clock::now();
  // The request is still waiting at the gate and is released only afterwards, so a destructor that
  // waited for it would never return.
  server.reset();
  EXPECT_LT(Clock::now() - start, 1s);

  // The request outlives the server object and still completes.
  gate->Release();
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerListen, ReportsAddressErrors) {
  // Occupies a port for the "address already in use" rows.
  Server first("127.0.0.1:", [](Request&, Response&) {});
  std::thread serve([&] { (void)first.ListenAndServe(); });
  while (first.port() == 0)
    std::this_thread::sleep_for(1ms);
  std::string taken = std::to_string(first.port());

  struct Case {
    std::string addr, want;
  };
  const Case cases[] = {
      {"127.0.0.1:" + taken, "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {":" + taken, "listen tcp :" + taken + ": bind: address already in use"},
      {":abc", "listen tcp :abc: unknown port"},
      {":99999", "listen tcp :99999: invalid port"},
      {"8080", "listen tcp 8080: missing port in address"},
      {"no.such.host.invalid:80",
       "listen tcp no.such.host.invalid:80: lookup no.such.host.invalid: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Server s(c.addr, [](Request&, Response&) {});
    base::Error err = s.ListenAndServe();
    EXPECT_EQ(err.message(), c.want);
    // kClosed stands for an orderly shutdown, so a failure to listen must not carry it, or a
    // caller could not tell the two apart.
    EXPECT_FALSE(err.Is(base::ErrorKind::kClosed));
  }
  EXPECT_TRUE(first.Shutdown(base::Context::Background()).ok());
  serve.join();
}

TEST(ServerListen, EveryAddressIncludesIpv4Loopback) {
  // With host and port both empty the server listens on every address, at a port the system picks.
  Server s(":", [](Request& req, Response& res) { res.Write(req.remote_addr); });
  std::thread serve([&] { (void)s.ListenAndServe(); });
  while (s.port() == 0)
    std::this_thread::sleep_for(1ms);
  {
    TestConn c(s.port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
  }
  EXPECT_TRUE(s.Shutdown(base::Context::Background()).ok());
  serve.join();
}

}  // namespace
}  // namespace ravlin::http
