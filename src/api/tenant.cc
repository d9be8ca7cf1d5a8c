/*
 * Carries the tenant id through the request context, under one key shared by writer and reader.
 */
#include "api/tenant.h"

#include <any>
#include <typeindex>

namespace ravlin::api {

namespace {
constexpr std::string_view kTenantKey = "tenant_id";
}  // namespace

base::Context WithTenantID(const base::Context& ctx, std::string tenantID) {
  return ctx.WithValue(std::type_index(typeid(contextKey)), std::string(kTenantKey),
                       std::any(std::move(tenantID)));
}

std::string TenantIDFromContext(const base::Context& ctx) {
  const std::any* v = ctx.Value(std::type_index(typeid(contextKey)), kTenantKey);
  if (v == nullptr) return "";
  // Given a pointer, any_cast returns null on a type mismatch instead of throwing, so the empty id
  // follows.
  if (const std::string* s = std::any_cast<std::string>(v)) return *s;
  return "";
}

}  // namespace ravlin::api
