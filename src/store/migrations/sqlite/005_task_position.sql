-- Each task's place in its workflow's task list, so the tasks of a workflow
-- can be read back in the order they were created: they share one created_at,
-- and a rowid is not kept across a VACUUM.
ALTER TABLE tasks ADD COLUMN position INTEGER NOT NULL DEFAULT 0;

-- Tasks created before this column: their insertion order, which is their
-- rowid order.
UPDATE tasks SET position = (
    SELECT COUNT(*) FROM tasks t2
    WHERE t2.workflow_id = tasks.workflow_id AND t2.rowid < tasks.rowid);
