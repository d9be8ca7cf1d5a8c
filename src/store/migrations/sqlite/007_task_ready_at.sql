-- When the last of a task's dependencies completed: from then on it has
-- waited for a worker, not for its siblings. 0 for a task that never waited
-- for one, and for a task that became ready before this column, whose
-- moment was never kept; both count from their creation.
ALTER TABLE tasks ADD COLUMN ready_at INTEGER NOT NULL DEFAULT 0;
