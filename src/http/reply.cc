#include "http/reply.h"

#include <cstdio>

#include <boost/beast/http/status.hpp>
#include <time.h>

namespace ravlin::http {
namespace {

namespace bhttp = boost::beast::http;

std::string ReasonPhrase(int status) {
  bhttp::status s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "status code " + std::to_string(status);
  auto r = bhttp::obsolete_reason(s);
  return std::string(r.data(), r.size());
}

bool BodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool ContainsToken(std::string_view list, std::string_view token) {
  size_t i = 0;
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
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool ReplyWantsClose(const Response& res) {
  for (const auto& [k, v] : res.headers()) {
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
      if (!bodyAllowed || !opts.head || !res.body().empty() || handlerLength) continue;
      handlerLength = true;
    }
    if (HeaderNameEquals(k, "Connection")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (!ContainsHeader(res.headers(), "Date")) out += "Date: " + HttpDate(opts.now) + "\r\n";
  if (bodyAllowed && !handlerLength && (!opts.head || !res.body().empty())) {
    out += "Content-Length: " + std::to_string(res.body().size()) + "\r\n";
  }
  if (opts.close) {
    out += "Connection: close\r\n";
  } else if (opts.keepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (bodyAllowed && !opts.head) out += res.body();
  return out;
}

}  // namespace ravlin::http
