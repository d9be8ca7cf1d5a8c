-- Each task's place in its workflow's task list, so the tasks of a workflow
-- can be read back in the order they were created: they share one created_at,
-- and no other column keeps their order.
ALTER TABLE tasks ADD COLUMN position INTEGER NOT NULL DEFAULT 0;

-- Tasks created before this column: the physical order of their rows, which
-- is their insertion order unless a row was moved by an update since; the
-- best that can be recovered.
UPDATE tasks SET position = o.n FROM (
    SELECT id, row_number() OVER (PARTITION BY workflow_id ORDER BY ctid) - 1 AS n FROM tasks
) AS o WHERE tasks.id = o.id;
