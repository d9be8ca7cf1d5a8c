/*
 * Builds the JSON replies the handlers share: an error passes from jsonError through errorBody to
 * writeJSON, while writeWorkflow only appends to the caller's writer and so serves a single object
 * or a list element.
 */
#include "api/replies.h"

namespace ravlin::api {

void writeJSON(http::Response& w, int code, std::string_view json) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(code);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  w.Write(body);
}

std::string errorBody(std::string_view msg) {
  json::Writer w;
  w.BeginObject().Key("error").String(msg).EndObject();
  return w.Take();
}

void jsonError(http::Response& w, std::string_view msg, int code) {
  writeJSON(w, code, errorBody(msg));
}

void writeWorkflow(json::Writer& w, const store::Workflow& wf) {
  // The input is raw JSON text but is written as a string, so {"a":1} appears as "{\"a\":1}".
  w.BeginObject()
      .Key("id")
      .String(wf.id)
      .Key("name")
      .String(wf.name)
      .Key("tenant_id")
      .String(wf.tenant_id)
      .Key("status")
      .String(wf.status)
      .Key("input")
      .String(wf.input)
      .Key("output")
      .String(wf.output)
      .Key("error")
      .String(wf.error)
      .Key("timeout_sec")
      .Int(wf.timeout_sec)
      .Key("created_at")
      .Int(wf.created_at)
      .Key("updated_at")
      .Int(wf.updated_at)
      .EndObject();
}

// Does not go through writeJSON, which would add a newline.
void writeEmptyObject(http::Response& w) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{}");
}

}  // namespace ravlin::api
