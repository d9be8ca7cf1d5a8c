#include <chrono>

#include "api/body.h"
#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"
#include "constants/status.h"
#include "log/clip.h"
#include "log/logger.h"

namespace ravlin::api {

namespace {

constexpr int64_t kDefaultPollSec = 30;
// Waits longer than this are cut to it, so the deadline stays on the clock.
constexpr int64_t kMaxPollSec = int64_t{100} * 365 * 24 * 3600;
// The longest lease a poll or a heartbeat may ask for: one day.
constexpr int64_t kMaxLeaseSec = 86400;

bool validLease(const std::optional<int64_t>& leaseSec) {
  return !leaseSec || (*leaseSec >= 1 && *leaseSec <= kMaxLeaseSec);
}

// Looks the task up for the report endpoints; writes the reply and returns
// none when the report must stop here.
std::optional<store::Task> knownTask(const Handler& h, http::Request& r, http::Response& w) {
  if (!isStorableText(r.PathValue("id"))) {
    jsonError(w, "task not found", 404);
    return std::nullopt;
  }
  auto task = h.Store.GetTaskByID(r.ctx, r.PathValue("id"), TenantIDFromContext(r.ctx));
  if (!task.ok()) {
    jsonError(w, "internal error", 500);
    return std::nullopt;
  }
  if (!task->has_value()) {
    jsonError(w, "task not found", 404);
    return std::nullopt;
  }
  return std::move(*task);
}

// A report refused because its attempt is not (or no longer) running.
void refuseReport(const Handler& h, http::Response& w) {
  h.Engine.Metrics().TaskReport(metrics::ReportOutcome::kRejected);
  jsonError(w, "task is not running", 409);
}

std::optional<store::Task> runningTask(const Handler& h, http::Request& r, http::Response& w) {
  std::optional<store::Task> task = knownTask(h, r, w);
  if (task && task->status != constants::kRunning) {
    refuseReport(h, w);
    return std::nullopt;
  }
  return task;
}

// A task that a report naming its attempt may still reach: running, or set
// back to "pending" by the expiry of a lease and not claimed since (whether
// it was is decided by the conditional write).
bool mayStillReport(const store::Task& task) {
  return task.status == constants::kRunning || task.status == constants::kPending;
}

}  // namespace

void Handler::PollTask(http::Request& r, http::Response& w) const {
  int64_t timeoutSec = 0;
  std::optional<int64_t> leaseSec;
  json::ObjectBinder b;
  b.Int("timeout_sec", &timeoutSec);
  b.OptionalInt("lease_sec", &leaseSec);
  if (decodeBody(r.body, b) || !validLease(leaseSec)) {
    return jsonError(w, "invalid request body", 400);
  }

  int64_t waitSec = timeoutSec > 0 ? std::min(timeoutSec, kMaxPollSec) : kDefaultPollSec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSec);

  engine::Engine::PollResult got =
      Engine.Poll(r.ctx, TenantIDFromContext(r.ctx), deadline, leaseSec.value_or(0));
  switch (got.kind) {
    case engine::Engine::PollResult::kTimeout:
    case engine::Engine::PollResult::kShutdown:
      // At shutdown a waiting poll holds no task, and "no task" is what it
      // would have answered at its deadline.
      w.WriteHeader(204);
      return;
    case engine::Engine::PollResult::kCancelled:
      return jsonError(w, "server shutting down", 503);
    case engine::Engine::PollResult::kError:
      log::Error("poll: claim error", {{"error", got.err}});
      return jsonError(w, "internal error", 500);
    case engine::Engine::PollResult::kTask:
      break;
  }
  const store::Task& task = *got.task;
  log::Info("task claimed", {{"task_id", task.id},
                             {"task_name", task.name},
                             {"workflow_id", task.workflow_id},
                             {"attempt", task.attempt}});
  json::Writer out;
  out.BeginObject()
      .Key("task_id")
      .String(task.id)
      .Key("name")
      .String(task.name)
      .Key("input")
      .String(task.input)
      .Key("attempt")
      .Int(task.attempt);
  if (task.lease_expires_at > 0) out.Key("lease_expires_at").Int(task.lease_expires_at);
  out.EndObject();
  // A task whose reply cannot reach its worker goes back to the queue.
  engine::Engine& eng = Engine;
  w.OnSent([&eng, task](bool sent) {
    if (sent) {
      eng.HandedOut(task);
    } else {
      eng.HandBack(task);
    }
  });
  if (r.ctx.Done()) {  // the client is gone already
    w.NotifySent(false);
    return jsonError(w, "server shutting down", 503);
  }
  writeJSON(w, 200, out.str());
}

void Handler::CompleteTask(http::Request& r, http::Response& w) const {
  std::string output;
  std::optional<int64_t> attempt;
  json::ObjectBinder b;
  b.RawJSON("output", &output);
  b.OptionalInt("attempt", &attempt);
  const bool badBody = static_cast<bool>(decodeBody(r.body, b));
  if (!badBody && isStorableText(r.PathValue("id"))) {
    // The common case in one write: a running task of this tenant (under
    // the attempt named, if one is).
    auto done = Engine.Complete(TenantIDFromContext(r.ctx), r.PathValue("id"), output,
                                !attempt       ? 0
                                : *attempt > 0 ? *attempt
                                               : -1);
    if (!done.ok()) return jsonError(w, "internal error", 500);
    if (done->has_value()) {
      const store::Task& task = **done;
      log::Info(
          "task completed",
          {{"task_id", task.id}, {"task_name", task.name}, {"workflow_id", task.workflow_id}});
      return writeEmptyObject(w);
    }
  }
  // Nothing was written: the task checks decide the reply, and they come
  // before the body's.
  std::optional<store::Task> task = runningTask(*this, r, w);
  if (!task) return;
  if (badBody) return jsonError(w, "invalid request body", 400);
  // The task was not running (that attempt) when the write was tried.
  refuseReport(*this, w);
}

void Handler::FailTask(http::Request& r, http::Response& w) const {
  std::string failure;
  std::optional<int64_t> attempt;
  json::ObjectBinder b;
  b.Text("error", &failure);
  b.OptionalInt("attempt", &attempt);
  const bool badBody = static_cast<bool>(decodeBody(r.body, b));
  if (badBody || !attempt) {
    // Today's rules: the task checks first, then the body's.
    std::optional<store::Task> task = runningTask(*this, r, w);
    if (!task) return;
    if (badBody) return jsonError(w, "invalid request body", 400);
    if (failAttempt(*task, failure, w)) return;
    return refuseReport(*this, w);
  }
  std::optional<store::Task> task = knownTask(*this, r, w);
  if (!task) return;
  if (task->attempt != *attempt || !mayStillReport(*task)) {
    return refuseReport(*this, w);
  }
  // Read running, the attempt may still have stopped before the write: its
  // lease can run out in between, and that expiry leaves the report late
  // rather than refused.
  if (task->status == constants::kRunning && failAttempt(*task, failure, w)) return;
  // The attempt's lease ran out; the expiry already failed it and set the
  // retry. The worker's own error replaces "lease expired".
  auto late = Engine.LateFail(*task, failure);
  if (!late.ok()) return jsonError(w, "internal error", 500);
  if (!*late) {
    return refuseReport(*this, w);
  }
  // The retry the expiry set stands.
  Engine.Metrics().TaskReport(metrics::ReportOutcome::kRetried);
  log::Warn("task failed after its lease expired", {{"task_id", task->id},
                                                    {"task_name", task->name},
                                                    {"workflow_id", task->workflow_id},
                                                    {"attempt", task->attempt},
                                                    {"error", log::Clip(failure)}});
  writeEmptyObject(w);
}

bool Handler::failAttempt(const store::Task& task, const std::string& failure,
                          http::Response& w) const {
  auto failed = Engine.Fail(task, failure);
  if (!failed.ok()) {
    jsonError(w, "internal error", 500);
    return true;
  }
  // Something else ended this attempt between our read and our write.
  if (!failed->applied) return false;
  if (failed->retried) {
    log::Warn("task failed, retrying", {{"task_id", task.id},
                                        {"task_name", task.name},
                                        {"workflow_id", task.workflow_id},
                                        {"attempt", task.attempt},
                                        {"max_attempts", task.max_attempts},
                                        {"retry_in", failed->retryIn},
                                        {"error", log::Clip(failure)}});
  } else {
    log::Error("task permanently failed", {{"task_id", task.id},
                                           {"task_name", task.name},
                                           {"workflow_id", task.workflow_id},
                                           {"attempt", task.attempt},
                                           {"max_attempts", task.max_attempts},
                                           {"error", log::Clip(failure)}});
  }
  writeEmptyObject(w);
  return true;
}

void Handler::HeartbeatTask(http::Request& r, http::Response& w) const {
  std::optional<int64_t> attempt, leaseSec;
  json::ObjectBinder b;
  b.OptionalInt("attempt", &attempt);
  b.OptionalInt("lease_sec", &leaseSec);
  const bool badBody = decodeBody(r.body, b) || !attempt || !validLease(leaseSec);
  // As for the reports: the task checks come before the body's.
  std::optional<store::Task> task = knownTask(*this, r, w);
  if (!task) return;
  if (!mayStillReport(*task)) return jsonError(w, "task is not running", 409);
  if (badBody) return jsonError(w, "invalid request body", 400);

  auto beat = Engine.Heartbeat(task->tenant_id, task->id, *attempt, leaseSec.value_or(0));
  if (!beat.ok()) return jsonError(w, "internal error", 500);
  // Another attempt, no lease, or claimed again since the lease ran out.
  if (!beat->has_value()) return jsonError(w, "task is not running", 409);
  const std::string& wf = (*beat)->workflowStatus;
  json::Writer out;
  out.BeginObject()
      .Key("lease_expires_at")
      .Int((*beat)->leaseExpiresAt)
      .Key("cancelled")
      .Bool(wf != constants::kRunning && wf != constants::kPending)
      .EndObject();
  writeJSON(w, 200, out.str());
}

}  // namespace ravlin::api
