#include <algorithm>

#include "pickup_probe.h"
#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

namespace {

constexpr long kFan = 10000;

// Pickups are shown to a tenth of a millisecond, and one handed out as its
// create commits measures next to nothing; below this, a difference is the
// clock's and not the server's, so both sides of a comparison count at least
// this much.
constexpr double kResolutionMs = 0.1;

double floored(double ms) {
  return std::max(ms, kResolutionMs);
}

std::string ratio(double after, double before) {
  return Fmt("x%.2f", floored(after) / floored(before));
}

}  // namespace

// Blocked tasks must cost the claims of other work nothing much. One
// workflow is created whose "root" the bench claims and never reports, so
// its 10,000 "fan" tasks (and "last" after them) stay pending behind a
// dependency for the whole measurement. Pickup of the same tenant's one-task
// workflows is measured as the pickup scenario does, first on the fresh
// server before the wide workflow exists, then beside it, and compared.
void RunWide(const ScenarioEnv& env) {
  const long samples = env.opt.shortRun ? 50 : 200;
  const char* name = "wide";
  auto session = env.open("wide");
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  const Endpoint& ep = s.endpoint();
  auto deadline = PhaseDeadline(env.opt);

  PickupSamples empty = MeasurePickup(ep, samples, deadline, nullptr);
  if (!empty.error.empty() || !empty.shortfall.empty()) {
    return env.emit(
        FailedRow(name, env.db, "pickup on the empty server: " + empty.error + empty.shortfall));
  }

  ApiClient api(ep);
  auto createStart = Clock::now();
  auto wide = api.CreateWorkflow(WideWorkflow(0, kFan));
  double createSeconds = SecondsBetween(createStart, Clock::now());
  if (!wide.ok()) return env.emit(FailedRow(name, env.db, wide.error().message()));

  // Every sample of the first measurement is completed, so "root" is the
  // only task ready; this connection holds it, running, to the end.
  ApiClient holder(ep);
  auto root = holder.Poll(10);
  if (!root.ok())
    return env.emit(FailedRow(name, env.db, "claiming root: " + root.error().message()));
  if (!root->has_value() || (*root)->name != "root") {
    return env.emit(FailedRow(
        name, env.db,
        "claiming root: handed " + (root->has_value() ? "\"" + (*root)->name + "\"" : "nothing")));
  }

  std::optional<double> cpu0;
  MachineCpu machine0;
  PickupSamples beside = MeasurePickup(ep, samples, deadline, [&] {
    cpu0 = s.CpuSeconds();
    machine0 = MachineCpu::Now();
  });
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  if (!beside.error.empty()) {
    return env.emit(FailedRow(name, env.db, "pickup beside the wide workflow: " + beside.error));
  }
  // Anything but pending work behind a running root would void the comparison.
  if (beside.foreign > 0) {
    return env.emit(
        FailedRow(name, env.db,
                  Fmt("%ld tasks of the wide workflow were handed out while root was running",
                      beside.foreign)));
  }
  auto status = api.WorkflowStatus(*wide);
  if (!status.ok()) return env.emit(FailedRow(name, env.db, status.error().message()));
  if (*status != "running") {
    return env.emit(
        FailedRow(name, env.db, "the wide workflow is \"" + *status + "\", not running"));
  }

  // A sample not handed out in time is the very slowness looked for: it
  // counts at its age when the wait ended, and makes a figure a lower bound.
  double p50e = Percentile(empty.ms, 50), p99e = Percentile(empty.ms, 99);
  BoundedPercentile p50 = PercentileWithUnfinished(beside.ms, beside.unpickedAgesMs, 50);
  BoundedPercentile p99 = PercentileWithUnfinished(beside.ms, beside.unpickedAgesMs, 99);
  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  row.figures = Fmt(
      "create reply -> poll reply beside one workflow of %ld blocked tasks (its root held "
      "running): %s, %s over %zu samples; on the same server before that workflow: p50 %.1f ms, "
      "p99 %.1f ms over %zu samples; so p50 %s%s, p99 %s%s",
      kFan + 1, Describe("p50", p50, 1).c_str(), Describe("p99", p99, 1).c_str(),
      beside.ms.size() + beside.unpickedAgesMs.size(), p50e, p99e, empty.ms.size(),
      p50.lowerBound ? ">= " : "", ratio(p50.ms, p50e).c_str(), p99.lowerBound ? ">= " : "",
      ratio(p99.ms, p99e).c_str());
  if (!beside.shortfall.empty()) {
    row.figures += Fmt("; %s (counted at their age then)", beside.shortfall.c_str());
  }
  row.figures += Fmt("; the wide workflow (%ld tasks) created in %.2f s; %ld worker errors",
                     kFan + 2, createSeconds, empty.workerErrors + beside.workerErrors);
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  bool met = !p50.lowerBound && !p99.lowerBound && floored(p50.ms) <= 2 * floored(p50e) &&
             floored(p99.ms) <= 2 * floored(p99e);
  row.goal = Fmt("pickup p50 and p99 within 2x of empty: %s", met ? "met" : "NOT met");
  env.emit(row);
}

}  // namespace ravlin::bench
