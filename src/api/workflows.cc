/*
 * Serves the create, get, list and cancel endpoints for workflows, scoped to the tenant id in the
 * request context. Creation decodes the body into request structs, turns them into store records
 * with new ids, and hands the workflow and its tasks to the engine in one call. The other handlers
 * call the store directly. They pass path ids and the status filter through isStorableText first,
 * so that text the database refuses gets an ordinary reply instead of a 500.
 */
#include <cctype>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"
#include "constants/status.h"
#include "crypto/random.h"
#include "json/value.h"
#include "log/logger.h"

namespace ravlin::api {

namespace {

constexpr int64_t kDefaultTimeoutSec = 300;
constexpr int64_t kDefaultMaxAttempts = 3;
constexpr int64_t kDefaultListLimit = 20;
// PostgreSQL keeps max_attempts in 32 bits.
constexpr int64_t kMinMaxAttempts = INT32_MIN;
constexpr int64_t kMaxMaxAttempts = INT32_MAX;
// The timeout is added to created_at in 64-bit arithmetic (the deadline
// index, the timeout sweep); this bound keeps the sum in range for any clock
// reading before the year 146 billion.
constexpr int64_t kMaxTimeoutSec = int64_t{1} << 62;

// One element of the body's "tasks". max_attempts is optional so that an explicit 0 is kept and
// only a missing value becomes 3.
struct taskEntry {
  std::string name;
  std::string input;
  std::optional<int64_t> max_attempts;
  std::vector<std::string> depends_on;
};

struct createWorkflowRequest {
  std::string name;
  std::string input;
  int64_t timeout_sec = 0;
  std::vector<taskEntry> tasks;
};

// Runs inside the binder's Custom hook for "tasks". Null gives an empty list. The first bad item
// ends the decoding and leaves the earlier ones in the list, so the caller must drop the request
// on any error, as CreateWorkflow does.
base::Error decodeTasks(const json::Value& v, std::vector<taskEntry>* tasks) {
  tasks->clear();
  if (v.type == json::Type::kNull) return base::Error();
  if (v.type != json::Type::kArray) return base::Error("tasks: expected an array");
  for (const json::Value& item : v.items) {
    taskEntry t;
    json::ObjectBinder b;
    b.Text("name", &t.name)
        .RawJSON("input", &t.input)
        .OptionalInt("max_attempts", &t.max_attempts)
        .TextList("depends_on", &t.depends_on);
    if (base::Error err = b.Bind(item)) return err;
    if (t.max_attempts &&
        (*t.max_attempts < kMinMaxAttempts || *t.max_attempts > kMaxMaxAttempts)) {
      return base::Error("max_attempts out of range");
    }
    tasks->push_back(std::move(t));
  }
  return base::Error();
}

// "a" and "b" become "a,b", the form that the task list reply splits again; no names give an empty
// text.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += names[i];
  }
  return out;
}

// Reads a signed decimal integer leniently: leading white space, an optional
// sign, then the longest run of digits; what follows is ignored. Nothing read,
// or a value outside 64 bits, keeps the fallback.
int64_t scanInt(std::string_view s, int64_t fallback) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
    ++i;
  bool neg = false;
  // Either sign is stepped over, but only '-' sets neg.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before the multiplication because signed overflow is undefined. The division rounds
    // toward zero: with v at -922337203685477580, the digit 8 still fits and gives INT64_MIN,
    // while for 9 the bound is -922337203685477579 and the fallback is returned.
    if (v < (INT64_MIN + d) / 10) return fallback;
    v = v * 10 - d;
  }
  if (i == start) return fallback;
  if (!neg) {
    // 9223372036854775808 without a minus is one above INT64_MAX, and INT64_MIN cannot be negated.
    if (v == INT64_MIN) return fallback;
    v = -v;
  }
  return v;
}

}  // namespace

void Handler::CreateWorkflow(http::Request& r, http::Response& w) const {
  createWorkflowRequest req;
  json::ObjectBinder b;
  b.Text("name", &req.name)
      .RawJSON("input", &req.input)
      .Int("timeout_sec", &req.timeout_sec)
      .Custom("tasks", [&req](const json::Value& v) { return decodeTasks(v, &req.tasks); });
  // Only the upper bound is refused here; zero and negative timeouts pass and become 300 seconds
  // below.
  if (decodeBody(r.body, b) || req.timeout_sec > kMaxTimeoutSec) {
    return jsonError(w, "invalid request body", 400);
  }
  if (req.name.empty()) return jsonError(w, "name is required", 400);

  const std::string tenantID = TenantIDFromContext(r.ctx);
  store::Store::NewWorkflow nw;
  // wf refers into nw, so what is set through it is what the engine receives, and the reply is
  // written from the same record.
  store::Workflow& wf = nw.workflow;
  wf.id = crypto::newID("wf");
  wf.name = req.name;
  wf.status = constants::kPending;
  wf.input = req.input;
  wf.timeout_sec = req.timeout_sec > 0 ? req.timeout_sec : kDefaultTimeoutSec;
  nw.tasks.reserve(req.tasks.size());
  for (const taskEntry& entry : req.tasks) {
    store::Task& task = nw.tasks.emplace_back();
    task.id = crypto::newID("task");
    task.workflow_id = wf.id;
    task.name = entry.name;
    task.status = constants::kPending;
    task.attempt = 0;
    task.max_attempts = entry.max_attempts.value_or(kDefaultMaxAttempts);
    task.input = entry.input;
    task.depends_on = joinNames(entry.depends_on);
    task.scheduled_at = 0;
  }

  if (std::optional<engine::WriteError> failed = Engine.CreateWorkflow(tenantID, nw)) {
    switch (failed->stage) {
      case engine::WriteStage::kBegin:
        log::Error("failed to begin transaction", {{"error", failed->err}});
        break;
      case engine::WriteStage::kCommit:
        log::Error("failed to commit workflow", {{"error", failed->err}});
        break;
      case engine::WriteStage::kApply:
        // rfind from position 0 is a prefix test. It only selects the log line; the client gets
        // the same 500 for every stage.
        if (failed->err.message().rfind("create task", 0) == 0) {
          log::Error("failed to create task", {{"workflow_id", wf.id}, {"error", failed->err}});
        } else {
          log::Error("failed to create workflow", {{"error", failed->err}});
        }
        break;
    }
    return jsonError(w, "internal error", 500);
  }
  log::Info("workflow created", {{"workflow_id", wf.id},
                                 {"name", wf.name},
                                 {"tasks", static_cast<int64_t>(req.tasks.size())}});
  json::Writer out;
  writeWorkflow(out, wf);
  writeJSON(w, 201, out.str());
}

void Handler::GetWorkflow(http::Request& r, http::Response& w) const {
  if (!isStorableText(r.PathValue("id"))) return jsonError(w, "not found", 404);
  auto wf = Store.GetWorkflowByID(r.ctx, r.PathValue("id"), TenantIDFromContext(r.ctx));
  if (!wf.ok()) return jsonError(w, "internal error", 500);
  // The result wraps an optional: an error is a 500, while success without a value is an unknown
  // id, hence the double dereference below.
  if (!wf->has_value()) return jsonError(w, "not found", 404);
  json::Writer out;
  writeWorkflow(out, **wf);
  writeJSON(w, 200, out.str());
}

void Handler::ListWorkflows(http::Request& r, http::Response& w) const {
  const std::string tenantID = TenantIDFromContext(r.ctx);
  const std::string status = r.QueryValue("status");
  const std::string limitText = r.QueryValue("limit");
  const std::string offsetText = r.QueryValue("offset");
  // "7x" reads as 7 and "x" as 20; for the offset, "x" reads as 0.
  int64_t limit = limitText.empty() ? kDefaultListLimit : scanInt(limitText, kDefaultListLimit);
  int64_t offset = offsetText.empty() ? 0 : scanInt(offsetText, 0);
  // No workflow has a status the database could not store.
  if (!isStorableText(status)) return writeJSON(w, 200, "[]");

  auto list = Store.ListWorkflows(r.ctx, tenantID, status, limit, offset);
  if (!list.ok()) return jsonError(w, "internal error", 500);
  json::Writer out;
  out.BeginArray();
  for (const store::Workflow& wf : *list)
    writeWorkflow(out, wf);
  out.EndArray();
  writeJSON(w, 200, out.str());
}

void Handler::CancelWorkflow(http::Request& r, http::Response& w) const {
  // Serves as the reply and is also compared with the store's error message below. If the two
  // texts stopped matching, a refused cancel would be answered 500 instead of 409.
  static constexpr std::string_view kNotCancellable = "workflow not found or not cancellable";
  if (!isStorableText(r.PathValue("id"))) return jsonError(w, kNotCancellable, 409);
  base::Error err = Store.CancelWorkflow(r.ctx, r.PathValue("id"), TenantIDFromContext(r.ctx));
  if (!err) {
    // Counted where the cancel committed, like the scheduler's settlements.
    Engine.Metrics().WorkflowFinished(metrics::WorkflowEnd::kCancelled);
    w.WriteHeader(204);
    return;
  }
  if (err.message() == kNotCancellable) return jsonError(w, kNotCancellable, 409);
  jsonError(w, "internal error", 500);
}

}  // namespace ravlin::api
