-- Each task's place in its workflow's task list, so the tasks of a workflow
-- can be read back in the order they were created: they share one created_at,
-- and no other column keeps their order.
ALTER TABLE tasks ADD COLUMN position INTEGER NOT NULL DEFAULT 0;

-- Tasks created before this column: the physical order of their rows, which
-- is their insertion order unless a row was moved by an update since; the
-- best that can be recovered. Where 003 ran in this release it noted that
-- order before its own update moved the rows it changed, and the note wins;
-- a database that took 003 from an earlier release has none.
CREATE TABLE IF NOT EXISTS task_order_before_003 (id TEXT PRIMARY KEY, n BIGINT NOT NULL);
UPDATE tasks SET position = COALESCE(k.n, o.n) FROM (
    SELECT id, row_number() OVER (PARTITION BY workflow_id ORDER BY ctid) - 1 AS n FROM tasks
) AS o LEFT JOIN task_order_before_003 AS k ON k.id = o.id WHERE tasks.id = o.id;
DROP TABLE task_order_before_003;
