#include "store/clock.h"
#include "store/store.h"
#include "store/store_impl.h"

namespace ravlin::store {

namespace {
constexpr std::string_view kInsertAPIKey =
    "INSERT INTO api_keys (id, key_hash, tenant_id, name, created_at)\n\t\t VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kLookupTenant = "SELECT tenant_id FROM api_keys WHERE key_hash = ?";
}  // namespace

Error Store::CreateAPIKey(const Context& ctx, APIKey& key) {
  key.created_at = nowUnix();
  Result<int64_t> r =
      impl_->db.ExecContext(ctx, impl_->rebind(kInsertAPIKey),
                            {key.id, key.key_hash, key.tenant_id, key.name, key.created_at});
  if (!r.ok()) return Error::Wrap("create api key", r.error());
  return Error();
}

Result<std::string> Store::LookupTenantByKeyHash(const Context& ctx, std::string_view keyHash) {
  Row row = impl_->readDb.QueryRowContext(ctx, impl_->rebind(kLookupTenant), {keyHash});
  if (row.err()) return Error::Wrap("lookup tenant", row.err());
  Result<std::string> tenant = row.values().Text(0);
  if (!tenant.ok()) return Error::Wrap("lookup tenant", tenant.error());
  return tenant;
}

}  // namespace ravlin::store
