#include "api/body.h"
#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "log/logger.h"

namespace ravlin::api {

namespace {
// Marks the text as a secret key wherever it is pasted.
constexpr std::string_view kKeyPrefix = "rv_";
constexpr size_t kKeyBytes = 32;
constexpr std::string_view kAdminTenant = "admin";
// Both texts are indexed or shown in listings; PostgreSQL's index refuses
// rows past a few KiB, so a bound both databases keep is set here.
constexpr size_t kMaxTenantOrNameBytes = 255;
}  // namespace

void Handler::CreateAPIKey(http::Request& r, http::Response& w) const {
  if (!AdminKey.empty() && TenantIDFromContext(r.ctx) != kAdminTenant) {
    return jsonError(w, "forbidden: admin api key required", 403);
  }
  std::string tenantID;
  std::string name;
  json::ObjectBinder b;
  b.Text("tenant_id", &tenantID).Text("name", &name);
  if (decodeBody(r.body, b) || tenantID.size() > kMaxTenantOrNameBytes ||
      name.size() > kMaxTenantOrNameBytes) {
    return jsonError(w, "invalid request body", 400);
  }
  if (tenantID.empty()) return jsonError(w, "tenant_id is required", 400);

  auto rawBytes = crypto::RandomBytes(kKeyBytes);
  if (!rawBytes.ok()) {
    log::Error("failed to generate random bytes", {{"error", rawBytes.error()}});
    return jsonError(w, "internal error", 500);
  }
  std::string rawKey(kKeyPrefix);
  rawKey += crypto::HexEncode(*rawBytes);

  store::APIKey key;
  key.id = crypto::newID("key");
  key.key_hash = crypto::SHA256Hex(rawKey);
  key.tenant_id = tenantID;
  key.name = name;
  if (base::Error err = Store.CreateAPIKey(r.ctx, key)) {
    log::Error("failed to create api key", {{"error", err}});
    return jsonError(w, "internal error", 500);
  }
  log::Info("api key created", {{"id", key.id}, {"tenant_id", key.tenant_id}, {"name", key.name}});

  json::Writer out;
  out.BeginObject()
      .Key("key")
      .String(rawKey)
      .Key("id")
      .String(key.id)
      .Key("tenant_id")
      .String(key.tenant_id)
      .Key("name")
      .String(key.name)
      .EndObject();
  writeJSON(w, 201, out.str());
}

}  // namespace ravlin::api
