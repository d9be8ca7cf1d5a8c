#include <thread>

#include "proc_stats.h"
#include "scenario.h"
#include "settle_watch.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

namespace {

constexpr int kProducers = 2;
constexpr int kWatchers = 4;

}  // namespace

// Fan-out workflows are created by producers while the workers drain, so
// every workflow goes through the whole road: queueing, its three waves of
// tasks and the scheduler's pass. Latency runs from the create reply to the
// moment a watcher reads "completed"; the watchers re-read an unsettled
// workflow every few milliseconds, which bounds the error of each sample.
void RunDag(const ScenarioEnv& env) {
  const long n = env.opt.shortRun ? 200 : 2000;
  const char* name = "dag";
  auto session = env.open("dag");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  const Endpoint& ep = s.endpoint();

  SettleWatch watch(n);
  for (long i = 0; i < n; ++i)
    watch.Expect(i);
  auto deadline = PhaseDeadline(env.opt);
  auto pg0 = s.PgCountersNow();
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  auto start = Clock::now();
  WorkerPool pool(ep, env.opt.workers, [&](const PolledTask& t, Clock::time_point) {
    if (t.name == "last") watch.LastTaskDone(InputNumber(t.input, "wf"));
  });
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.emplace_back([&] { watch.Watch(ep, deadline); });
  }
  auto created = CreateMany(
      ep, kProducers, n, FanOutWorkflow,
      [&](long i, const std::string& id, Clock::time_point t) { watch.Created(i, id, t); },
      deadline);
  if (long(created.created) != n) watch.Cancel();  // the missing ones would never settle
  for (auto& w : watchers)
    w.join();
  auto end = Clock::now();
  pool.Stop();
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();

  if (created.errors > 0 || long(created.created) != n) {
    return env.emit(FailedRow(name, env.db, "creating workflows: " + created.firstError));
  }
  if (watch.resolved() != n) {
    return env.emit(FailedRow(
        name, env.db, Fmt("%ld of %ld workflows settled at the time limit", watch.resolved(), n)));
  }
  std::vector<double> latencies = watch.LatenciesMs();
  double secs = SecondsBetween(start, end);
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%.0f tasks/s: %ld workflows x %d tasks (first, fan-out of 8, last) created by %d "
          "producers (in %.2f s) while %d workers drain, all settled in %.2f s; latency "
          "create->completed "
          "p50 %.0f ms, p99 %.0f ms; %ld failed, %llu worker errors",
          double(n * kFanOutTasks) / secs, n, kFanOutTasks, kProducers, created.seconds,
          env.opt.workers, secs, Percentile(latencies, 50), Percentile(latencies, 99),
          watch.failed(), (unsigned long long)pool.errors());
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  std::string pg = DescribePgDelta(pg0, s.PgCountersAfterStop(), double(n * kFanOutTasks), "task");
  if (!pg.empty()) row.figures += "; " + pg;
  env.emit(row);
}

}  // namespace ravlin::bench
