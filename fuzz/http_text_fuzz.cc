// Request targets, paths, escapes and durations are parsed from text a client
// chose. The path cleaner must always give a rooted path that cleans to
// itself (or routing could depend on how often a path was cleaned), and the
// strict unescaper must refuse exactly what ValidEscapes calls malformed.

#include <string>
#include <string_view>

#include "base/duration.h"
#include "fuzz/fuzz_target.h"
#include "http/clean_path.h"
#include "http/escape.h"
#include "http/request.h"

using namespace ravlin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);

  const std::string clean = http::CleanPath(in);
  require(!clean.empty() && clean[0] == '/');
  require(http::CleanPath(clean) == clean);

  const bool valid = http::ValidEscapes(in);
  std::string query, path;
  require(http::Unescape(in, true, &query) == valid);
  if (valid) require(http::Unescape(in, false, &path) && http::UnescapeLenient(in) == path);
  (void)http::HtmlEscape(in);
  (void)base::ParseDuration(in);

  http::Request req;
  if (req.SetTarget(in)) {
    (void)req.QueryValue("a");
    (void)req.QueryValue("");
  }
  return 0;
}
