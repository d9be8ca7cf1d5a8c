-- Readiness kept where a claim can use an index: unmet_deps counts the
-- siblings named in a task's depends_on that have not completed. It is set
-- when the task is created and lowered in the transaction that completes a
-- named sibling, so a claim never re-tests blocked tasks.
ALTER TABLE tasks ADD COLUMN unmet_deps INTEGER NOT NULL DEFAULT 0;

-- Each workflow's tasks in the order their rows lie, taken before the update
-- below gives every row it changes a new place: until 005 stores the order,
-- the rows' places are all that keep it. 005 reads this and drops it.
CREATE TABLE IF NOT EXISTS task_order_before_003 AS
    SELECT id, row_number() OVER (PARTITION BY workflow_id ORDER BY ctid) - 1 AS n FROM tasks;

UPDATE tasks SET unmet_deps = (
    SELECT COUNT(*) FROM tasks t2
    WHERE t2.workflow_id = tasks.workflow_id
      AND t2.status != 'completed'
      AND strpos(',' || tasks.depends_on || ',', ',' || t2.name || ',') > 0)
WHERE depends_on != '';

-- The claim's index: only ready-shaped rows, in hand-out order.
CREATE INDEX IF NOT EXISTS idx_tasks_ready ON tasks(tenant_id, scheduled_at)
    WHERE status = 'pending' AND unmet_deps = 0;
-- The claim no longer reads these two, and every change of a task's status
-- had to rewrite both.
DROP INDEX IF EXISTS idx_tasks_status_scheduled;
DROP INDEX IF EXISTS idx_tasks_tenant_status;
-- The siblings a completion may unblock.
CREATE INDEX IF NOT EXISTS idx_tasks_dependents ON tasks(workflow_id) WHERE depends_on != '';
-- Running workflows by the time their timeout falls due.
CREATE INDEX IF NOT EXISTS idx_workflows_running_deadline ON workflows((created_at + timeout_sec))
    WHERE status = 'running';
