#pragma once

#include <string_view>

#include "base/error.h"
#include "json/binder.h"

namespace ravlin::api {

// Decodes the first JSON value of `body` into the fields bound by `binder`.
// Strings must be valid UTF-8 without unpaired surrogate escapes, and bound
// texts must hold no NUL, so that both databases store exactly what was sent.
// Any error means the reply is 400 "invalid request body".
base::Error decodeBody(std::string_view body, const json::ObjectBinder& binder);

// Whether `s` can be compared with stored text on both databases: valid
// UTF-8 without NUL. PostgreSQL refuses anything else with an error, so an id
// from a path that fails this is answered as an unknown id.
bool isStorableText(std::string_view s);

}  // namespace ravlin::api
