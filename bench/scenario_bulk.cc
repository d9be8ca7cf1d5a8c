/*
 * Measures how fast a prepared backlog of one-task workflows is worked off. The phases run
 * strictly in turn: create, drain, wait for settling, check, report. Whichever phase fails emits a
 * failed row and returns, so a run yields exactly one row.
 */
#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

// N one-task workflows are created first (not timed as part of the drain);
// then the workers start, and the clock runs until the last workflow is
// "completed", so the scheduler's settling is part of the figure.
void RunBulk(const ScenarioEnv& env) {
  const long n = env.opt.shortRun ? 2000 : 20000;
  const char* name = "bulk";
  auto session = env.open("bulk");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  const Endpoint& ep = s.endpoint();

  auto created = CreateMany(
      ep, env.opt.workers, n, [](long i) { return OneTaskWorkflow("n", i); }, nullptr,
      PhaseDeadline(env.opt));
  // A partial backlog is refused, because the rate below divides by n.
  if (created.errors > 0 || long(created.created) != n) {
    return env.emit(FailedRow(name, env.db, "creating workflows: " + created.firstError));
  }

  // Baselines are read after the creates and before the pool exists, so they leave out the
  // creating and take in the workers' start.
  auto pg0 = s.PgCountersNow();
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  auto start = Clock::now();
  // Draining and settling share this one deadline.
  auto deadline = PhaseDeadline(env.opt);
  WorkerPool pool(ep, env.opt.workers);
  bool drained = WaitUntil(deadline, 2ms, [&] { return long(pool.completed()) >= n; });
  // Read before Stop, so shutting the pool down does not count as the workers' time.
  auto workersDone = Clock::now();
  pool.Stop();
  if (!drained) {
    return env.emit(
        FailedRow(name, env.db,
                  Fmt("only %llu of %ld tasks done at the time limit; %s",
                      (unsigned long long)pool.completed(), n, pool.firstError().c_str())));
  }
  // A completed task does not yet mean a settled workflow, hence the second wait.
  ApiClient api(ep);
  if (base::Error err = WaitNoneWithStatus(api, "running", deadline, 25ms)) {
    return env.emit(FailedRow(name, env.db, err.message()));
  }
  auto settled = Clock::now();
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  // Checked after the closing readings, so its requests stay out of the figures.
  if (base::Error err = CheckAllCompleted(api, n)) {
    return env.emit(FailedRow(name, env.db, err.message()));
  }

  double secs = SecondsBetween(start, settled);
  // With n = 20000 settled in 8 s the rate is 2500 tasks/s, which just meets the PostgreSQL goal.
  double rate = double(n) / secs;
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%.0f tasks/s: %ld one-task workflows done and settled in %.2f s (workers finished at "
          "%.2f s, %.0f tasks/s); created beforehand at %.0f workflows/s; %llu worker errors",
          rate, n, secs, SecondsBetween(start, workersDone),
          double(n) / SecondsBetween(start, workersDone), double(n) / created.seconds,
          (unsigned long long)pool.errors());
  // Without both readings the column stays "-".
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  std::string pg = DescribePgDelta(pg0, s.PgCountersAfterStop(), double(n), "task");
  if (!pg.empty()) row.figures += "; " + pg;
  double goal = env.db == DbKind::kPostgres ? 2500 : 1000;
  row.goal = Fmt(">= %.0f tasks/s: %s", goal, rate >= goal ? "met" : "NOT met");
  env.emit(row);
}

}  // namespace ravlin::bench
