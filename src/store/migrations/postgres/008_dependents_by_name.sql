-- The siblings a completion unblocks, found by the completed task's name
-- instead of by testing the list of every task of its workflow that waits
-- for anything: that made each completion cost as much as all the lists of
-- its workflow, and a chain of n tasks n^2.
-- A list of one name holds it whole, so it is matched by equality, on a
-- digest of it since a name may be longer than an index entry may be. The
-- key is one expression, which no other index serves: the completion's plan
-- is made once, often while the table is small, and must not settle on the
-- index of all of a workflow's tasks instead.
CREATE INDEX IF NOT EXISTS idx_tasks_waiting_on_one ON tasks((workflow_id || ' ' || md5(depends_on)))
    WHERE depends_on != '' AND strpos(depends_on, ',') = 0;
-- Lists of several names are still tested, but only those of tasks that
-- still wait: a task leaves this index as its last sibling completes.
CREATE INDEX IF NOT EXISTS idx_tasks_waiting_on_many ON tasks(workflow_id)
    WHERE strpos(depends_on, ',') > 0 AND unmet_deps > 0;
DROP INDEX IF EXISTS idx_tasks_dependents;
