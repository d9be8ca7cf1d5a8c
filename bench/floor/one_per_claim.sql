-- One task per claim, each statement its own durable commit: the least a
-- poll that takes one task and a completion of it can cost.
UPDATE jobs SET status = 'running', attempt = attempt + 1 WHERE id = (SELECT id FROM jobs WHERE status = 'pending' ORDER BY scheduled_at LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id \gset
UPDATE jobs SET status = 'completed', output = '{}' WHERE id = :id;
