#include "engine/scheduler.h"

#include <chrono>
#include <ctime>
#include <map>

#include "constants/status.h"
#include "json/rewrite.h"
#include "json/writer.h"
#include "log/logger.h"

namespace ravlin::engine {

namespace {
constexpr auto kPeriod = std::chrono::seconds(1);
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

base::Error tick(const base::Context& ctx, store::Store& s) {
  auto running = s.GetWorkflowsByStatus(ctx, constants::kRunning);
  if (!running.ok()) return running.error();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  for (const store::Workflow& wf : *running) {
    auto tasks = s.GetTasksByWorkflowID(ctx, wf.id);
    if (!tasks.ok()) return tasks.error();

    // Each write applies only while the workflow is still running, so a
    // cancel that lands after our read is never overwritten.
    if (allCompleted(*tasks)) {
      auto changed = s.UpdateWorkflowStatusAndOutputIf(
          ctx, wf.id, constants::kRunning, constants::kCompleted, combinedOutput(*tasks));
      if (!changed.ok()) return changed.error();
      if (*changed) log::Info("workflow completed", {{"workflow_id", wf.id}, {"name", wf.name}});
    } else if (anyPermanentlyFailed(*tasks)) {
      auto changed = s.UpdateWorkflowStatusIf(ctx, wf.id, constants::kRunning, constants::kFailed);
      if (!changed.ok()) return changed.error();
      if (*changed) log::Warn("workflow failed", {{"workflow_id", wf.id}, {"name", wf.name}});
    } else if (wf.timeout_sec > 0 && now - wf.created_at >= wf.timeout_sec) {
      auto changed = s.UpdateWorkflowStatusIf(ctx, wf.id, constants::kRunning, constants::kFailed);
      if (!changed.ok()) return changed.error();
      if (*changed) {
        log::Warn("workflow timed out", {{"workflow_id", wf.id}, {"timeout_sec", wf.timeout_sec}});
      }
    }
  }
  return base::Error();
}

void RunScheduler(const base::Context& ctx, store::Store& s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + kPeriod;
  log::Info("scheduler started");
  for (;;) {
    if (ctx.Done() || !ctx.WaitFor(next - Clock::now())) break;
    // Ticks that fall due while a pass runs collapse into one: the next tick
    // is the first point of the schedule after this one was taken.
    const Clock::time_point taken = Clock::now();
    next = start + (((taken - start) / kPeriod) + 1) * kPeriod;
    if (base::Error err = tick(ctx, s)) {
      log::Error("scheduler tick failed", {{"error", err}});
    }
  }
  log::Info("scheduler stopped");
}

}  // namespace ravlin::engine
