/*
 * Pins down the metrics page, from a single observation up to a rendered registry. The histogram
 * test checks the cumulative counts that Read returns. The exposition tests turn samples and such
 * a snapshot into text and compare it exactly. The registry test records requests and then
 * searches the rendered page for label sets that must or must not be there.
 */
#include "metrics/exposition.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/histogram.h"
#include "metrics/registry.h"

namespace ravlin::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Histogram, ValueOnABoundCountsInThatBucketAndAboveTheLastOnlyInInf) {
  Histogram h{0.005, 0.5, 1};
  struct Case {
    nanoseconds d;
    std::vector<uint64_t> cumulative;  // after this observation alone
  };
  // Bounds are inclusive, and the fourth count is the implicit +Inf bucket. One nanosecond over a
  // bound moves the value on: 5'000'001 ns misses 0.005 and is first counted under 0.5.
  const Case cases[] = {
      {nanoseconds(0), {1, 1, 1, 1}},
      {nanoseconds(5'000'000), {1, 1, 1, 1}},  // exactly 0.005 s: le="0.005"
      {nanoseconds(5'000'001), {0, 1, 1, 1}},
      {milliseconds(500), {0, 1, 1, 1}},
      {milliseconds(1000), {0, 0, 1, 1}},
      {nanoseconds(1'000'000'001), {0, 0, 0, 1}},  // only +Inf
      {nanoseconds(-3), {1, 1, 1, 1}},             // a clock step back counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    // A fresh histogram isolates each case; h collects all of them for the totals checked after
    // the loop.
    Histogram one{0.005, 0.5, 1};
    one.Observe(c.d);
    Histogram::Snapshot s = one.Read();
    EXPECT_EQ(s.cumulative, c.cumulative);
    EXPECT_EQ(s.count, 1u);
  }
  for (const Case& c : cases)
    h.Observe(c.d);
  Histogram::Snapshot s = h.Read();
  // Each entry adds up one column of the cases: 0, 5'000'000 and -3 ns fall within 0.005, giving
  // 3; 5'000'001 ns and 500 ms make 5; 1000 ms makes 6; the last one reaches only +Inf, giving 7.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 5, 6, 7}));
  EXPECT_EQ(s.count, 7u);
  EXPECT_EQ(s.cumulative.back(), s.count);
  // The -3 ns observation adds nothing to the sum, just as it is counted as 0 in the buckets.
  EXPECT_DOUBLE_EQ(s.sumSeconds, 0.005 + 0.005000001 + 0.5 + 1 + 1.000000001);
}

TEST(Exposition, EscapesLabelValuesAndHelpText) {
  // Only the backslash, the quote and the newline are escaped; braces, equals signs and commas are
  // plain inside a quoted value.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd{}=,"), "a\\\\b\\\"c\\nd{}=,");
  Exposition e;
  // Help text is not quoted on the page, so its quotes stay as they are, while backslash and
  // newline are still escaped.
  e.Family("x_total", "say \"hi\"\\ and\nbye", Exposition::Type::kCounter);
  // Labels come out in the order given, k before j, without sorting.
  e.Sample("x_total", {{"k", "v\"1"}, {"j", "/v1/workflows/{id}"}}, uint64_t{7});
  EXPECT_EQ(e.text(),
            "# HELP x_total say \"hi\"\\\\ and\\nbye\n"
            "# TYPE x_total counter\n"
            "x_total{k=\"v\\\"1\",j=\"/v1/workflows/{id}\"} 7\n");
}

TEST(Exposition, FormatsValuesSoThatTheyReadBack) {
  struct Case {
    double v;
    const char* text;
  };
  // The sum 0.1 + 0.2 is not the double nearest 0.3, so it needs all 17 digits to read back as the
  // same value.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {3600, "3600"},
      {1e-9, "1e-09"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatValue(c.v), c.text);
  }
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
}

TEST(Exposition, HistogramWritesCumulativeBucketsInfSumAndCount) {
  Histogram h{0.1, 1};
  h.Observe(milliseconds(50));
  h.Observe(milliseconds(1500));
  Exposition e;
  // The le label follows the caller's own labels. The 1500 ms observation is above both bounds, so
  // it appears only in +Inf, and the sum is 0.05 + 1.5 = 1.55.
  e.Histogram("d_seconds", {{"route", "r"}}, h.Read());
  EXPECT_EQ(e.text(),
            "d_seconds_bucket{route=\"r\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{route=\"r\",le=\"1\"} 1\n"
            "d_seconds_bucket{route=\"r\",le=\"+Inf\"} 2\n"
            "d_seconds_sum{route=\"r\"} 1.55\n"
            "d_seconds_count{route=\"r\"} 2\n");
}

TEST(Registry, RequestsAreLabelledOnlyWithDeclaredRoutesKnownMethodsAndClasses) {
  Registry r("1.2.3");
  // The list repeats a route and also holds "other", the fallback label itself, and an empty
  // string. The repeated route must still end up as one series with all its requests.
  r.SetRoutes({"/v1/workflows/{id}", "/v1/", "/v1/workflows/{id}", "other", ""});
  r.HttpRequest("GET", "/v1/workflows/{id}", 200, milliseconds(1));
  r.HttpRequest("GET", "/v1/workflows/{id}", 204, milliseconds(1));
  r.HttpRequest("GET", "/v1/workflows/{id}", 404, milliseconds(1));
  r.HttpRequest("BREW", "/v1/workflows/wf_secret", 418, milliseconds(1));  // undeclared route
  // An empty route is labelled "other" even though it was in the declared list, and 999 belongs to
  // no status class, so it becomes "other" too.
  r.HttpRequest("POST", "", 999, milliseconds(1));
  const std::string page = r.Render({});
  EXPECT_THAT(page, HasSubstr("ravlin_http_requests_total{method=\"GET\",route=\"/v1/workflows/"
                              "{id}\",status_class=\"2xx\"} 2\n"));
  EXPECT_THAT(page, HasSubstr("ravlin_http_requests_total{method=\"GET\",route=\"/v1/workflows/"
                              "{id}\",status_class=\"4xx\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("ravlin_http_requests_total{method=\"other\",route=\"other\","
                              "status_class=\"4xx\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("ravlin_http_requests_total{method=\"POST\",route=\"other\","
                              "status_class=\"other\"} 1\n"));
  // The duration series has no status label, so the two 2xx requests and the 404 add up to 3.
  EXPECT_THAT(page, HasSubstr("ravlin_http_request_duration_seconds_count{method=\"GET\",route=\"/"
                              "v1/workflows/{id}\"} 3\n"));
  // Raw paths and methods must never become label values, or callers could create new series
  // without limit.
  EXPECT_THAT(page, Not(HasSubstr("wf_secret")));
  EXPECT_THAT(page, Not(HasSubstr("BREW")));
  EXPECT_THAT(page, HasSubstr("ravlin_build_info{version=\"1.2.3\"} 1\n"));
  // Unused label sets stay off the page; fixed ones show from the start.
  EXPECT_THAT(page, Not(HasSubstr("route=\"/v1/\"")));
  EXPECT_THAT(page, HasSubstr("ravlin_task_reports_total{outcome=\"rejected\"} 0\n"));
}

}  // namespace
}  // namespace ravlin::metrics
