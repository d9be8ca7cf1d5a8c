-- A bare queue of ready rows for the floor runs: 400,000 rows, the ready ones
-- indexed by hand-out order, as the claim of a queue would read them.
DROP TABLE IF EXISTS jobs;
CREATE TABLE jobs (id bigserial PRIMARY KEY, status text NOT NULL DEFAULT 'pending', attempt int NOT NULL DEFAULT 0, scheduled_at bigint NOT NULL DEFAULT 0, output text);
CREATE INDEX jobs_ready ON jobs (scheduled_at) WHERE status = 'pending';
INSERT INTO jobs (scheduled_at) SELECT g FROM generate_series(1, 400000) g;
VACUUM ANALYZE jobs;
