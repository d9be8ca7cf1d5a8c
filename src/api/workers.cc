#include <chrono>
#include <ctime>

#include "api/body.h"
#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"
#include "constants/status.h"
#include "log/logger.h"

namespace ravlin::api {

namespace {

// Delay before the retry that follows the failure of attempt k (entry k,
// counting from 1); its length also bounds the number of retries.
constexpr int64_t backoffDelays[] = {5, 30};
constexpr int64_t kBackoffCount = sizeof(backoffDelays) / sizeof(backoffDelays[0]);
constexpr int64_t kDefaultPollSec = 30;
constexpr auto kClaimPause = std::chrono::milliseconds(100);
// Waits longer than this are cut to it, so the deadline stays on the clock.
constexpr int64_t kMaxPollSec = int64_t{100} * 365 * 24 * 3600;

int64_t unixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Looks the task up for the report endpoints; writes the reply and returns
// none when the report must stop here.
std::optional<store::Task> runningTask(const Handler& h, http::Request& r, http::Response& w) {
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
    jsonError(w, "task is not running", 409);
    return std::nullopt;
  }
  return std::move(*task);
}

// Writes the task's new state only while it is still running; false means the
// reply has been written.
bool applyReport(const Handler& h, http::Request& r, http::Response& w, const store::Task& task,
                 constants::Status status, std::string_view output, std::string_view taskErr,
                 int64_t scheduledAt) {
  auto changed = h.Store.UpdateTaskIfRunning(r.ctx, task.id, status, output, taskErr, scheduledAt);
  if (!changed.ok()) {
    jsonError(w, "internal error", 500);
    return false;
  }
  if (!*changed) {
    // Another report settled the task between our read and our write.
    jsonError(w, "task is not running", 409);
    return false;
  }
  return true;
}

}  // namespace

void Handler::PollTask(http::Request& r, http::Response& w) const {
  int64_t timeoutSec = 0;
  json::ObjectBinder b;
  b.Int("timeout_sec", &timeoutSec);
  if (decodeBody(r.body, b)) return jsonError(w, "invalid request body", 400);

  int64_t waitSec = timeoutSec > 0 ? std::min(timeoutSec, kMaxPollSec) : kDefaultPollSec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSec);

  while (!r.ctx.Done()) {
    const std::string tenantID = TenantIDFromContext(r.ctx);
    // The claim also moves a still-pending workflow to "running" in the same
    // transaction, so a cancel is never undone and a crash between the two
    // writes cannot strand the workflow in "pending".
    auto claimed = Store.ClaimTaskAndStartWorkflow(r.ctx, tenantID, unixNow());
    if (!claimed.ok()) {
      log::Error("poll: claim error", {{"error", claimed.error()}});
      return jsonError(w, "internal error", 500);
    }
    if (claimed->has_value()) {
      const store::Task& task = **claimed;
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
      return writeJSON(w, 200, out.str());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      w.WriteHeader(204);
      return;
    }
    if (!r.ctx.WaitFor(kClaimPause)) break;
  }
  jsonError(w, "server shutting down", 503);
}

void Handler::CompleteTask(http::Request& r, http::Response& w) const {
  std::string output;
  json::ObjectBinder b;
  b.RawJSON("output", &output);
  const bool badBody = static_cast<bool>(decodeBody(r.body, b));
  if (!badBody) {
    // The common case in one statement: a running task of this tenant.
    auto done =
        Store.CompleteRunningTask(r.ctx, r.PathValue("id"), TenantIDFromContext(r.ctx), output);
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
  jsonError(w, "task is not running", 409);
}

void Handler::FailTask(http::Request& r, http::Response& w) const {
  std::optional<store::Task> task = runningTask(*this, r, w);
  if (!task) return;
  std::string failure;
  json::ObjectBinder b;
  b.Text("error", &failure);
  if (decodeBody(r.body, b)) return jsonError(w, "invalid request body", 400);

  const int64_t attempt = task->attempt;
  const int64_t max = task->max_attempts;
  if (attempt < max && attempt - 1 < kBackoffCount) {
    // A running task has counted at least one attempt; should a row say
    // otherwise, it still gets the first delay rather than none.
    const int64_t delay = backoffDelays[attempt < 1 ? 0 : attempt - 1];
    if (!applyReport(*this, r, w, *task, constants::kPending, "", failure, unixNow() + delay)) {
      return;
    }
    log::Warn("task failed, retrying", {{"task_id", task->id},
                                        {"task_name", task->name},
                                        {"workflow_id", task->workflow_id},
                                        {"attempt", attempt},
                                        {"max_attempts", max},
                                        {"retry_in", delay},
                                        {"error", failure}});
  } else {
    if (!applyReport(*this, r, w, *task, constants::kFailed, "", failure, task->scheduled_at)) {
      return;
    }
    log::Error("task permanently failed", {{"task_id", task->id},
                                           {"task_name", task->name},
                                           {"workflow_id", task->workflow_id},
                                           {"attempt", attempt},
                                           {"max_attempts", max},
                                           {"error", failure}});
  }
  writeEmptyObject(w);
}

}  // namespace ravlin::api
