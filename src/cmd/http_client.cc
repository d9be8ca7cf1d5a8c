#include "cmd/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "cmd/cli.h"

namespace ravlin::cmd {

namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Whether the head of the last reply arrived whole, up to its empty line. An
// interim (1xx) head is not the reply; a redirect's head is followed by the
// next reply's. Without a whole head no reply arrived, whatever its status
// line said: a server that died while writing it has not answered.
struct HeadState {
  bool complete = false;
  bool interim = false;
};

size_t headLine(char* data, size_t size, size_t n, void* out) {
  auto* head = static_cast<HeadState*>(out);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t code = line.find(' ');
    head->complete = false;
    head->interim =
        code != std::string_view::npos && code + 1 < line.size() && line[code + 1] == '1';
  } else if ((line == "\r\n" || line == "\n") && !head->interim) {
    head->complete = true;
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// "GET" -> "Get", to name the request the way the error reads best.
std::string titleCase(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = char(std::tolower(out[i]));
  return out;
}

// The URL as a failure shows it: a password in its user information reads
// "***", since the message lands on terminals and in CI logs.
std::string withoutPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = std::string_view(url).substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

// A header value holds no control character but the tab: a line break in
// the key would end the Authorization line early and send the rest as
// header lines of their own, or as a second request.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

APIClient getAPIClient() {
  return APIClient{envOr("RAVLIN_URL", kDefaultURL), envOr("RAVLIN_ADMIN_KEY", "")};
}

std::string pathEscape(std::string_view s) {
  // A segment of dots alone is a path step, which the HTTP client resolves
  // away ("/v1/workflows/.." is "/v1/") before the server sees it.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  return escape(s, "$&+:=@", false);
}

std::string queryEscape(std::string_view s) {
  return escape(s, "", true);
}

std::string doReq(std::string_view method, const std::string& url, const std::string* body,
                  const std::string& key) {
  auto requestFailed = [&](const std::string& why) {
    failWith("Request failed: " + titleCase(method) + " \"" + withoutPassword(url) + "\": " + why);
  };
  if (!validHeaderValue(key)) requestFailed("invalid header field value for \"Authorization\"");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) failWith("Request failed: cannot initialise the HTTP client");

  curl_slist* raw = nullptr;
  if (!key.empty()) raw = curl_slist_append(raw, ("Authorization: Bearer " + key).c_str());
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");  // send bodies at once, without waiting for 100
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The server speaks HTTP; a base URL of any other scheme libcurl knows
  // (file, ftp, dict, ...) would read a local file or talk to a server of
  // another protocol instead of failing.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  HeadState head;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The server answers a path that is not clean ("//" from a base URL with a
  // trailing slash, or an empty id) with a 301 to its clean form. Stopping at
  // the 301 would report success for a request that reached no route. The
  // request was not served where it was sent, so a POST stays a POST.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string empty;
    const std::string& b = body ? *body : empty;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE && rc != CURLE_RECV_ERROR) {
    requestFailed(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0 || !head.complete) {
    requestFailed(errbuf[0]        ? errbuf
                  : rc != CURLE_OK ? curl_easy_strerror(rc)
                                   : "the reply ended inside its head");
  }
  if (status >= 400) {
    failWith("Error " + std::to_string(status) + ": " + reply);
  }
  return reply;
}

}  // namespace ravlin::cmd
