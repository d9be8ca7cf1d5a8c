/*
 * Keeps the server's counters and duration histograms and renders them as one page of metrics
 * text. Event methods such as HttpRequest update atomics without a lock; Render reads them and
 * adds the gauges its caller passes in. Request figures live in a table with one entry per route,
 * each split by method and status class. SetRoutes rebuilds that table and drops its counts, so it
 * must finish before other threads record requests or render.
 */
#include "metrics/registry.h"

#include "constants/status.h"
#include "metrics/exposition.h"

namespace ravlin::metrics {

namespace {

// Render looks these names up by index, so their order must match the counters they label. "other"
// has to stay last, because MethodIndex returns the last position for a method it does not find.
constexpr std::string_view kMethodNames[] = {"GET",    "HEAD",  "POST",    "PUT",
                                             "DELETE", "PATCH", "OPTIONS", "other"};
constexpr std::string_view kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
// Entry i labels workflowsFinished_[i], and the next two tables label taskReports_ and
// schedulerPasses_ in the same way. Reordering a table without its counters would mislabel the
// figures.
constexpr std::string_view kWorkflowEnds[] = {"completed", "failed", "timed_out", "cancelled"};
constexpr std::string_view kReportOutcomes[] = {"completed", "retried", "failed", "rejected"};
constexpr std::string_view kPasses[] = {"nudged", "timeouts", "full"};

// Requests range from a health check to a long poll of many seconds.
std::unique_ptr<Histogram> HttpBuckets() {
  // These are 15 bounds, and Histogram aborts above kMaxBounds, which is 16, so there is room for
  // just one more.
  return std::make_unique<Histogram>(std::initializer_list<double>{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60});
}

std::unique_ptr<Histogram> SchedulerBuckets() {
  return std::make_unique<Histogram>(std::initializer_list<double>{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
}

// Scheduled times are stored in whole seconds, so finer buckets would only
// show that rounding.
std::unique_ptr<Histogram> ReadyWaitBuckets() {
  return std::make_unique<Histogram>(
      std::initializer_list<double>{1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600});
}

// Only a fixed set of methods becomes a label value: a client must not be
// able to grow the page with methods of its own making.
size_t MethodIndex(std::string_view m) {
  // The loop leaves out the final "other" entry. Matching is exact, so "get" in lower case counts
  // as "other".
  for (size_t i = 0; i + 1 < std::size(kMethodNames); ++i) {
    if (kMethodNames[i] == m) return i;
  }
  return std::size(kMethodNames) - 1;
}

size_t ClassIndex(int status) {
  // Integer division picks the class: 404 / 100 - 1 is 3, which is "4xx". A status such as 0 or
  // 600 falls to "other".
  if (status >= 100 && status <= 599) return static_cast<size_t>(status / 100 - 1);
  return std::size(kClassNames) - 1;
}

}  // namespace

std::string_view BuildVersion() {
  return RAVLIN_VERSION;
}

// The figures of one route, indexed by method and, for requests, then by status class. Histogram
// has no default constructor and cannot be copied, so the array holds pointers, and the
// constructor fills each slot so that HttpRequest and Render can use them unchecked.
struct Registry::RouteStats {
  explicit RouteStats(std::string r) : route(std::move(r)) {
    for (auto& h : durations)
      h = HttpBuckets();
  }
  const std::string route;
  std::array<std::array<std::atomic<uint64_t>, kStatusClasses>, kMethods> requests{};
  std::array<std::unique_ptr<Histogram>, kMethods> durations;
};

Registry::Registry(std::string version) : version_(std::move(version)) {
  for (auto& h : schedulerPasses_)
    h = SchedulerBuckets();
  readyWait_ = ReadyWaitBuckets();
  // The catch-all route exists from the start, so routeStats has an entry to fall back on even if
  // SetRoutes is not called.
  routes_.push_back(std::make_unique<RouteStats>(std::string(kOtherRoute)));
}

// Defined here, after RouteStats is complete, because destroying the unique_ptrs in routes_ needs
// the full type.
Registry::~Registry() = default;

void Registry::SetRoutes(const std::vector<std::string>& routes) {
  // This frees the old entries with their counts, so a reference obtained from routeStats earlier
  // must no longer be in use.
  routes_.clear();
  for (const std::string& r : routes) {
    // Empty names and the catch-all's own name are skipped, and repeats are dropped below, so each
    // route label appears once. The input "/a", "", "/a" leaves "/a" followed by kOtherRoute.
    if (r.empty() || r == kOtherRoute) continue;
    bool seen = false;
    for (const auto& s : routes_)
      seen = seen || s->route == r;
    if (!seen) routes_.push_back(std::make_unique<RouteStats>(r));
  }
  // The catch-all must be added last, since routeStats returns routes_.back() for a route it does
  // not know.
  routes_.push_back(std::make_unique<RouteStats>(std::string(kOtherRoute)));
}

Registry::RouteStats& Registry::routeStats(std::string_view route) {
  // A dozen routes: a scan costs less than hashing, and the table is fixed.
  for (const auto& s : routes_) {
    if (s->route == route) return *s;
  }
  // An unknown route shares the catch-all's figures and adds no entry, which keeps the number of
  // route labels fixed while requests come in.
  return *routes_.back();
}

// A hand-out without a known waiting time is still counted but not observed, so the histogram's
// count can be lower than the counter.
void Registry::TaskHandedOut(std::optional<std::chrono::nanoseconds> readyFor) {
  tasksHandedOut_.fetch_add(1, std::memory_order_relaxed);
  if (readyFor) readyWait_->Observe(*readyFor);
}

void Registry::SchedulerPassDone(SchedulerPass p, std::chrono::nanoseconds took) {
  // The enumerator is used directly as an index, so SchedulerPass values must stay within the
  // array and follow the order of kPasses.
  schedulerPasses_[static_cast<size_t>(p)]->Observe(took);
}

void Registry::HttpRequest(std::string_view method, std::string_view route, int status,
                           std::chrono::nanoseconds took) {
  // A request that matched no route may pass an empty string; it is recorded under the catch-all.
  RouteStats& s = routeStats(route.empty() ? kOtherRoute : route);
  const size_t m = MethodIndex(method);
  s.requests[m][ClassIndex(status)].fetch_add(1, std::memory_order_relaxed);
  s.durations[m]->Observe(took);
}

// Values are loaded one at a time, so the page is no single moment's picture: a request recorded
// meanwhile may show in the request counter but not yet in the duration histogram. Each family's
// samples directly follow its Family call, as the text format requires them to be grouped.
std::string Registry::Render(const Gauges& g) const {
  using Type = Exposition::Type;
  Exposition e;
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };

  e.Family("ravlin_build_info", "Always 1; its labels describe the running build.", Type::kGauge);
  // The explicit int64_t selects one Sample overload; a bare 1 would be ambiguous.
  e.Sample("ravlin_build_info", {{"version", version_}}, int64_t{1});

  e.Family("ravlin_workflows_created_total", "Workflows created since the server started.",
           Type::kCounter);
  e.Sample("ravlin_workflows_created_total", {}, load(workflowsCreated_));

  e.Family("ravlin_workflows_finished_total",
           "Workflows that stopped running, by outcome, since the server started.", Type::kCounter);
  for (size_t i = 0; i < workflowsFinished_.size(); ++i) {
    e.Sample("ravlin_workflows_finished_total", {{"outcome", kWorkflowEnds[i]}},
             load(workflowsFinished_[i]));
  }

  e.Family("ravlin_tasks_handed_out_total",
           "Tasks handed to polling workers since the server started.", Type::kCounter);
  e.Sample("ravlin_tasks_handed_out_total", {}, load(tasksHandedOut_));

  e.Family("ravlin_task_reports_total",
           "Task completion and failure reports by outcome since the server started.",
           Type::kCounter);
  for (size_t i = 0; i < taskReports_.size(); ++i) {
    e.Sample("ravlin_task_reports_total", {{"outcome", kReportOutcomes[i]}}, load(taskReports_[i]));
  }

  e.Family("ravlin_task_leases_expired_total",
           "Leased attempts that ran out without a report since the server started.",
           Type::kCounter);
  e.Sample("ravlin_task_leases_expired_total", {}, load(leasesExpired_));

  e.Family("ravlin_http_requests_total",
           "HTTP requests answered, by method, route pattern and status class.", Type::kCounter);
  for (const auto& s : routes_) {
    for (size_t m = 0; m < kMethods; ++m) {
      for (size_t c = 0; c < kStatusClasses; ++c) {
        const uint64_t n = load(s->requests[m][c]);
        // Unused combinations are left out to keep the page short: eight methods by six classes
        // would give 48 lines per route. A series therefore first appears with its first request.
        if (n == 0) continue;
        e.Sample(
            "ravlin_http_requests_total",
            {{"method", kMethodNames[m]}, {"route", s->route}, {"status_class", kClassNames[c]}},
            n);
      }
    }
  }

  e.Family("ravlin_http_request_duration_seconds",
           "Time from a request's arrival to its reply, by method and route pattern.",
           Type::kHistogram);
  for (const auto& s : routes_) {
    for (size_t m = 0; m < kMethods; ++m) {
      Histogram::Snapshot snap = s->durations[m]->Read();
      // The same saving matters more here, as one histogram with 15 bounds takes 18 lines: 16
      // buckets, the sum and the count.
      if (snap.count == 0) continue;
      e.Histogram("ravlin_http_request_duration_seconds",
                  {{"method", kMethodNames[m]}, {"route", s->route}}, snap);
    }
  }

  e.Family("ravlin_http_open_connections", "HTTP connections open now.", Type::kGauge);
  e.Sample("ravlin_http_open_connections", {}, openConnections_.load(std::memory_order_relaxed));

  e.Family("ravlin_scheduler_pass_duration_seconds", "Time the scheduler's passes took, by pass.",
           Type::kHistogram);
  for (size_t i = 0; i < schedulerPasses_.size(); ++i) {
    // Unlike the request histograms, these are written even when empty, so the series for each
    // pass exists from the first page on.
    e.Histogram("ravlin_scheduler_pass_duration_seconds", {{"pass", kPasses[i]}},
                schedulerPasses_[i]->Read());
  }

  e.Family("ravlin_task_ready_wait_seconds",
           "Time from a task becoming ready to its hand-out to a worker (task times are "
           "whole seconds; a first attempt is left out when its dependencies completed "
           "before the server kept that moment).",
           Type::kHistogram);
  e.Histogram("ravlin_task_ready_wait_seconds", {}, readyWait_->Read());

  e.Family("ravlin_waiting_polls", "Worker polls waiting for a task now.", Type::kGauge);
  e.Sample("ravlin_waiting_polls", {}, g.waitingPolls);

  // Without task figures both families are left out altogether, so a reader can tell "not known"
  // from a real count of zero.
  if (g.tasks) {
    const Gauges::Tasks& t = *g.tasks;
    e.Family("ravlin_tasks", "Tasks in the database by status, read at most every 10 seconds.",
             Type::kGauge);
    // The four samples share one family and differ just in the status label, so they can be added
    // up across statuses.
    e.Sample("ravlin_tasks", {{"status", constants::kPending}}, t.pending);
    e.Sample("ravlin_tasks", {{"status", constants::kRunning}}, t.running);
    e.Sample("ravlin_tasks", {{"status", constants::kCompleted}}, t.completed);
    e.Sample("ravlin_tasks", {{"status", constants::kFailed}}, t.failed);
    e.Family("ravlin_oldest_ready_task_age_seconds",
             "How long the oldest ready task has waited for a worker (0 when none is ready), "
             "read at most every 10 seconds.",
             Type::kGauge);
    e.Sample("ravlin_oldest_ready_task_age_seconds", {}, t.oldestReadyAgeSeconds);
  }
  return e.Take();
}

}  // namespace ravlin::metrics
