#pragma once

#include <string>
#include <string_view>

#include "http/response.h"
#include "json/writer.h"
#include "store/records.h"

namespace ravlin::api {

// Writes a JSON reply: Content-Type "application/json", the status, then the
// compact JSON text and one newline.
void writeJSON(http::Response& w, int code, std::string_view json);

// {"error":msg} as compact JSON, without the newline.
std::string errorBody(std::string_view msg);

// The JSON error reply.
void jsonError(http::Response& w, std::string_view msg, int code);

// The JSON form of a workflow: every field, in declaration order.
void writeWorkflow(json::Writer& w, const store::Workflow& wf);

// The success reply of the task reports: exactly the two bytes "{}".
void writeEmptyObject(http::Response& w);

}  // namespace ravlin::api
