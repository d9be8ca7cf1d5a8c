#include <thread>

#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

// N one-task workflows are created through the API. The server is then
// stopped and, in its database, every task is marked "completed" (attempt 1,
// output {"ok":true}) and every workflow "running": the state N workers would
// leave behind had the scheduler not run meanwhile. A new server is started on
// that database and the clock runs from its first health-check answer until
// no workflow is "running". The scheduler's first pass is due one second
// after start-up, so the figures give both the total and the pass alone (from
// the first workflow seen "completed" to the last).
void RunScheduler(const ScenarioEnv& env) {
  const long n = env.opt.shortRun ? 1000 : 10000;
  const char* name = "scheduler";
  auto session = env.open("scheduler");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  if (s.external()) return env.emit(FailedRow(name, env.db, "needs a server started by the bench"));

  auto created = CreateMany(
      s.endpoint(), env.opt.workers, n, [](long i) { return OneTaskWorkflow("n", i); }, nullptr,
      PhaseDeadline(env.opt));
  if (created.errors > 0 || long(created.created) != n) {
    return env.emit(FailedRow(name, env.db, "creating workflows: " + created.firstError));
  }
  base::Error err = s.RestartAfter(
      "UPDATE tasks SET status = 'completed', attempt = 1, output = '{\"ok\":true}'; "
      "UPDATE workflows SET status = 'running'");
  if (err) return env.emit(FailedRow(name, env.db, err.message()));
  auto ready = Clock::now();
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  auto deadline = PhaseDeadline(env.opt);

  ApiClient api(s.endpoint());
  Clock::time_point first;
  bool started = WaitUntil(deadline, 5ms, [&] {
    auto c = api.ListCount("completed", 1, 0);
    return c.ok() && *c > 0;
  });
  first = Clock::now();
  if (!started) return env.emit(FailedRow(name, env.db, "no workflow settled at the time limit"));
  if (base::Error e = WaitNoneWithStatus(api, "running", deadline, 5ms)) {
    return env.emit(FailedRow(name, env.db, e.message()));
  }
  auto all = Clock::now();
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  if (base::Error e = CheckAllCompleted(api, n)) {
    return env.emit(FailedRow(name, env.db, e.message()));
  }

  double pass = SecondsBetween(first, all);
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%ld running workflows with every task completed: all settled %.2f s after the server "
          "answered (first seen completed at %.2f s); the pass itself %.2f s = %.0f workflows/s",
          n, SecondsBetween(ready, all), SecondsBetween(ready, first), pass,
          pass > 0 ? double(n) / pass : 0.0);
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  env.emit(row);
}

}  // namespace ravlin::bench
