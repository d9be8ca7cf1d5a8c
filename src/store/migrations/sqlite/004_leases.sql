-- Leases. lease_sec is the length a claim asked for (the default of its
-- heartbeats) and lease_expires_at the Unix second the running attempt is
-- held until; both are NULL for a task handed out without a lease. When a
-- lease runs out the task goes back to "pending" and lease_expires_at stays
-- set until the task is claimed again: a late report of that attempt is then
-- still accepted.
ALTER TABLE tasks ADD COLUMN lease_sec INTEGER;
ALTER TABLE tasks ADD COLUMN lease_expires_at INTEGER;

-- The expiry pass: only running tasks that hold a lease, by deadline.
CREATE INDEX IF NOT EXISTS idx_tasks_lease_expiry ON tasks(lease_expires_at)
    WHERE status = 'running' AND lease_expires_at IS NOT NULL;
