/*
 * Pins the text that SerializeReply makes of a Response, and the rules of Response itself: headers
 * and status can change only until the status is written, and a body write fixes it at 200 if
 * nothing else has. Tests fill a Response as a handler would, then pass it to the Serialize
 * helper, whose fixed clock lets a whole reply be compared. ReplyWantsClose and HttpDate are
 * checked on their own.
 */
#include "http/reply.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace ravlin::http {
namespace {

using std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC.
const system_clock::time_point kWhen = system_clock::from_time_t(784111777);

std::string Serialize(const Response& res, bool head = false, bool close = false) {
  ReplyOptions o;
  o.head = head;
  o.close = close;
  o.now = kWhen;
  return SerializeReply(res, o);
}

TEST(Response, HeadersFreezeOnceStatusIsWritten) {
  Response res;
  res.SetHeader("content-type", "a");
  res.SetHeader("Content-Type", "b");
  res.AddHeader("x-multi", "1");
  res.AddHeader("X-Multi", "2");
  EXPECT_EQ(res.Header("CONTENT-TYPE"), "b");
  // Names compare without regard to case: the second SetHeader replaced the first, while each
  // AddHeader kept its own entry, which makes three.
  EXPECT_EQ(res.headers().size(), 3u);
  EXPECT_EQ(res.headers()[0].first, "Content-Type");
  res.WriteHeader(201);
  res.WriteHeader(500);  // the first call wins
  res.SetHeader("X-Late", "1");
  res.DelHeader("Content-Type");
  EXPECT_EQ(res.status(), 201);
  EXPECT_EQ(res.Header("X-Late"), "");
  EXPECT_EQ(res.Header("Content-Type"), "b");
}

TEST(Response, WriteImpliesOkAndBadCodesThrow) {
  Response res;
  EXPECT_EQ(res.status(), 200);
  EXPECT_FALSE(res.wrote_header());
  res.Write("ab");
  res.Write("c");
  // Too late to count, since the first Write has already settled the status as 200.
  res.WriteHeader(404);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "abc");
  EXPECT_THROW(Response().WriteHeader(42), std::invalid_argument);
}

TEST(SerializeReply, WritesStatusHeadersDateAndLength) {
  Response res;
  res.SetHeader("Content-Type", "application/json");
  res.WriteHeader(404);
  res.Write("{}\n");
  EXPECT_EQ(Serialize(res),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: application/json\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 3\r\n"
            "\r\n"
            "{}\n");
}

TEST(SerializeReply, BodyRulesByStatusAndMethod) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    bool head;
    std::string_view wantLength;  // "" for no Content-Length
    std::string_view wantBody;
  };
  // An empty body states a length of 0 in a plain reply but none in a HEAD reply, where the
  // handler may just have written no body.
  const Case cases[] = {
      {"plain", 200, "hello", false, "5", "hello"},
      {"empty 200 states zero", 200, "", false, "0", ""},
      {"head keeps the length", 200, "hello", true, "5", ""},
      {"head of empty body", 200, "", true, "", ""},
      {"204 drops body", 204, "x", false, "", ""},
      {"304 drops body", 304, "x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    // Never trusted over the body (a HEAD handler's own length is: below).
    if (!c.head) res.SetHeader("Content-Length", "999");
    res.SetHeader("Transfer-Encoding", "chunked");
    res.WriteHeader(c.status);
    res.Write(c.body);
    std::string out = Serialize(res, c.head);
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // Keeps the line break that ends the last header, so the search for a length enclosed in line
    // breaks also matches when that header comes last.
    std::string headPart = out.substr(0, end + 2);
    EXPECT_EQ(out.substr(end + 4), c.wantBody);
    EXPECT_EQ(headPart.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(headPart.find("Content-Type"), std::string::npos) << "never sniffed";
    if (c.wantLength.empty()) {
      EXPECT_EQ(headPart.find("Content-Length"), std::string::npos);
    } else {
      EXPECT_NE(headPart.find("\r\nContent-Length: " + std::string(c.wantLength) + "\r\n"),
                std::string::npos);
    }
  }
}

TEST(SerializeReply, HeadHandlerMayAnnounceItsOwnLength) {
  Response res;
  res.SetHeader("Content-Length", "42");
  res.WriteHeader(200);
  std::string out = Serialize(res, /*head=*/true);
  EXPECT_NE(out.find("\r\nContent-Length: 42\r\n"), std::string::npos);
}

TEST(SerializeReply, ConnectionAndDateHeaders) {
  Response res;
  res.SetHeader("Date", "custom");
  res.SetHeader("Connection", "keep-alive");
  // 599 has no reason phrase of its own, so the status line falls back to a text built from the
  // number.
  res.WriteHeader(599);
  std::string out = Serialize(res, false, /*close=*/true);
  EXPECT_EQ(out.rfind("HTTP/1.1 599 status code 599\r\n", 0), 0u);
  EXPECT_NE(out.find("\r\nDate: custom\r\n"), std::string::npos);
  // Only a generated date contains GMT, so this shows that the handler's Date replaced it and was
  // not sent beside it.
  EXPECT_EQ(out.find("GMT"), std::string::npos);
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(out.find("keep-alive"), std::string::npos);
}

TEST(SerializeReply, HandlerCanAskToClose) {
  Response res;
  EXPECT_FALSE(ReplyWantsClose(res));
  // The header is read as a comma-separated list without regard to case, so Close counts even
  // after Keep-Alive.
  res.SetHeader("Connection", "Keep-Alive, Close");
  EXPECT_TRUE(ReplyWantsClose(res));
}

TEST(HttpDate, IsImfFixdate) {
  EXPECT_EQ(HttpDate(kWhen), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace ravlin::http
