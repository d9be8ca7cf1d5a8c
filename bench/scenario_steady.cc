#include <climits>
#include <thread>

#include "proc_stats.h"
#include "scenario.h"
#include "settle_watch.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

namespace {

constexpr int kProducers = 2;
// A watcher re-reads the oldest unsettled sample until it settles, so its
// reads grow with time waited more than with samples: one watcher, pausing
// between re-reads, bounds them to about 100/s plus one per sample, each
// sample late by at most that pause plus the reads queued before it.
constexpr long kSampleEvery = 25;
constexpr int kWatchers = 1;
constexpr auto kRecheck = std::chrono::milliseconds(10);

}  // namespace

// Producers create one-task workflows as fast as the server takes them for a
// fixed window while the workers drain. At the window's end producers and
// workers stop together; the figures count what happened inside the window.
// Latency is sampled as dag samples it, from the create reply until a watcher
// reads "completed", on workflows created early enough in the window that a
// healthy server settles them before it ends; those it has not settled by
// then still count, at their age, so a backlog shows instead of hiding.
void RunSteady(const ScenarioEnv& env) {
  const int seconds = env.opt.shortRun ? 5 : 20;
  const char* name = "steady";
  auto session = env.open("steady");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  const Endpoint& ep = s.endpoint();

  auto pg0 = s.PgCountersNow();
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  auto sampleUntil = start + std::chrono::seconds(seconds) * 3 / 4;
  SettleWatch watch(LONG_MAX, kRecheck);
  WorkerPool pool(ep, env.opt.workers, [&](const PolledTask& t, Clock::time_point) {
    long i = InputNumber(t.input, "n");
    if (i % kSampleEvery == 0) watch.LastTaskDone(i);
  });
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.emplace_back([&] { watch.Watch(ep, end); });
  }
  auto created = CreateMany(
      ep, kProducers, 1L << 40,
      [&](long i) {
        if (i % kSampleEvery == 0 && Clock::now() < sampleUntil) watch.Expect(i);
        return OneTaskWorkflow("n", i);
      },
      [&](long i, const std::string& id, Clock::time_point t) { watch.Created(i, id, t); }, end);
  // Producers stop at the first reply after the window; workers and watchers
  // stop with them.
  auto stopped = Clock::now();
  watch.Cancel();
  pool.Stop();
  for (auto& w : watchers)
    w.join();
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  double window = SecondsBetween(start, stopped);
  uint64_t done = pool.completed();

  ApiClient api(ep);
  auto completed = api.ListCount("completed", 1LL << 40, 0);
  if (!completed.ok()) return env.emit(FailedRow(name, env.db, completed.error().message()));
  if (created.errors > 0) {
    return env.emit(FailedRow(name, env.db, "creating workflows: " + created.firstError));
  }

  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%.0f workflows/s completed (settled by the scheduler) over %.1f s; created %.0f/s by %d "
          "producers, tasks done %.0f/s by %d workers; backlog at the end: %llu tasks not done, "
          "%llu workflows not yet completed; %llu worker errors",
          double(*completed) / window, window, double(created.created) / window, kProducers,
          double(done) / window, env.opt.workers,
          (unsigned long long)(created.created - std::min<uint64_t>(done, created.created)),
          (unsigned long long)(created.created - std::min<uint64_t>(*completed, created.created)),
          (unsigned long long)pool.errors());
  std::vector<double> latencies = watch.LatenciesMs();
  std::vector<double> unresolved = watch.UnresolvedAgesMs(stopped);
  size_t sampled = latencies.size() + unresolved.size();
  if (sampled > 0) {
    BoundedPercentile p50 = PercentileWithUnfinished(latencies, unresolved, 50);
    BoundedPercentile p99 = PercentileWithUnfinished(latencies, unresolved, 99);
    row.figures +=
        Fmt("; latency create->completed %s, %s over %zu samples (every %ldth workflow created in "
            "the first %.1f s; %ld status reads by %d watcher, %ld read errors)",
            Describe("p50", p50, 0).c_str(), Describe("p99", p99, 0).c_str(), sampled, kSampleEvery,
            SecondsBetween(start, sampleUntil), watch.reads(), kWatchers, watch.errors());
    if (!unresolved.empty()) {
      row.figures += Fmt(", %zu of them not seen completed by the window's end", unresolved.size());
    }
    if (watch.failed() > 0) row.figures += Fmt(", %ld of them failed", watch.failed());
    bool met = !p50.lowerBound && p50.ms <= 50;
    row.goal = Fmt("create->completed p50 <= 50 ms: %s", met ? "met" : "NOT met");
  } else {
    row.figures += "; latency create->completed: no samples";
    row.goal = "create->completed p50 <= 50 ms: NOT met (no samples)";
  }
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  // Counted after the window too: the listing above adds one transaction, and
  // the watchers' status reads are among them.
  std::string pg = DescribePgDelta(pg0, s.PgCountersAfterStop(), double(done), "task done");
  if (!pg.empty()) row.figures += "; " + pg;
  env.emit(row);
}

}  // namespace ravlin::bench
