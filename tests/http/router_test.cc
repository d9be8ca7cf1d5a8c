/*
 * Runs Routers without a network and checks what a request gets from them: handler, status,
 * headers, body, path values and route label. Most tests register patterns with Handle, fill in a
 * Request through SetTarget, pass it to Router::Serve and read the Response. Handlers made by
 * Named report their own name and the path values they were given in headers, so the chosen
 * pattern can be read from the reply. The later tests cover mounting one router in another,
 * refused patterns and labelling.
 */
#include "http/router.h"

#include <string>

#include <gtest/gtest.h>

namespace ravlin::http {
namespace {

// A handler that names itself and echoes its path values in headers.
HandlerFunc Named(std::string name) {
  // Captures the name by value, because the handler is stored in the router and runs long after
  // the argument is gone.
  return [name](Request& req, Response& res) {
    res.SetHeader("X-Handler", name);
    for (const auto& [k, v] : req.path_values)
      res.SetHeader("X-Value-" + k, v);
    res.Write("ok");
  };
}

Router InnerRouter() {
  Router r;
  r.Handle("POST /v1/workflows", Named("create"));
  r.Handle("GET /v1/workflows", Named("list"));
  // Registered before the literal /v1/workflows/special that it overlaps, so the rows where
  // "special" wins show that precedence does not come from the order of registration.
  r.Handle("GET /v1/workflows/{id}", Named("get"));
  r.Handle("GET /v1/workflows/special", Named("special"));
  r.Handle("POST /v1/workflows/{id}/cancel", Named("cancel"));
  r.Handle("POST /v1/workers/poll", Named("poll"));
  r.Handle("POST /v1/tasks/{id}/complete", Named("complete"));
  r.Handle("GET /v1/files/{dir}/x/{name}", Named("file"));
  return r;
}

// "/v1/" names no method and ends in a slash, so it takes any method and whatever lies below it,
// including what "GET /v1/health" leaves over.
Router OuterRouter() {
  Router r;
  r.Handle("GET /v1/health", Named("health"));
  r.Handle("/v1/", Named("prefix"));
  return r;
}

// The Request dies with this call. A test that looks at path values or the route afterwards has to
// build its own Request, as the ones further down do.
Response Serve(const Router& router, std::string_view method, std::string_view target) {
  Request req;
  req.method = method;
  EXPECT_TRUE(req.SetTarget(target)) << target;
  Response res;
  router.Serve(req, res);
  return res;
}

// Fields left at "" are still compared, so a row without an Allow or Location value demands that
// the reply has none.
struct Case {
  bool outer;
  std::string_view method, target;
  int status;
  std::string_view handler;  // "" when no handler may run
  std::string_view allow = "";
  std::string_view location = "";
  std::string_view id = "";  // the {id} value seen by the handler
};

TEST(Router, MatchesMethodAndPathAsTabled) {
  // A path known under another method gives 405 with the sorted Allow list, where GET brings HEAD
  // along; an unknown path gives 404. An unclean path is redirected before the method matters, and
  // its query is kept. In /v1/workflows/../workers/poll the ".." removes "workflows", leaving
  // /v1/workers/poll.
  const Case cases[] = {
      {false, "GET", "/v1/workflows", 200, "list"},
      {false, "HEAD", "/v1/workflows", 200, "list"},
      {false, "POST", "/v1/workflows", 200, "create"},
      {false, "POST", "/v1/%77orkflows", 200, "create"},  // literals compare decoded
      {false, "DELETE", "/v1/workflows", 405, "", "GET, HEAD, POST"},
      {false, "GET", "/v1/workers/poll", 405, "", "POST"},
      {false, "POST", "/v1/workflows/wf_1", 405, "", "GET, HEAD"},
      {false, "PUT", "/v1/workflows/wf_1/cancel", 405, "", "POST"},
      {false, "GET", "/v1/workflows/wf_1", 200, "get", "", "", "wf_1"},
      {false, "HEAD", "/v1/workflows/wf_1", 200, "get", "", "", "wf_1"},
      {false, "GET", "/v1/workflows/a%2Fb", 200, "get", "", "", "a/b"},
      {false, "GET", "/v1/workflows/a%20b", 200, "get", "", "", "a b"},
      {false, "GET", "/v1/workflows/special", 200, "special"},  // literal beats wildcard
      {false, "GET", "/v1/workflows/specia%6C", 200, "special"},
      {false, "POST", "/v1/workflows/wf_1/cancel", 200, "cancel", "", "", "wf_1"},
      {false, "POST", "/v1/tasks/t%2F1/complete", 200, "complete", "", "", "t/1"},
      {false, "GET", "/v1/workflows/", 404, ""},  // a wildcard never matches the trailing slash
      {false, "GET", "/v1/workflows/a/b", 404, ""},
      {false, "POST", "/v1/tasks//complete", 301, "", "", "/v1/tasks/complete"},
      {false, "GET", "/v1/nothing", 404, ""},
      {false, "GET", "/v1//workflows", 301, "", "", "/v1/workflows"},
      {false, "GET", "/v1/./workflows?x=1&y=2", 301, "", "", "/v1/workflows?x=1&y=2"},
      {false, "POST", "/v1/workflows/../workers/poll", 301, "", "", "/v1/workers/poll"},
      {false, "GET", "/a/b/../", 301, "", "", "/a/"},
      {false, "GET", "/v1/workflows/.", 301, "", "", "/v1/workflows"},
      {true, "GET", "/v1/health", 200, "health"},
      {true, "HEAD", "/v1/health", 200, "health"},
      {true, "POST", "/v1/health", 200, "prefix"},  // other methods fall to the prefix
      {true, "GET", "/v1/health/", 200, "prefix"},
      {true, "GET", "/v1/workflows/x", 200, "prefix"},
      {true, "DELETE", "/v1/", 200, "prefix"},
      {true, "GET", "/v1", 301, "", "", "/v1/"},
      {true, "POST", "/v1?a=b", 301, "", "", "/v1/?a=b"},
      {true, "GET", "/", 404, ""},
      {true, "GET", "/health", 404, ""},
      {true, "GET", "/v1x", 404, ""},
      {true, "GET", "/v2/", 404, ""},
  };
  Router inner = InnerRouter();
  Router outer = OuterRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outer ? "outer " : "inner ") + std::string(c.method) + " " +
                 std::string(c.target));
    Response res = Serve(c.outer ? outer : inner, c.method, c.target);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.Header("X-Handler"), c.handler);
    EXPECT_EQ(res.Header("Allow"), c.allow);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(res.Header("X-Value-id"), c.id);
  }
}

TEST(Router, ErrorRepliesArePlainTextWithNosniff) {
  struct ErrorCase {
    std::string_view method, target;
    int status;
    std::string_view body;
  };
  const ErrorCase cases[] = {
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"DELETE", "/v1/workflows", 405, "Method Not Allowed\n"},
  };
  Router r = InnerRouter();
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = Serve(r, c.method, c.target);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
}

// Both requests get a 301; the HTML link is written for GET, while POST gets an empty body.
TEST(Router, RedirectBodyOnlyForGet) {
  Router r = InnerRouter();
  Response get = Serve(r, "GET", "/v1//workflows");
  EXPECT_EQ(get.body(), "<a href=\"/v1/workflows\">Moved Permanently</a>.\n\n");
  Response post = Serve(r, "POST", "/v1//workflows");
  EXPECT_EQ(post.status(), 301);
  EXPECT_EQ(post.body(), "");
}

// Segments are matched before they are decoded. Were a%2Fb decoded first, the path would have one
// segment too many and /v1/files/{dir}/x/{name} would not match.
TEST(Router, SeveralWildcardsAreAllDecoded) {
  Router r = InnerRouter();
  Request req;
  req.method = "GET";
  ASSERT_TRUE(req.SetTarget("/v1/files/a%2Fb/x/c%20d"));
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(res.Header("X-Handler"), "file");
  EXPECT_EQ(req.PathValue("dir"), "a/b");
  EXPECT_EQ(req.PathValue("name"), "c d");
  EXPECT_EQ(req.PathValue("missing"), "");
}

// The inner patterns start with /v1/ themselves, so they would match nothing if the outer router
// cut off its prefix. The 404 for /v1/unknown is the inner router's, as the outer one did find a
// pattern.
TEST(Router, MountedRouterSeesFullPathAndSetsItsOwnValues) {
  Router inner = InnerRouter();
  Router outer;
  outer.Handle("GET /v1/health", Named("health"));
  outer.Handle("/v1/", inner.AsHandler());
  Response res = Serve(outer, "GET", "/v1/workflows/wf_9?x=1");
  EXPECT_EQ(res.Header("X-Handler"), "get");
  EXPECT_EQ(res.Header("X-Value-id"), "wf_9");
  Response missing = Serve(outer, "GET", "/v1/unknown");
  EXPECT_EQ(missing.status(), 404);
}

// "/" matches any path but is the least specific pattern: "GET /exact" wins for its own method,
// and POST to the same path falls back to the root.
TEST(Router, CatchAllRootPatternMatchesEverything) {
  Router r;
  r.Handle("/", Named("root"));
  r.Handle("GET /exact", Named("exact"));
  EXPECT_EQ(Serve(r, "GET", "/anything/at/all").Header("X-Handler"), "root");
  EXPECT_EQ(Serve(r, "GET", "/exact").Header("X-Handler"), "exact");
  EXPECT_EQ(Serve(r, "POST", "/exact").Header("X-Handler"), "root");
}

TEST(RouterDeathTest, RejectsBadAndDuplicatePatterns) {
  // The threadsafe style starts the test binary anew for each death statement instead of just
  // forking, which stays reliable when the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Router().Handle("GET v1", Named("x")), "invalid pattern");
  EXPECT_DEATH(Router().Handle("GET /a/{id", Named("x")), "invalid pattern");
  EXPECT_DEATH(Router().Handle("GET /a/{id}/{id}", Named("x")), "invalid pattern");
  // {x} and {y} match the same paths, so the names of wildcards do not make two patterns distinct.
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET /a/{x}", Named("x"));
        r.Handle("GET /a/{y}", Named("y"));
      },
      "conflicts");
}

}  // namespace
}  // namespace ravlin::http

namespace ravlin::http {
namespace {

// The route label: what Serve hands a request to, and what Label predicts
// for it without serving. Metrics count requests by it, so a concrete path
// (with an id in it) must never appear.
TEST(Router, RouteIsThePatternPathThatServesTheRequest) {
  struct RouteCase {
    std::string_view method, target, route;
  };
  const RouteCase cases[] = {
      {"GET", "/v1/workflows/wf_9", "/v1/workflows/{id}"},
      {"HEAD", "/v1/workflows/wf_9", "/v1/workflows/{id}"},
      {"GET", "/v1/workflows/special", "/v1/workflows/special"},
      {"POST", "/v1/workflows/wf_9/cancel", "/v1/workflows/{id}/cancel"},
      {"POST", "/v1/workflows", "/v1/workflows"},
      {"DELETE", "/v1/workflows", ""},     // 405
      {"GET", "/v1/nothing", ""},          // 404
      {"GET", "/v1//workflows/wf_9", ""},  // 301 to the clean path
      {"GET", "/v1/files/a/x/b", "/v1/files/{dir}/x/{name}"},
  };
  Router inner = InnerRouter();
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Request labelled;
    labelled.method = c.method;
    ASSERT_TRUE(labelled.SetTarget(c.target));
    // A leftover value shows that Label also clears the route: the 405, 404 and 301 rows expect ""
    // here, not "stale".
    labelled.route = "stale";
    inner.Label(labelled);
    EXPECT_EQ(labelled.route, c.route);
    EXPECT_TRUE(labelled.path_values.empty());  // labelling serves nothing

    Request served;
    served.method = c.method;
    ASSERT_TRUE(served.SetTarget(c.target));
    Response res;
    inner.Serve(served, res);
    EXPECT_EQ(served.route, c.route);
  }
}

// Both routers match this request. The label left at the end must be the inner pattern, since
// "/v1/" would lump all the inner routes together.
TEST(Router, MountedRouterSetsTheInnerRoute) {
  Router inner = InnerRouter();
  Router outer;
  outer.Handle("/v1/", inner.AsHandler());
  Request req;
  req.method = "GET";
  ASSERT_TRUE(req.SetTarget("/v1/workflows/wf_1"));
  Response res;
  outer.Serve(req, res);
  EXPECT_EQ(req.route, "/v1/workflows/{id}");
  EXPECT_EQ(outer.Paths(), std::vector<std::string>{"/v1/"});
  // Eight patterns are registered, two of which share a path, which leaves seven.
  EXPECT_EQ(inner.Paths().size(), 7u);  // "/v1/workflows" once for its two methods
}

}  // namespace
}  // namespace ravlin::http
