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

// Looks the task up for the report endpoints; writes the reply and returns
// none when the report must stop here.
std::optional<store::Task> runningTask(const Handler& h, http::Request& r, http::Response& w) {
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
  if ((*task)->status != constants::kRunning) {
    h.Engine.Metrics().TaskReport(metrics::ReportOutcome::kRejected);
    jsonError(w, "task is not running", 409);
    return std::nullopt;
  }
  return std::move(*task);
}

}  // namespace

void Handler::PollTask(http::Request& r, http::Response& w) const {
  int64_t timeoutSec = 0;
  json::ObjectBinder b;
  b.Int("timeout_sec", &timeoutSec);
  if (decodeBody(r.body, b)) return jsonError(w, "invalid request body", 400);

  int64_t waitSec = timeoutSec > 0 ? std::min(timeoutSec, kMaxPollSec) : kDefaultPollSec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSec);

  engine::Engine::PollResult got = Engine.Poll(r.ctx, TenantIDFromContext(r.ctx), deadline);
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
      .Int(task.attempt)
      .EndObject();
  // A task whose reply cannot reach its worker goes back to the queue.
  engine::Engine& eng = Engine;
  w.OnSent([&eng, task](bool sent) {
    if (!sent) eng.HandBack(task);
  });
  if (r.ctx.Done()) {  // the client is gone already
    w.NotifySent(false);
    return jsonError(w, "server shutting down", 503);
  }
  writeJSON(w, 200, out.str());
}

void Handler::CompleteTask(http::Request& r, http::Response& w) const {
  std::string output;
  json::ObjectBinder b;
  b.RawJSON("output", &output);
  const bool badBody = static_cast<bool>(decodeBody(r.body, b));
  if (!badBody && isStorableText(r.PathValue("id"))) {
    // The common case in one write: a running task of this tenant.
    auto done = Engine.Complete(TenantIDFromContext(r.ctx), r.PathValue("id"), output);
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
  // The task was not running when the write was tried.
  Engine.Metrics().TaskReport(metrics::ReportOutcome::kRejected);
  jsonError(w, "task is not running", 409);
}

void Handler::FailTask(http::Request& r, http::Response& w) const {
  std::optional<store::Task> task = runningTask(*this, r, w);
  if (!task) return;
  std::string failure;
  json::ObjectBinder b;
  b.Text("error", &failure);
  if (decodeBody(r.body, b)) return jsonError(w, "invalid request body", 400);

  auto failed = Engine.Fail(*task, failure);
  if (!failed.ok()) return jsonError(w, "internal error", 500);
  // Another report settled this attempt between our read and our write.
  if (!failed->applied) {
    Engine.Metrics().TaskReport(metrics::ReportOutcome::kRejected);
    return jsonError(w, "task is not running", 409);
  }
  if (failed->retried) {
    log::Warn("task failed, retrying", {{"task_id", task->id},
                                        {"task_name", task->name},
                                        {"workflow_id", task->workflow_id},
                                        {"attempt", task->attempt},
                                        {"max_attempts", task->max_attempts},
                                        {"retry_in", failed->retryIn},
                                        {"error", log::Clip(failure)}});
  } else {
    log::Error("task permanently failed", {{"task_id", task->id},
                                           {"task_name", task->name},
                                           {"workflow_id", task->workflow_id},
                                           {"attempt", task->attempt},
                                           {"max_attempts", task->max_attempts},
                                           {"error", log::Clip(failure)}});
  }
  writeEmptyObject(w);
}

}  // namespace ravlin::api
