#include "api/handler.h"
#include "api/replies.h"
#include "api/tenant.h"
#include "crypto/hash.h"
#include "metrics/exposition.h"

namespace ravlin::api {

namespace {
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kAdminTenant = "admin";
}  // namespace

void Handler::Metrics(http::Request& r, http::Response& w) const {
  if (!AdminKey.empty()) {
    std::string_view header = r.Header("Authorization");
    if (header.substr(0, kBearer.size()) != kBearer || header.size() == kBearer.size()) {
      return jsonError(w, "missing api key", 401);
    }
    const std::string hash = crypto::SHA256Hex(header.substr(kBearer.size()));
    // The configured key is recognised without the database, so a scrape
    // still works while the database is down; comparing hashes keeps the
    // comparison's time unrelated to the key.
    if (hash != crypto::SHA256Hex(AdminKey)) {
      auto tenant = Store.LookupTenantByKeyHash(r.ctx, hash);
      if (!tenant.ok()) return jsonError(w, "invalid api key", 401);
      if (*tenant != kAdminTenant) return jsonError(w, "forbidden: admin api key required", 403);
    }
  }
  metrics::Gauges g;
  g.waitingPolls = static_cast<int64_t>(Engine.WaitingPolls());
  g.tasks = taskGauges_.Get(Store);
  w.SetHeader("Content-Type", metrics::kExpositionContentType);
  w.WriteHeader(200);
  w.Write(Engine.Metrics().Render(g));
}

}  // namespace ravlin::api
