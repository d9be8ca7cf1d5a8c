// The web console: static files compiled into the executable, served under
// /ui/ without a key (the pages ask for one and send it on their own
// requests to /v1/).
#include <string_view>

#include "api/assets.h"
#include "api/handler.h"

namespace ravlin::api {

namespace {

constexpr std::string_view kPrefix = "/ui/";

// Scripts only from our own files, never inline, so markup that slipped into
// a page could not run; nothing is loaded from another origin.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view contentType(std::string_view name) {
  struct Kind {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  for (const Kind& k : kKinds) {
    if (name.ends_with(k.suffix)) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace

void serveConsole(http::Request& r, http::Response& w) {
  std::string_view name = std::string_view(r.path).substr(kPrefix.size());
  if (name.empty()) name = "index.html";
  for (const Asset& a : consoleAssets()) {
    if (a.name != name) continue;
    w.SetHeader("Content-Type", contentType(a.name));
    w.SetHeader("Content-Security-Policy", kPolicy);
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Referrer-Policy", "no-referrer");
    w.SetHeader("Cache-Control", "no-cache");
    w.WriteHeader(200);
    w.Write(a.bytes);
    return;
  }
  http::PlainError(w, "404 page not found", 404);
}

void serveOpenAPI(http::Request&, http::Response& w) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(openAPIDocument());
}

}  // namespace ravlin::api
