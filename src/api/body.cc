#include "api/body.h"

#include "json/value.h"

namespace ravlin::api {

base::Error decodeBody(std::string_view body, const json::ObjectBinder& binder) {
  auto value = json::DecodeFirst(body);
  if (!value.ok()) return value.error();
  return binder.Bind(*value);
}

}  // namespace ravlin::api
