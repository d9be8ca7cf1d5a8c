#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace ravlin::api {

// The key type of the API's request-context values; a value stored under a
// key of another type with the same text is a different entry.
struct contextKey {
  std::string text;
};

// A child of ctx that carries the caller's tenant id.
base::Context WithTenantID(const base::Context& ctx, std::string tenantID);

// The tenant id stored by AuthMiddleware; empty when there is none or it is
// not a text.
std::string TenantIDFromContext(const base::Context& ctx);

}  // namespace ravlin::api
