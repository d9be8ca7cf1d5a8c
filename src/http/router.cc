/*
 * Parses patterns into routes at registration and picks one per request by a linear scan. Handle
 * checks a pattern and appends its route; Serve redirects unclean paths, splits the rest into
 * decoded segments and lets Find test each route with MatchPath and rank the matches with
 * MoreSpecific. Label takes the same path up to the choice without replying, so a change to one
 * must be made in the other. Find returns a pointer into routes_, so registering a route while
 * requests are served could leave it dangling.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "http/clean_path.h"
#include "http/escape.h"

namespace ravlin::http {
namespace {

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  // A string_view need not end in a null byte, so each length is passed along with its pointer.
  std::fprintf(stderr, "http: invalid pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// The segments of an escaped path after its leading "/", each percent-decoded.
// "/a/b/" gives {"a", "b", ""}.
std::vector<std::string> DecodedSegments(std::string_view path) {
  std::vector<std::string> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? path.npos : j - i);
    // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb/c" gives {"a/b",
    // "c"}. The path "/" gives {""}.
    segs.push_back(UnescapeLenient(seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return segs;
}

bool MethodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

void Redirect(const Request& req, Response& res, const std::string& path) {
  std::string location = path;
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.SetHeader("Location", location);
  // HEAD gets the header a GET would get, but no body; other methods get neither.
  if (req.method == "GET" || req.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  res.WriteHeader(301);
  if (req.method == "GET")
    res.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void PlainError(Response& res, std::string_view msg, int status) {
  // A length set earlier for another body would not fit this message.
  res.DelHeader("Content-Length");
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.Write(msg);
  res.Write("\n");
}

void Router::Handle(std::string_view pattern, HandlerFunc h) {
  Route r;
  r.pattern = pattern;
  r.handler = std::move(h);
  std::string_view p = pattern;
  size_t blank = p.find(' ');
  // For "GET /v1/{id}" the blank is at 3, leaving "/v1/{id}" as the path. Without a blank the
  // method stays empty and matches any.
  if (blank != std::string_view::npos) {
    r.method = p.substr(0, blank);
    p.remove_prefix(blank + 1);
    if (r.method.empty()) BadPattern(pattern, "empty method");
  }
  if (p.empty() || p.front() != '/') BadPattern(pattern, "path must begin with \"/\"");
  r.path = p;
  if (!r.handler) BadPattern(pattern, "nil handler");
  p.remove_prefix(1);
  // "/v1/" becomes prefix with the one segment "v1". "/" leaves p empty, so the loop below is
  // skipped and the route, having no segments, matches every path.
  r.prefix = p.empty() || p.back() == '/';
  if (r.prefix && !p.empty()) p.remove_suffix(1);
  std::set<std::string> names;
  size_t i = 0;
  while (!p.empty()) {
    size_t j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? p.npos : j - i);
    Segment s;
    if (seg.empty()) BadPattern(pattern, "empty segment");
    if (seg.front() == '{') {
      if (seg.size() < 3 || seg.back() != '}') BadPattern(pattern, "bad wildcard");
      s.wildcard = true;
      s.text = seg.substr(1, seg.size() - 2);
      if (!names.insert(s.text).second) BadPattern(pattern, "duplicate wildcard name");
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) BadPattern(pattern, "bad wildcard");
      s.text = seg;
    }
    r.segments.push_back(std::move(s));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  for (const Route& other : routes_) {
    bool same = other.method == r.method && other.prefix == r.prefix &&
                other.segments.size() == r.segments.size() &&
                std::equal(other.segments.begin(), other.segments.end(), r.segments.begin(),
                           [](const Segment& a, const Segment& b) {
                             // Wildcard names are not compared: "/u/{id}" and "/u/{name}" match
                             // the same paths, so the second is refused.
                             return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                           });
    if (same) BadPattern(pattern, "conflicts with \"" + other.pattern + "\"");
  }
  routes_.push_back(std::move(r));
}

// For the pattern "/v1/", n is 1: the path "/v1/" has two segments and matches, while "/v1" has
// one and does not. After a false result values may hold captures from a partial match.
bool Router::MatchPath(const Route& r, const std::vector<std::string>& segs, HeaderList* values) {
  size_t n = r.segments.size();
  // A prefix pattern needs at least one more segment (possibly empty: the
  // trailing slash itself); an exact one needs exactly its own.
  if (r.prefix ? segs.size() <= n : segs.size() != n) return false;
  values->clear();
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = r.segments[i];
    if (s.wildcard) {
      // "/u/" splits into {"u", ""}, which has the right count for "/u/{id}" but nothing to
      // capture.
      if (segs[i].empty()) return false;
      values->emplace_back(s.text, segs[i]);
    } else if (s.text != segs[i]) {
      return false;
    }
  }
  return true;
}

bool Router::MoreSpecific(const Route& a, const Route& b, std::string_view method) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.prefix && a.segments.size() != b.segments.size()) {
    return a.segments.size() > b.segments.size();
  }
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // For the path "/a/b", "/a/{x}" beats "/{y}/b": they differ first at segment 0, where the
    // former is literal.
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  // For a HEAD request a HEAD route ranks 2, a GET route 1 and one without a method 0.
  auto rank = [&](const Route& r) { return r.method.empty() ? 0 : (r.method == method ? 2 : 1); };
  return rank(a) > rank(b);
}

const Router::Route* Router::Find(const std::vector<std::string>& segs, std::string_view method,
                                  HeaderList* bestValues, std::set<std::string>* allowed,
                                  bool* pathMatched) const {
  const Route* best = nullptr;
  HeaderList values;
  for (const Route& r : routes_) {
    if (!MatchPath(r, segs, &values)) continue;
    *pathMatched = true;
    if (!MethodMatches(r.method, method)) {
      // The method is not empty here, since an empty one matches every request.
      allowed->insert(r.method);
      continue;
    }
    // Two matching routes cannot tie: with the same shape and rank they would be equal, and Handle
    // rejects those. Registration order therefore does not affect the choice.
    if (best == nullptr || MoreSpecific(r, *best, method)) {
      best = &r;
      *bestValues = values;
    }
  }
  return best;
}

void Router::Label(Request& req) const {
  req.route = {};
  // Serve would redirect such a path, so it gets no label.
  if (req.method != "CONNECT" && CleanPath(req.path) != req.path) return;
  HeaderList values;
  std::set<std::string> allowed;
  bool pathMatched = false;
  const Route* best = Find(DecodedSegments(req.path), req.method, &values, &allowed, &pathMatched);
  if (best != nullptr) req.route = best->path;
}

void Router::Serve(Request& req, Response& res) const {
  if (req.method != "CONNECT") {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) return Redirect(req, res, clean);
  }
  std::vector<std::string> segs = DecodedSegments(req.path);
  HeaderList bestValues, values;
  std::set<std::string> allowed;
  bool pathMatched = false;
  const Route* best = Find(segs, req.method, &bestValues, &allowed, &pathMatched);
  if (best != nullptr) {
    req.path_values = std::move(bestValues);
    req.route = best->path;
    best->handler(req, res);
    return;
  }
  if (!pathMatched) {
    // "/v1" gives {"v1"}, extended here to {"v1", ""}, which fits the prefix route "/v1/" with its
    // one segment. A prefix route for another method does not count, so that request gets 404.
    if (!req.path.empty() && req.path.back() != '/') {
      std::vector<std::string> withSlash = segs;
      withSlash.emplace_back();
      for (const Route& r : routes_) {
        if (r.prefix && r.segments.size() + 1 == withSlash.size() &&
            MethodMatches(r.method, req.method) && MatchPath(r, withSlash, &values)) {
          return Redirect(req, res, req.path + "/");
        }
      }
    }
    return PlainError(res, "404 page not found", 404);
  }
  // A GET route also answers HEAD. The set is sorted, so DELETE and GET routes yield "DELETE, GET,
  // HEAD".
  if (allowed.count("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.SetHeader("Allow", allow);
  PlainError(res, "Method Not Allowed", 405);
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) {
    // "GET /a" and "POST /a" share one path and are listed once, at the place of the first.
    if (std::find(out.begin(), out.end(), r.path) == out.end()) out.push_back(r.path);
  }
  return out;
}

HandlerFunc Router::AsHandler() const {
  return [this](Request& req, Response& res) { Serve(req, res); };
}

}  // namespace ravlin::http
