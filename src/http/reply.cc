/*
 * Turns a Response into the bytes of an HTTP/1.1 reply. SerializeReply writes the status line,
 * filters the handler's headers, adds the ones settled here (Date, Content-Length, Connection),
 * and appends the body when both the status and the request method allow one. The length must
 * agree with the bytes that follow, or a client on a kept connection would misjudge where the next
 * reply starts. ReplyWantsClose reads the Connection header that SerializeReply drops, so its
 * answer has to reach ReplyOptions::close to take effect.
 */
#include "http/reply.h"

#include <cstdio>

#include <time.h>

namespace ravlin::http {
namespace {

// Reason phrases of the registered status codes.
std::string_view RegisteredReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // The empty view tells ReasonPhrase that the code is not in the table.
      return {};
  }
}

std::string ReasonPhrase(int status) {
  std::string_view r = RegisteredReason(status);
  // An unlisted code still gets a phrase: 299 makes the status line "HTTP/1.1 299 status code
  // 299".
  if (r.empty()) return "status code " + std::to_string(status);
  return std::string(r);
}

// SerializeReply uses this for both the body and its length, so the two are left out together.
bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Compares whole list elements without regard to case, so "close" is not found inside "closed".
// For "keep-alive, close" the first comma is at 10; the second element runs from 11 to the end at
// 17 and matches once its blank is trimmed.
bool ContainsToken(std::string_view list, std::string_view token) {
  size_t i = 0;
  // The last element ends at list.size(), which makes i one larger and stops the loop. An empty
  // list is examined once, as a single empty element.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = list.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
      t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
      t.remove_suffix(1);
    if (HeaderNameEquals(t, token)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the date
  // independent of the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // Converts to UTC, as the literal "GMT" below requires, and fills a local struct, so threads can
  // format dates at the same time.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The message goes between the quotes byte for byte: "not found" gives {"error":"not found"} and a
// newline.
Response JsonError(int status, std::string_view message) {
  Response res;
  res.SetHeader("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write("{\"error\":\"");
  res.Write(message);
  res.Write("\"}\n");
  return res;
}

bool ReplyWantsClose(const Response& res) {
  for (const auto& [k, v] : res.headers()) {
    // Goes on past a Connection field without the token, since a handler may have set several.
    if (HeaderNameEquals(k, "Connection") && ContainsToken(v, "close")) return true;
  }
  return false;
}

std::string SerializeReply(const Response& res, const ReplyOptions& opts) {
  int status = res.status();
  bool bodyAllowed = BodyAllowed(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  bool handlerLength = false;
  for (const auto& [k, v] : res.headers()) {
    // We never send chunked replies, and the length is ours to state, except
    // that a HEAD handler that wrote no body may announce the length itself.
    if (HeaderNameEquals(k, "Transfer-Encoding")) continue;
    if (HeaderNameEquals(k, "Content-Length")) {
      // The handler's length survives only on a HEAD reply with no body written, for a status that
      // allows one, and only the first time, so the reply never states two lengths.
      if (!bodyAllowed || !opts.head || !res.body().empty() || handlerLength) continue;
      handlerLength = true;
    }
    // Dropped whatever it says; opts alone decides the Connection line written below.
    if (HeaderNameEquals(k, "Connection")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (!ContainsHeader(res.headers(), "Date")) out += "Date: " + HttpDate(opts.now) + "\r\n";
  // An empty body outside HEAD still gets "Content-Length: 0", which tells the client that the
  // reply is complete. For HEAD without a body or a length from the handler, none is written, as 0
  // would misstate what GET returns.
  if (bodyAllowed && !handlerLength && (!opts.head || !res.body().empty())) {
    out += "Content-Length: " + std::to_string(res.body().size()) + "\r\n";
  }
  if (opts.close) {
    out += "Connection: close\r\n";
  } else if (opts.keepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // A HEAD reply ends at the blank line, though the length above may count a body the handler
  // wrote.
  if (bodyAllowed && !opts.head) out += res.body();
  return out;
}

}  // namespace ravlin::http
