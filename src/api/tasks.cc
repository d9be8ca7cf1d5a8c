#include <string_view>

#include "api/body.h"
#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"

namespace ravlin::api {

namespace {

// The stored list joins the sibling names with ","; the reply gives them back
// as a list, none when the text is empty.
void writeDependsOn(json::Writer& w, std::string_view joined) {
  w.BeginArray();
  if (!joined.empty()) {
    for (size_t start = 0;;) {
      size_t comma = joined.find(',', start);
      w.String(joined.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  w.EndArray();
}

void writeTask(json::Writer& w, const store::Task& t) {
  w.BeginObject()
      .Key("id")
      .String(t.id)
      .Key("name")
      .String(t.name)
      .Key("status")
      .String(t.status)
      .Key("attempt")
      .Int(t.attempt)
      .Key("max_attempts")
      .Int(t.max_attempts)
      .Key("depends_on");
  writeDependsOn(w, t.depends_on);
  w.Key("input")
      .String(t.input)
      .Key("output")
      .String(t.output)
      .Key("error")
      .String(t.error)
      .Key("scheduled_at")
      .Int(t.scheduled_at)
      .Key("created_at")
      .Int(t.created_at)
      .Key("updated_at")
      .Int(t.updated_at)
      .Key("lease_sec")
      .Int(t.lease_sec)
      .Key("lease_expires_at")
      .Int(t.lease_expires_at)
      .EndObject();
}

}  // namespace

void Handler::ListWorkflowTasks(http::Request& r, http::Response& w) const {
  const std::string tenantID = TenantIDFromContext(r.ctx);
  const std::string id = r.PathValue("id");
  if (!isStorableText(id)) return jsonError(w, "workflow not found", 404);
  // A workflow always has its tasks from the moment it exists, so an empty
  // list alone cannot tell a workflow without tasks from a missing one.
  auto wf = Store.GetWorkflowByID(r.ctx, id, tenantID);
  if (!wf.ok()) return jsonError(w, "internal error", 500);
  if (!wf->has_value()) return jsonError(w, "workflow not found", 404);
  auto tasks = Store.ListTasksOfWorkflow(r.ctx, id, tenantID);
  if (!tasks.ok()) return jsonError(w, "internal error", 500);
  json::Writer out;
  out.BeginArray();
  for (const store::Task& t : *tasks)
    writeTask(out, t);
  out.EndArray();
  writeJSON(w, 200, out.str());
}

}  // namespace ravlin::api
