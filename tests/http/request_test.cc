/*
 * Checks how a Request is taken apart: SetTarget splits a target into path and raw query,
 * QueryValue decodes one parameter out of raw_query, and the header lookups search what AddHeader
 * stored. The query test sets raw_query directly, so it does not depend on SetTarget.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace ravlin::http {
namespace {

TEST(Request, SplitsTargetIntoPathAndQuery) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query;
  };
  const Case cases[] = {
      {"/v1/workflows?status=running", true, "/v1/workflows", "status=running"},
      {"/a%20b", true, "/a%20b", ""},
      {"/p?", true, "/p", ""},
      {"/p?a?b", true, "/p", "a?b"},
      {"http://host:8080/x/y?z=1", true, "/x/y", "z=1"},
      {"http://host", true, "/", ""},
      {"http://host?q", true, "/", "q"},
      {"*", true, "*", ""},
      {"", false, "", ""},
      {"nopath", false, "", ""},
      {"://x/y", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    EXPECT_EQ(req.SetTarget(c.target), c.ok);
    // After a refusal the other fields carry no promise, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.raw_query, c.query);
  }
}

TEST(Request, QueryValueDecodesFirstOccurrence) {
  struct Case {
    std::string_view query, name, want;
  };
  // Pairs are split before they are decoded: %26 ends up as a literal '&' inside the value, and
  // %2b as '+', whereas a bare '+' becomes a space.
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello+world", "q", "hello world"},
      {"q=%41%2b%26", "q", "A+&"},
      {"q=%zz&q=ok", "q", "ok"},  // a malformed pair is skipped
      {"a=1;b=2&b=3", "b", "3"},  // so is one with a semicolon
      {"flag&x=1", "flag", ""},
      {"my+key=v", "my key", "v"},
      {"a=1", "missing", ""},
      {"", "a", ""},
      {"status=running&&status=failed", "status", "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + std::string(c.name));
    Request req;
    req.raw_query = c.query;
    EXPECT_EQ(req.QueryValue(c.name), c.want);
  }
}

TEST(Request, HeaderIsCaseInsensitiveFirstOccurrenceTrimmed) {
  Request req;
  req.AddHeader("Authorization", "  Bearer abc \t");
  req.AddHeader("authorization", "Bearer second");
  req.AddHeader("X-Empty", "");
  EXPECT_EQ(req.Header("AUTHORIZATION"), "Bearer abc");
  EXPECT_TRUE(req.HasHeader("x-empty"));
  // Header gives "" both for an empty field and for an absent one; HasHeader is what tells them
  // apart.
  EXPECT_EQ(req.Header("x-empty"), "");
  EXPECT_FALSE(req.HasHeader("Cookie"));
  EXPECT_EQ(req.Header("Cookie"), "");
}

}  // namespace
}  // namespace ravlin::http
