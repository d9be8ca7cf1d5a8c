-- Ten tasks per claim and one completion statement for the ten.
WITH c AS (UPDATE jobs SET status = 'running', attempt = attempt + 1 WHERE id IN (SELECT id FROM jobs WHERE status = 'pending' ORDER BY scheduled_at LIMIT 10 FOR UPDATE SKIP LOCKED) RETURNING id) SELECT array_agg(id)::text AS ids FROM c \gset
UPDATE jobs SET status = 'completed', output = '{}' WHERE id = ANY(:ids::bigint[]);
