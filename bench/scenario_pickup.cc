#include "pickup_probe.h"
#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"

namespace ravlin::bench {

// One worker waits in a long poll; one producer creates a one-task workflow,
// then sleeps a random 0-50 ms, and so on. A sample is the time from the
// producer's reading of the create reply to the worker's reading of the poll
// reply that hands that task out (a poll reply read first counts as 0).
void RunPickup(const ScenarioEnv& env) {
  const long samples = env.opt.shortRun ? 50 : 200;
  const char* name = "pickup";
  auto session = env.open("pickup");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;

  std::optional<double> cpu0;
  MachineCpu machine0;
  PickupSamples got = MeasurePickup(s.endpoint(), samples, PhaseDeadline(env.opt), [&] {
    cpu0 = s.CpuSeconds();
    machine0 = MachineCpu::Now();
  });
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  if (!got.error.empty()) return env.emit(FailedRow(name, env.db, got.error));
  if (!got.shortfall.empty()) return env.emit(FailedRow(name, env.db, got.shortfall));

  const std::vector<double>& ms = got.ms;
  double p50 = Percentile(ms, 50), p90 = Percentile(ms, 90), p99 = Percentile(ms, 99);
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("create reply -> poll reply over %zu samples: p50 %.1f ms, p90 %.1f ms, "
          "p99 %.1f ms, max %.1f ms; %ld worker errors",
          ms.size(), p50, p90, p99, Percentile(ms, 100), got.workerErrors);
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  row.goal = Fmt("p50 < 50 ms, p99 < 110 ms: %s", p50 < 50 && p99 < 110 ? "met" : "NOT met");
  env.emit(row);
}

}  // namespace ravlin::bench
