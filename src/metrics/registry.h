#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/histogram.h"

namespace ravlin::metrics {

// The version of this build, for ravlin_build_info.
std::string_view BuildVersion();

// How a workflow stopped running. Timed-out and cancelled workflows are
// stored as "failed"; the metric tells the three apart.
enum class WorkflowEnd { kCompleted, kFailed, kTimedOut, kCancelled };

// What a worker's report on a task came to: completed, failed with a retry
// to come, failed for good, or refused with 409 (not running).
enum class ReportOutcome { kCompleted, kRetried, kFailed, kRejected };

// Which of the scheduler's passes ran: over nudged workflows, over those past
// their timeout, or over every running workflow.
enum class SchedulerPass { kNudged, kTimeouts, kFull };

// The numbers read at the moment of a scrape rather than counted.
struct Gauges {
  int64_t waitingPolls = 0;
  // Tasks by status and the age of the oldest ready task, as last read from
  // the database; none until a read has succeeded.
  struct Tasks {
    int64_t pending = 0;
    int64_t running = 0;
    int64_t completed = 0;
    int64_t failed = 0;
    int64_t oldestReadyAgeSeconds = 0;  // 0 when no task is ready
  };
  std::optional<Tasks> tasks;
};

// The server's metrics since start. One per server process, owned by the
// server and handed by reference to the engine, the HTTP server and the
// handlers. Every recording call is lock-free (relaxed atomics) and safe on
// any thread; Render may run beside them.
class Registry {
 public:
  // The route label of requests that matched no route.
  static constexpr std::string_view kOtherRoute = "other";

  explicit Registry(std::string version);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Declares the route patterns requests are labelled with (their paths, such
  // as "/v1/workflows/{id}"). Call before any request is recorded: it is not
  // safe beside the recording calls.
  void SetRoutes(const std::vector<std::string>& routes);

  void WorkflowCreated() { workflowsCreated_.fetch_add(1, std::memory_order_relaxed); }
  void WorkflowFinished(WorkflowEnd e) {
    workflowsFinished_[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
  }
  // A task handed to a poll; `readyFor` is how long it had been ready, when
  // that is known.
  void TaskHandedOut(std::optional<std::chrono::nanoseconds> readyFor);
  void TaskReport(ReportOutcome o) {
    taskReports_[static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
  }
  void LeaseExpired() { leasesExpired_.fetch_add(1, std::memory_order_relaxed); }
  void SchedulerPassDone(SchedulerPass p, std::chrono::nanoseconds took);
  // One request answered: `route` is the path of the matched route pattern,
  // empty (or undeclared) for none.
  void HttpRequest(std::string_view method, std::string_view route, int status,
                   std::chrono::nanoseconds took);
  void ConnectionOpened() { openConnections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { openConnections_.fetch_sub(1, std::memory_order_relaxed); }

  // The whole page in the text exposition format, with `g` for the gauges
  // the registry does not keep.
  std::string Render(const Gauges& g) const;

 private:
  static constexpr size_t kMethods = 8;        // GET HEAD POST PUT DELETE PATCH OPTIONS other
  static constexpr size_t kStatusClasses = 6;  // 1xx .. 5xx, other
  struct RouteStats;

  RouteStats& routeStats(std::string_view route);

  const std::string version_;
  std::atomic<uint64_t> workflowsCreated_{0};
  std::array<std::atomic<uint64_t>, 4> workflowsFinished_{};
  std::atomic<uint64_t> tasksHandedOut_{0};
  std::array<std::atomic<uint64_t>, 4> taskReports_{};
  std::atomic<uint64_t> leasesExpired_{0};
  std::atomic<int64_t> openConnections_{0};
  std::array<std::unique_ptr<Histogram>, 3> schedulerPasses_;
  std::unique_ptr<Histogram> readyWait_;
  // Declared routes, then "other" last. Fixed once serving starts.
  std::vector<std::unique_ptr<RouteStats>> routes_;
};

}  // namespace ravlin::metrics
