#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

// One-task workflows created as fast as they are answered from many
// connections at once, nothing else running: what group commit makes of a
// burst of independent creates, each acknowledged only once durable.
void RunCreate(const ScenarioEnv& env) {
  constexpr int kConnections = 32;
  const long n = env.opt.shortRun ? 4000 : 40000;
  const char* name = "create";
  auto session = env.open("create");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  auto created = CreateMany(
      s.endpoint(), kConnections, n, [](long i) { return OneTaskWorkflow("c", i); }, nullptr,
      PhaseDeadline(env.opt));
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  if (created.errors > 0 || long(created.created) != n) {
    return env.emit(FailedRow(name, env.db, "creating workflows: " + created.firstError));
  }
  const double rate = double(n) / created.seconds;
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%.0f workflows/s: %ld one-task workflows created from %d connections in %.2f s", rate, n,
          kConnections, created.seconds);
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  row.goal = Fmt(">= 10000 workflows/s: %s", rate >= 10000 ? "met" : "NOT met");
  env.emit(row);
}

}  // namespace ravlin::bench
