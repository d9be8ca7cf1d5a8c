#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace ravlin::http {

// Dispatches requests by method and path. Patterns are "METHOD /path" or
// "/path"; a path segment may be a wildcard "{name}", which matches one
// non-empty segment. A path that ends in "/" is a prefix pattern matching
// every path that begins with it. A GET pattern also serves HEAD.
//
// Serve, in order:
//  - a path that is not clean (".", "..", repeated slashes) is redirected
//    (301) to its clean form, the query kept; CONNECT is exempt;
//  - of the patterns matching path and method the most specific wins: an
//    exact pattern beats a prefix pattern, a longer prefix a shorter one, a
//    literal segment a wildcard (leftmost difference first), a pattern with a
//    method one without;
//  - a path that matches nothing but names the root of a prefix pattern
//    without its slash ("/v1" for "/v1/") is redirected (301) there;
//  - no pattern matches the path: 404 "404 page not found";
//  - patterns match the path but not the method: 405 "Method Not Allowed"
//    with an Allow header.
//
// Handle is called while building; afterwards Serve may run on many threads
// at once, as the router is then read-only.
class Router {
 public:
  // A malformed or duplicate pattern is a programming fault: it aborts.
  void Handle(std::string_view pattern, HandlerFunc h);
  void Serve(Request& req, Response& res) const;
  // Sets req.route to the path of the pattern Serve would hand the request
  // to, or empty when Serve would answer it itself (redirect, 404, 405);
  // serves nothing. Lets an outer handler that may answer first (such as
  // authentication) label a request by the route it was meant for.
  void Label(Request& req) const;

  // The paths of the registered patterns (without methods), in registration
  // order, each once.
  std::vector<std::string> Paths() const;

  // A handler that calls Serve; the router must outlive it.
  HandlerFunc AsHandler() const;

 private:
  struct Segment {
    bool wildcard = false;
    std::string text;  // literal text, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string path;    // the pattern without its method
    std::string method;  // "" for any
    std::vector<Segment> segments;
    bool prefix = false;  // the pattern ended in "/"; its last segment is not stored
    HandlerFunc handler;
  };

  static bool MatchPath(const Route& r, const std::vector<std::string>& segs, HeaderList* values);
  static bool MoreSpecific(const Route& a, const Route& b, std::string_view method);
  // The most specific route matching path and method, or null. `allowed`
  // collects the methods of routes matching only the path.
  const Route* Find(const std::vector<std::string>& segs, std::string_view method,
                    HeaderList* bestValues, std::set<std::string>* allowed,
                    bool* pathMatched) const;

  std::vector<Route> routes_;
};

// Writes the router's plain-text error reply: the message and a newline, with
// Content-Type "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void PlainError(Response& res, std::string_view msg, int status);

}  // namespace ravlin::http
