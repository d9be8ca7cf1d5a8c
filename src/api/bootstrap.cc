/*
 * Makes the configured admin key usable through the ordinary key lookup by storing its hash, not
 * the key itself.
 */
#include "api/bootstrap.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/hash.h"
#include "log/logger.h"

namespace ravlin::api {

void BootstrapAdminKey(store::Store& s, const std::string& adminKey) {
  const base::Context ctx = base::Context::Background();
  std::string hash = crypto::SHA256Hex(adminKey);
  // Any failed lookup, not only an unknown hash, goes on to the insert.
  if (s.LookupTenantByKeyHash(ctx, hash).ok()) {
    log::Info("admin key already exists, skipping bootstrap");
    return;
  }
  store::APIKey key{.id = "key_bootstrap",
                    .key_hash = hash,
                    .tenant_id = "admin",
                    .name = "bootstrap",
                    .created_at = 0};
  base::Error err = s.CreateAPIKey(ctx, key);
  if (err) {
    log::Error("failed to bootstrap admin key", {{"error", err}});
    // _Exit flushes no stdio buffers, so text still held in stdout would be lost without this.
    std::fflush(stdout);
    std::_Exit(1);
  }
  log::Info("admin key bootstrapped", {{"tenant_id", "admin"}});
}

}  // namespace ravlin::api
