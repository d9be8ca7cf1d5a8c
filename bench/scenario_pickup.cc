#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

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
  const Endpoint& ep = s.endpoint();

  std::mutex mu;
  std::vector<Clock::time_point> createdAt(static_cast<size_t>(samples));
  std::vector<Clock::time_point> pickedAt(static_cast<size_t>(samples));
  std::vector<bool> seen(static_cast<size_t>(samples));
  std::atomic<long> picked{0};
  std::atomic<long> workerErrors{0};
  std::atomic<bool> stop{false};
  auto deadline = PhaseDeadline(env.opt);

  ApiClient worker(ep);
  std::thread workerThread([&] {
    while (!stop && picked < samples && Clock::now() < deadline) {
      auto polled = worker.Poll(30);
      auto now = Clock::now();
      if (!polled.ok()) {
        if (!stop) workerErrors++;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!polled->has_value()) continue;
      long i = InputNumber((*polled)->input, "sample");
      if (i >= 0 && i < samples) {
        std::lock_guard lock(mu);
        pickedAt[size_t(i)] = now;
        seen[size_t(i)] = true;
      }
      picked++;
      if (worker.Complete((*polled)->id, "{\"ok\":true}") && !stop) workerErrors++;
    }
  });

  // Let the worker's first poll reach the server and start waiting.
  std::this_thread::sleep_for(200ms);
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  ApiClient producer(ep);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gapMs(0, 50);
  std::string createError;
  for (long i = 0; i < samples && Clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(rng)));
    auto id = producer.CreateWorkflow(OneTaskWorkflow("sample", i));
    auto now = Clock::now();
    if (!id.ok()) {
      createError = id.error().message();
      break;
    }
    std::lock_guard lock(mu);
    createdAt[size_t(i)] = now;
  }
  bool all =
      createError.empty() && WaitUntil(Clock::now() + 10s, 5ms, [&] { return picked >= samples; });
  stop = true;
  worker.conn().Abort();
  workerThread.join();
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();

  if (!createError.empty()) return env.emit(FailedRow(name, env.db, createError));
  if (!all) {
    return env.emit(
        FailedRow(name, env.db, Fmt("only %ld of %ld tasks picked up", picked.load(), samples)));
  }
  std::vector<double> ms;
  for (long i = 0; i < samples; ++i) {
    if (!seen[size_t(i)]) continue;
    ms.push_back(std::max(0.0, SecondsBetween(createdAt[size_t(i)], pickedAt[size_t(i)]) * 1000));
  }
  double p50 = Percentile(ms, 50), p90 = Percentile(ms, 90), p99 = Percentile(ms, 99);
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures =
      Fmt("create reply -> poll reply over %zu samples: p50 %.1f ms, p90 %.1f ms, "
          "p99 %.1f ms, max %.1f ms; %ld worker errors",
          ms.size(), p50, p90, p99, Percentile(ms, 100), workerErrors.load());
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  row.goal = Fmt("p50 < 50 ms, p99 < 110 ms: %s", p50 < 50 && p99 < 110 ? "met" : "NOT met");
  env.emit(row);
}

}  // namespace ravlin::bench
