/*
 * Wraps each server call in one HTTP exchange over a single connection and reduces the JSON reply
 * to the value a caller needs. A typical call sends through conn_.Do, passes on a transport error,
 * compares the status with the one it expects, decodes the body and looks up members by name.
 * Errors carry the operation's name as a prefix, while GetWorkflow hands the raw reply back
 * unchecked. ParseLoopbackURL stands apart and yields the Endpoint a client is built from.
 */
#include "api_client.h"

#include "json/value.h"

namespace ravlin::bench {
namespace {

using base::Error;

// The string member `key` of a decoded object, or nullptr.
const json::Value* member(const json::Value& obj, std::string_view key) {
  // A reply that is an array or a scalar counts as having no members, so callers test for nullptr
  // alone.
  if (obj.type != json::Type::kObject) return nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Error statusError(std::string_view what, const HttpReply& r) {
  return Error(std::string(what) + ": HTTP " + std::to_string(r.status) + " " +
               r.body.substr(0, 200));
}

}  // namespace

base::Result<Endpoint> ParseLoopbackURL(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return Error("only http:// URLs are supported: " + url);
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.rfind(':');
  Endpoint ep;
  std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
  // atoi gives 0 for an empty or non-numeric port, which the range check below refuses.
  ep.port = colon == std::string::npos ? 80 : std::atoi(rest.c_str() + colon + 1);
  // The name must become a numeric address here: the prefix check below and inet_pton in
  // HttpConn::connect both need one.
  if (host == "localhost") host = "127.0.0.1";
  // Load goes to this machine only.
  if (host.rfind("127.", 0) != 0) return Error("not a loopback address: " + host);
  if (ep.port <= 0 || ep.port > 65535) return Error("bad port in " + url);
  ep.host = host;
  return ep;
}

ApiClient::ApiClient(const Endpoint& ep, std::chrono::milliseconds timeout)
    : conn_(ep.host, ep.port, ep.apiKey, timeout) {}

base::Result<std::string> ApiClient::CreateWorkflow(const std::string& body) {
  auto r = conn_.Do("POST", "/v1/workflows", body);
  if (!r.ok()) return Error::Wrap("create workflow", r.error());
  if (r->status != 201) return statusError("create workflow", *r);
  auto v = json::DecodeFirst(r->body);
  if (!v.ok()) return Error::Wrap("create workflow reply", v.error());
  const json::Value* id = member(*v, "id");
  if (!id || id->type != json::Type::kString) return Error("create workflow reply has no id");
  return id->str;
}

base::Result<std::optional<PolledTask>> ApiClient::Poll(int timeoutSec) {
  auto r =
      conn_.Do("POST", "/v1/workers/poll", "{\"timeout_sec\":" + std::to_string(timeoutSec) + "}");
  if (!r.ok()) return Error::Wrap("poll", r.error());
  // Tested before decoding, since a 204 has no JSON to decode. The empty optional is a success,
  // distinct from an Error.
  if (r->status == 204) return std::optional<PolledTask>();
  if (r->status != 200) return statusError("poll", *r);
  auto v = json::DecodeFirst(r->body);
  if (!v.ok()) return Error::Wrap("poll reply", v.error());
  PolledTask t;
  if (const json::Value* m = member(*v, "task_id")) t.id = m->str;
  if (const json::Value* m = member(*v, "name")) t.name = m->str;
  if (const json::Value* m = member(*v, "input")) t.input = m->str;
  if (const json::Value* m = member(*v, "attempt")) t.attempt = std::atoll(m->raw.data());
  if (t.id.empty()) return Error("poll reply has no task_id");
  return std::optional<PolledTask>(std::move(t));
}

Error ApiClient::Complete(const std::string& taskID, const std::string& outputJSON) {
  // outputJSON is pasted in verbatim, so it must already be valid JSON: {"n":1} is sent as
  // {"output":{"n":1}}.
  auto r = conn_.Do("POST", "/v1/tasks/" + taskID + "/complete", "{\"output\":" + outputJSON + "}");
  if (!r.ok()) return Error::Wrap("complete", r.error());
  if (r->status != 200) return statusError("complete", *r);
  return Error();
}

base::Result<HttpReply> ApiClient::GetWorkflow(const std::string& id) {
  return conn_.Do("GET", "/v1/workflows/" + id);
}

base::Result<std::string> ApiClient::WorkflowStatus(const std::string& id) {
  auto r = GetWorkflow(id);
  if (!r.ok()) return Error::Wrap("get workflow", r.error());
  // Must precede the general status test, which would turn a missing workflow into an error.
  if (r->status == 404) return std::string();
  if (r->status != 200) return statusError("get workflow", *r);
  auto v = json::DecodeFirst(r->body);
  if (!v.ok()) return Error::Wrap("get workflow reply", v.error());
  const json::Value* st = member(*v, "status");
  if (!st) return Error("get workflow reply has no status");
  return st->str;
}

// Counts the elements of the one page requested, not all matching workflows; an empty array gives
// 0. The status goes into the query string unescaped.
base::Result<size_t> ApiClient::ListCount(const std::string& status, long long limit,
                                          long long offset) {
  auto r = conn_.Do("GET", "/v1/workflows?status=" + status + "&limit=" + std::to_string(limit) +
                               "&offset=" + std::to_string(offset));
  if (!r.ok()) return Error::Wrap("list workflows", r.error());
  if (r->status != 200) return statusError("list workflows", *r);
  auto v = json::DecodeFirst(r->body);
  if (!v.ok()) return Error::Wrap("list reply", v.error());
  if (v->type != json::Type::kArray) return Error("list reply is not an array");
  return v->items.size();
}

}  // namespace ravlin::bench
