#include "engine/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "constants/status.h"
#include "json/rewrite.h"
#include "json/writer.h"
#include "log/logger.h"
#include "store/clock.h"

namespace ravlin::engine {

namespace {
constexpr auto kPeriod = std::chrono::seconds(1);

// Runs one pass so that nothing it throws ends the scheduler thread (and with
// it the process): a pass that runs out of memory reading a large result set
// must not take the server down; the next tick tries again.
// Returns false when the pass failed.
bool guardedPass(const std::function<void()>& beforePass,
                 const std::function<base::Error()>& pass) {
  std::optional<std::string> failure;
  try {
    if (beforePass) beforePass();
    if (base::Error err = pass()) failure = err.message();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) log::Error("scheduler tick failed", {{"error", *failure}});
  return !failure;
}
}  // namespace

bool allCompleted(const std::vector<store::Task>& tasks) {
  if (tasks.empty()) return false;
  for (const store::Task& t : tasks) {
    if (t.status != constants::kCompleted) return false;
  }
  return true;
}

bool anyPermanentlyFailed(const std::vector<store::Task>& tasks) {
  for (const store::Task& t : tasks) {
    if (t.status == constants::kFailed) return true;
  }
  return false;
}

std::string combinedOutput(const std::vector<store::Task>& tasks) {
  std::map<std::string, std::string> outputs;
  for (const store::Task& t : tasks) {
    if (!t.output.empty()) outputs[t.name] = t.output;
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : outputs) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name);
    out.push_back(':');
    auto compact = json::Compact(raw);
    if (compact.ok()) {
      out += *compact;
    } else {
      // Outputs are validated when reported; should a row hold something
      // else, keep it readable as a string rather than corrupt the object.
      json::AppendString(out, raw);
    }
  }
  out.push_back('}');
  return out;
}

namespace {

// What a pass logs for a workflow once its settlement is committed.
struct Outcome {
  enum Kind { kCompleted, kFailed, kTimedOut } kind;
  const store::Workflow* wf;
};

// Writes one batch of settlements and logs those that took effect.
base::Error settle(const base::Context& ctx, store::Store& s,
                   std::vector<store::Store::Settlement>& batch, std::vector<Outcome>& outcomes,
                   metrics::Registry* stats) {
  if (batch.empty()) return base::Error();
  auto changed = s.SettleRunningWorkflows(ctx, batch);
  if (!changed.ok()) return changed.error();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // A workflow cancelled since it was read keeps its cancel and is not logged.
    if (!(*changed)[i]) continue;
    // Counted here, where the change committed, so servers sharing a
    // database count each workflow once.
    const store::Workflow& wf = *outcomes[i].wf;
    switch (outcomes[i].kind) {
      case Outcome::kCompleted:
        log::Info("workflow completed", {{"workflow_id", wf.id}, {"name", wf.name}});
        if (stats) stats->WorkflowFinished(metrics::WorkflowEnd::kCompleted);
        break;
      case Outcome::kFailed:
        log::Warn("workflow failed", {{"workflow_id", wf.id}, {"name", wf.name}});
        if (stats) stats->WorkflowFinished(metrics::WorkflowEnd::kFailed);
        break;
      case Outcome::kTimedOut:
        log::Warn("workflow timed out", {{"workflow_id", wf.id}, {"timeout_sec", wf.timeout_sec}});
        if (stats) stats->WorkflowFinished(metrics::WorkflowEnd::kTimedOut);
        break;
    }
  }
  batch.clear();
  outcomes.clear();
  return base::Error();
}

using Progress = std::unordered_map<std::string, store::Store::WorkflowProgress>;

// Decides and writes the settlement of each of `running` from its
// `progress`, with `all` holding the tasks of only the workflows whose tasks
// have all completed.
base::Error settle(const base::Context& ctx, store::Store& s,
                   const std::vector<store::Workflow>& running, std::vector<store::Task>& all,
                   int64_t now, metrics::Registry* stats, const Progress& progress) {
  if (running.empty()) return base::Error();
  // Tasks grouped by workflow in their list order, as the store returns
  // them (a later task of the same name wins).
  std::unordered_map<std::string, std::vector<store::Task>> tasksOf;
  for (store::Task& t : all) {
    std::string key = t.workflow_id;
    tasksOf[std::move(key)].push_back(std::move(t));
  }
  static const std::vector<store::Task> kNone;

  // Settlements are written in batches, each one transaction, so a pass over
  // many workflows costs a few commits rather than one per workflow. Each
  // write applies only while the workflow is still running, so a cancel that
  // lands after the read is never overwritten.
  constexpr size_t kBatch = 256;
  std::vector<store::Store::Settlement> batch;
  std::vector<Outcome> outcomes;
  for (const store::Workflow& wf : running) {
    auto found = tasksOf.find(wf.id);
    const std::vector<store::Task>& tasks = found == tasksOf.end() ? kNone : found->second;
    // Only a workflow whose tasks were read can have completed; whether one
    // failed is in its progress, as its tasks may not have been read.
    auto p = progress.find(wf.id);
    const bool failed = p != progress.end() && p->second.failed > 0;
    if (allCompleted(tasks)) {
      batch.push_back({wf.id, std::string(constants::kCompleted), combinedOutput(tasks)});
      outcomes.push_back({Outcome::kCompleted, &wf});
    } else if (failed) {
      batch.push_back({wf.id, std::string(constants::kFailed), std::nullopt});
      outcomes.push_back({Outcome::kFailed, &wf});
    } else if (wf.timeout_sec > 0 && now - wf.created_at >= wf.timeout_sec) {
      batch.push_back({wf.id, std::string(constants::kFailed), std::nullopt});
      outcomes.push_back({Outcome::kTimedOut, &wf});
    }
    if (batch.size() >= kBatch) {
      if (base::Error err = settle(ctx, s, batch, outcomes, stats)) return err;
    }
  }
  return settle(ctx, s, batch, outcomes, stats);
}

// Settles the running workflows a query found. Each completion nudges its
// workflow, so a workflow of many tasks comes here after each of them: its
// tasks are counted by status, and read, payloads and all, only once every
// one of them has completed.
base::Error settleFound(const base::Context& ctx, store::Store& s,
                        base::Result<std::vector<store::Workflow>> running, int64_t now,
                        metrics::Registry* stats) {
  if (!running.ok()) return running.error();
  if (running->empty()) return base::Error();
  std::vector<std::string> ids;
  ids.reserve(running->size());
  for (const store::Workflow& wf : *running)
    ids.push_back(wf.id);
  auto progress = s.GetWorkflowProgress(ctx, ids);
  if (!progress.ok()) return progress.error();
  std::vector<std::string> done;
  for (const auto& [id, p] : *progress) {
    if (p.completed == p.tasks) done.push_back(id);
  }
  auto all = s.GetTasksOfWorkflows(ctx, done);
  if (!all.ok()) return all.error();
  return settle(ctx, s, *running, *all, now, stats, *progress);
}

}  // namespace

base::Error tick(const base::Context& ctx, store::Store& s, metrics::Registry* stats) {
  return tickAt(ctx, s, store::nowUnix(), stats);
}

base::Error tickAt(const base::Context& ctx, store::Store& s, int64_t now,
                   metrics::Registry* stats) {
  // Every running workflow, taken as a nudged one is: a pass over many
  // running workflows reads the tasks, payloads and all, of only those it
  // completes, rather than holding every running task in memory at once.
  return settleFound(ctx, s, s.GetWorkflowsByStatus(ctx, constants::kRunning), now, stats);
}

base::Error settleWorkflows(const base::Context& ctx, store::Store& s,
                            const std::vector<std::string>& ids, metrics::Registry* stats) {
  return settleFound(ctx, s, s.GetRunningWorkflows(ctx, ids), store::nowUnix(), stats);
}

base::Error settleTimedOut(const base::Context& ctx, store::Store& s, metrics::Registry* stats) {
  const int64_t now = store::nowUnix();
  return settleFound(ctx, s, s.GetRunningWorkflowsPastTimeout(ctx, now), now, stats);
}

void Nudges::Add(const std::vector<std::string>& workflowIDs) {
  if (workflowIDs.empty()) return;
  {
    std::lock_guard lock(mu_);
    ids_.insert(workflowIDs.begin(), workflowIDs.end());
  }
  cv_.notify_all();
}

void Nudges::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

std::vector<std::string> Nudges::Wait(std::chrono::steady_clock::time_point until,
                                      const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return !ids_.empty() || stop(); });
  std::vector<std::string> out(ids_.begin(), ids_.end());
  ids_.clear();
  return out;
}

void RunScheduler(const base::Context& ctx, store::Store& s, Nudges* nudges,
                  std::chrono::milliseconds spacing, metrics::Registry* stats,
                  const std::function<void()>& beforePass) {
  using Clock = std::chrono::steady_clock;
  Nudges own;
  Nudges& n = nudges != nullptr ? *nudges : own;
  std::stop_callback onStop(ctx.token(), [&n] { n.Wake(); });
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + kPeriod;
  Clock::time_point lastNudgePass = start - spacing;
  int64_t ticks = 0;
  // What a failed pass left unsettled is looked at again on the next tick, a
  // second later, as it would be if every tick looked at every running
  // workflow: the nudges a failed pass took, and every workflow after a
  // failed full pass. Timeouts are settled first in such a tick, so that a
  // pass which keeps failing never holds them back.
  std::vector<std::string> unsettled;
  bool fullAgain = false;
  log::Info("scheduler started");
  for (;;) {
    if (ctx.Done()) break;
    std::vector<std::string> ids = n.Wait(next, [&ctx] { return ctx.Done(); });
    if (ctx.Done()) break;
    if (!ids.empty()) {
      // Let a busy server gather nudges into fewer, larger passes.
      const Clock::time_point earliest = lastNudgePass + spacing;
      if (Clock::now() < earliest) {
        std::this_thread::sleep_until(earliest);
        std::vector<std::string> more = n.Wait(Clock::now(), [] { return true; });
        ids.insert(ids.end(), more.begin(), more.end());
      }
      lastNudgePass = Clock::now();
      if (!guardedPass(beforePass, [&] { return settleWorkflows(ctx, s, ids, stats); })) {
        unsettled.insert(unsettled.end(), ids.begin(), ids.end());
      }
      if (stats)
        stats->SchedulerPassDone(metrics::SchedulerPass::kNudged, Clock::now() - lastNudgePass);
    }
    if (Clock::now() < next) continue;
    // Ticks that fall due while a pass runs collapse into one: the next tick
    // is the first point of the schedule after this one was taken.
    const Clock::time_point taken = Clock::now();
    next = start + (((taken - start) / kPeriod) + 1) * kPeriod;
    constexpr int64_t kFullPassEvery = 60;
    const bool scheduledFull = ticks++ % kFullPassEvery == 0;
    const bool full = scheduledFull || fullAgain;
    std::vector<std::string> retry;
    retry.swap(unsettled);
    // A workflow nudged again while the database stays down is looked at once.
    std::sort(retry.begin(), retry.end());
    retry.erase(std::unique(retry.begin(), retry.end()), retry.end());
    bool fullPassed = false;
    const bool passed = guardedPass(beforePass, [&]() -> base::Error {
      if (!scheduledFull) {
        if (base::Error err = settleTimedOut(ctx, s, stats)) return err;
      }
      if (full) {
        base::Error err = tick(ctx, s, stats);
        fullPassed = !err;
        return err;
      }
      if (!retry.empty()) return settleWorkflows(ctx, s, retry, stats);
      return base::Error();
    });
    if (full) fullAgain = !fullPassed;
    if (!passed) unsettled.insert(unsettled.end(), retry.begin(), retry.end());
    if (stats) {
      stats->SchedulerPassDone(
          full ? metrics::SchedulerPass::kFull : metrics::SchedulerPass::kTimeouts,
          Clock::now() - taken);
    }
  }
  log::Info("scheduler stopped");
}

}  // namespace ravlin::engine
