-- The listing's indexes end in the creation time it is ordered by, so that a
-- page, newest first, reads only the workflows it shows and skips instead of
-- sorting every workflow of the tenant (half a second at 300,000). They keep
-- their names and serve every lookup they served before.
DROP INDEX IF EXISTS idx_workflows_tenant;
CREATE INDEX IF NOT EXISTS idx_workflows_tenant ON workflows(tenant_id, created_at);
DROP INDEX IF EXISTS idx_workflows_tenant_status;
CREATE INDEX IF NOT EXISTS idx_workflows_tenant_status ON workflows(tenant_id, status, created_at);
