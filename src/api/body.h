#pragma once

#include <string_view>

#include "base/error.h"
#include "json/binder.h"

namespace ravlin::api {

// Decodes the first JSON value of `body` into the fields bound by `binder`.
// Any error means the reply is 400 "invalid request body".
base::Error decodeBody(std::string_view body, const json::ObjectBinder& binder);

}  // namespace ravlin::api
