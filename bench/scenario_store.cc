#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/random.h"
#include "database.h"
#include "engine/engine.h"
#include "engine/scheduler.h"
#include "figures.h"
#include "log/logger.h"
#include "proc_stats.h"
#include "scenario.h"
#include "store/clock.h"
#include "store/store.h"
#include "waiting.h"

namespace ravlin::bench {

namespace {

constexpr std::string_view kTenant = "bench";

base::Error createOne(engine::Engine& e, long i) {
  store::Store::NewWorkflow nw;
  store::Workflow& wf = nw.workflow;
  wf.id = crypto::newID("wf");
  wf.name = "n";
  wf.status = "pending";
  wf.input = "{\"i\":" + std::to_string(i) + "}";
  wf.timeout_sec = 300;
  store::Task& t = nw.tasks.emplace_back();
  t.id = crypto::newID("task");
  t.workflow_id = wf.id;
  t.name = "only";
  t.status = "pending";
  t.max_attempts = 3;
  t.input = wf.input;
  if (auto failed = e.CreateWorkflow(std::string(kTenant), nw)) return failed->err;
  return base::Error();
}

// Runs `body(i)` for i in [0, n) on `threads` threads; the first error wins.
template <typename Body>
std::string runSpread(int threads, long n, Body body) {
  std::atomic<long> next{0};
  std::mutex mu;
  std::string firstError;
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      for (long i; (i = next++) < n;) {
        if (base::Error err = body(i)) {
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = err.message();
          return;
        }
      }
    });
  }
  for (auto& t : pool)
    t.join();
  return firstError;
}

}  // namespace

// The bulk workload without the HTTP hop: the bench process itself runs the
// server's engine and makes its calls (a poll, then the completion) from as
// many threads as bulk has workers, and one scheduler pass settles the lot.
// Set beside bulk, it shows what the database and the engine cost per task
// and what the HTTP round trips add.
void RunStore(const ScenarioEnv& env) {
  const long n = env.opt.shortRun ? 2000 : 20000;
  const char* name = "store";
  auto db = FreshDatabase::Create(env.db, env.opt.dataDir, env.opt.pgURL, "store");
  if (!db.ok()) return env.emit(FailedRow(name, env.db, db.error().message()));
  auto opened = store::Store::Open((*db)->dsn());
  if (!opened.ok()) return env.emit(FailedRow(name, env.db, opened.error().message()));
  store::Store& s = **opened;
  // The scheduler pass logs each settled workflow at INFO.
  log::SetLevel("warn");
  auto eng = std::make_unique<engine::Engine>(s);

  auto createStart = Clock::now();
  std::string err = runSpread(env.opt.workers, n, [&](long i) { return createOne(*eng, i); });
  if (!err.empty()) return env.emit(FailedRow(name, env.db, "creating workflows: " + err));
  double createSecs = SecondsBetween(createStart, Clock::now());

  auto machine0 = MachineCpu::Now();
  auto start = Clock::now();
  const auto deadline = PhaseDeadline(env.opt);
  err = runSpread(env.opt.workers, n, [&](long) -> base::Error {
    const base::Context& ctx = base::Context::Background();
    auto got = eng->Poll(ctx, std::string(kTenant), deadline);
    if (got.kind == engine::Engine::PollResult::kError) return got.err;
    if (got.kind != engine::Engine::PollResult::kTask) return base::Error("time limit reached");
    auto completed = eng->Complete(std::string(kTenant), got.task->id, "{\"ok\":true}");
    if (!completed.ok()) return completed.error();
    if (!completed->has_value()) return base::Error("task claimed twice: " + got.task->id);
    return base::Error();
  });
  auto workersDone = Clock::now();
  eng.reset();
  if (!err.empty()) return env.emit(FailedRow(name, env.db, err));

  if (base::Error tickErr = engine::tick(base::Context::Background(), s)) {
    return env.emit(FailedRow(name, env.db, "scheduler pass: " + tickErr.message()));
  }
  auto settled = Clock::now();
  auto machine1 = MachineCpu::Now();
  auto left = s.GetWorkflowsByStatus(base::Context::Background(), "running");
  if (!left.ok() || !left->empty()) {
    return env.emit(FailedRow(name, env.db, "workflows still running after the pass"));
  }
  (void)s.Close();
  log::SetLevel("info");

  double drain = SecondsBetween(start, workersDone);
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("%.0f tasks/s handed out and completed through the engine alone (%d threads in the "
          "bench process, no HTTP, %ld tasks in %.2f s); one scheduler pass then settled them in "
          "%.2f s; created beforehand at %.0f workflows/s",
          double(n) / drain, env.opt.workers, n, drain, SecondsBetween(workersDone, settled),
          double(n) / createSecs);
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  env.emit(row);
}

}  // namespace ravlin::bench
