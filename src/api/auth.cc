/*
 * Turns a bearer key into a tenant id on the request context, or into the empty tenant when no
 * admin key is configured.
 */
#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"
#include "crypto/hash.h"

namespace ravlin::api {

namespace {
constexpr std::string_view kBearer = "Bearer ";
}  // namespace

http::HandlerFunc Handler::AuthMiddleware(http::HandlerFunc next) const {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    if (AdminKey.empty()) {
      r.ctx = WithTenantID(r.ctx, "");
      next(r, w);
      return;
    }
    std::string_view header = r.Header("Authorization");
    // The prefix includes its space, so "Bearer" and "Bearer " both count as a missing key, and
    // the key hashed below is never empty.
    if (header.substr(0, kBearer.size()) != kBearer || header.size() == kBearer.size()) {
      jsonError(w, "missing api key", 401);
      return;
    }
    std::string_view key = header.substr(kBearer.size());
    auto tenant = Store.LookupTenantByKeyHash(r.ctx, crypto::SHA256Hex(key));
    if (!tenant.ok()) {
      jsonError(w, "invalid api key", 401);
      return;
    }
    r.ctx = WithTenantID(r.ctx, std::move(tenant).value());
    next(r, w);
  };
}

}  // namespace ravlin::api
