#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "worker_pool.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

namespace {

struct Drained {
  double seconds = 0;         // workers' start until no workflow is "running"
  double workersSeconds = 0;  // workers' start until the last task was done
  double createdPerSecond = 0;
  uint64_t workerErrors = 0;
  std::string error;  // why the run did not finish; empty when it did
};

// The bulk workload over several servers sharing one database: `n` one-task
// workflows are created through the first server, then the workers, spread
// evenly over the servers, poll and complete until no workflow is "running".
// `onStart` runs just before the workers start.
Drained drainBulk(const std::vector<Endpoint>& servers, const Options& opt, long n,
                  const std::function<void()>& onStart) {
  Drained d;
  auto created = CreateMany(
      servers[0], opt.workers, n, [](long i) { return OneTaskWorkflow("n", i); }, nullptr,
      PhaseDeadline(opt));
  if (created.errors > 0 || long(created.created) != n) {
    d.error = "creating workflows: " + created.firstError;
    return d;
  }
  d.createdPerSecond = double(n) / created.seconds;

  if (onStart) onStart();
  auto start = Clock::now();
  auto deadline = PhaseDeadline(opt);
  std::vector<std::unique_ptr<WorkerPool>> pools;
  const int each = opt.workers / int(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    // The first servers take what does not divide evenly.
    int extra = int(i) < opt.workers % int(servers.size()) ? 1 : 0;
    pools.push_back(std::make_unique<WorkerPool>(servers[i], each + extra));
  }
  auto done = [&] {
    uint64_t sum = 0;
    for (const auto& p : pools)
      sum += p->completed();
    return sum;
  };
  bool drained = WaitUntil(deadline, 2ms, [&] { return long(done()) >= n; });
  auto workersDone = Clock::now();
  for (auto& p : pools)
    p->Stop();
  for (const auto& p : pools)
    d.workerErrors += p->errors();
  if (!drained) {
    std::string first;
    for (const auto& p : pools) {
      if (first.empty()) first = p->firstError();
    }
    d.error = Fmt("only %llu of %ld tasks done at the time limit; %s", (unsigned long long)done(),
                  n, first.c_str());
    return d;
  }
  ApiClient api(servers[0]);
  if (base::Error err = WaitNoneWithStatus(api, "running", deadline, 25ms)) {
    d.error = err.message();
    return d;
  }
  auto settled = Clock::now();
  if (base::Error err = CheckAllCompleted(api, n)) {
    d.error = err.message();
    return d;
  }
  d.seconds = SecondsBetween(start, settled);
  d.workersSeconds = SecondsBetween(start, workersDone);
  return d;
}

}  // namespace

// The bulk workload with two server processes on one PostgreSQL database,
// half of the workers polling each, set beside one server doing the same on
// a database of its own just before: does a second process add throughput,
// or do the two only contend for the same rows?
void RunTwoServers(const ScenarioEnv& env) {
  const long n = env.opt.shortRun ? 2000 : 20000;
  const char* name = "two-servers";
  if (env.db != DbKind::kPostgres) {
    Row row;
    row.scenario = name;
    row.database = DbName(env.db);
    row.figures = "does not apply: servers sharing a database are run on PostgreSQL only";
    return env.emit(row);
  }
  if (!env.opt.url.empty()) {
    return env.emit(FailedRow(name, env.db, "needs servers started by the bench (not --url)"));
  }

  Drained one;
  {
    auto session = env.open("two_servers_one");
    if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
    one = drainBulk({(*session)->endpoint()}, env.opt, n, nullptr);
    if (!one.error.empty()) return env.emit(FailedRow(name, env.db, "one server: " + one.error));
  }

  auto session = env.open("two_servers");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  auto peer = s.StartPeer();
  if (!peer.ok()) return env.emit(FailedRow(name, env.db, peer.error().message()));
  ServerProcess& b = **peer;
  Endpoint epB{"127.0.0.1", b.port(), ""};

  std::optional<PgCounters> pg0;
  std::optional<double> cpuA0, cpuB0;
  MachineCpu machine0;
  Drained two = drainBulk({s.endpoint(), epB}, env.opt, n, [&] {
    pg0 = s.PgCountersNow();
    cpuA0 = s.CpuSeconds();
    cpuB0 = ProcStats::CpuSeconds(b.pid());
    machine0 = MachineCpu::Now();
  });
  auto cpuA1 = s.CpuSeconds();
  auto cpuB1 = ProcStats::CpuSeconds(b.pid());
  auto machine1 = MachineCpu::Now();
  auto rssA = s.PeakRssMiB();
  auto rssB = ProcStats::PeakRssMiB(b.pid());
  if (!two.error.empty()) return env.emit(FailedRow(name, env.db, "two servers: " + two.error));
  // Both must be gone before the database's counters are final.
  base::Error stopB = b.Stop();
  auto pg1 = s.PgCountersAfterStop();
  if (stopB) return env.emit(FailedRow(name, env.db, "second server: " + stopB.message()));

  double rateOne = double(n) / one.seconds;
  double rateTwo = double(n) / two.seconds;
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%.0f tasks/s with two servers on one database (%d workers, split between them): %ld "
          "one-task workflows done and settled in %.2f s (workers finished at %.2f s); one server "
          "with the same workload on a database of its own just before: %.0f tasks/s (%.2f s), "
          "so x%.2f; worker errors %llu with two servers, %llu with one",
          rateTwo, env.opt.workers, n, two.seconds, two.workersSeconds, rateOne, one.seconds,
          rateTwo / rateOne, (unsigned long long)two.workerErrors,
          (unsigned long long)one.workerErrors);
  row.figures += "; server CPU and peak RSS are both servers' added";
  if (cpuA0 && cpuA1 && cpuB0 && cpuB1) row.cpuSeconds = (*cpuA1 - *cpuA0) + (*cpuB1 - *cpuB0);
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  if (rssA && rssB) row.peakRssMiB = *rssA + *rssB;
  std::string pg = DescribePgDelta(pg0, pg1, double(n), "task");
  if (!pg.empty()) row.figures += "; " + pg;
  row.goal = Fmt("more tasks/s than one server: %s", rateTwo > rateOne ? "met" : "NOT met");
  env.emit(row);
}

}  // namespace ravlin::bench
