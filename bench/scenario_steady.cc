#include <thread>

#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

namespace {
constexpr int kProducers = 2;
}

// Producers create one-task workflows as fast as the server takes them for a
// fixed window while the workers drain. At the window's end producers and
// workers stop together; the figures count what happened inside the window.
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
  WorkerPool pool(ep, env.opt.workers);
  auto created = CreateMany(
      ep, kProducers, 1L << 40, [](long i) { return OneTaskWorkflow("n", i); }, nullptr, end);
  // Producers stop at the first reply after the window; workers stop with them.
  auto stopped = Clock::now();
  pool.Stop();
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
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  // Counted after the window too: the listing above adds one transaction.
  std::string pg = DescribePgDelta(pg0, s.PgCountersAfterStop(), double(done), "task done");
  if (!pg.empty()) row.figures += "; " + pg;
  env.emit(row);
}

}  // namespace ravlin::bench
