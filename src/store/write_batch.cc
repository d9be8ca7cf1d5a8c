// The engine's set-based operations. Each runs inside a transaction that many
// requests share; on PostgreSQL a list of rows travels as arrays, so one
// statement serves the whole batch.
#include "store/write_batch.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "constants/notice.h"
#include "store/array_text.h"
#include "store/dsn.h"
#include "store/pg_conn.h"
#include "store/readiness.h"
#include "store/scan.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "store/tx.h"
#include "store/write_step.h"

namespace ravlin::store {

namespace {

constexpr std::string_view kTaskColumns =
    "id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, error, "
    "depends_on, scheduled_at, created_at, updated_at";

std::string taskColumns(std::string_view alias) {
  std::string out;
  std::string_view cols = kTaskColumns;
  for (size_t start = 0;;) {
    size_t comma = cols.find(',', start);
    std::string_view col =
        cols.substr(start, comma == std::string_view::npos ? comma : comma - start);
    while (!col.empty() && col.front() == ' ')
      col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += alias;
    out += '.';
    out += col;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// --- create ---

constexpr std::string_view kInsertWorkflow =
    "INSERT INTO workflows (id, name, tenant_id, status, input, timeout_sec, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// A task whose dependencies name no sibling is ready from its creation, and
// its ready_at says so; one that waits gets it from its last dependency.
constexpr std::string_view kInsertTask =
    "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, "
    "depends_on, scheduled_at, created_at, updated_at, unmet_deps, position, ready_at) VALUES (?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Workflows and their tasks in one statement: the foreign key is checked at
// its end, when both are in.
constexpr std::string_view kInsertPG =
    "WITH w AS (INSERT INTO workflows (id, name, tenant_id, status, input, timeout_sec, "
    "created_at, updated_at) SELECT v.id, v.name, $1, v.status, v.input, v.timeout_sec, $2, $2 "
    "FROM unnest($3::text[], $4::text[], $5::text[], $6::text[], $7::bigint[]) AS v(id, name, "
    "status, input, timeout_sec) RETURNING 1), t AS (INSERT INTO tasks (id, workflow_id, "
    "tenant_id, name, status, attempt, max_attempts, input, depends_on, scheduled_at, created_at, "
    "updated_at, unmet_deps, position, ready_at) SELECT v.id, v.workflow_id, $1, v.name, "
    "v.status, v.attempt, v.max_attempts, v.input, v.depends_on, v.scheduled_at, $2, $2, v.unmet, "
    "v.position, CASE WHEN v.depends_on <> '' AND v.unmet = 0 THEN $2 ELSE 0 END FROM "
    "unnest($8::text[], $9::text[], $10::text[], $11::text[], $12::bigint[], "
    "$13::bigint[], $14::text[], $15::text[], $16::bigint[], $17::bigint[], $18::bigint[]) AS "
    "v(id, workflow_id, name, status, attempt, max_attempts, input, depends_on, scheduled_at, "
    "unmet, position) RETURNING 1) SELECT (SELECT count(*) FROM w), (SELECT count(*) FROM t)";

// --- claim ---

constexpr std::string_view kReadyFilter =
    "status = 'pending' AND tenant_id = ? AND unmet_deps = 0 AND scheduled_at <= ? ORDER BY "
    "scheduled_at";

// SQLite's planner (3.40) may take another index of the tenant's tasks over
// the partial ready index even when most pending rows are blocked, and would
// then walk every blocked row of the tenant on each claim; the ready index
// holds only rows a claim may take.
const std::string kClaimSQLite =
    "UPDATE tasks SET status = 'running', attempt = attempt + 1, updated_at = ?, lease_sec = NULL, "
    "lease_expires_at = NULL, claims = claims + 1 WHERE id IN "
    "(SELECT id FROM tasks INDEXED BY idx_tasks_ready WHERE " +
    std::string(kReadyFilter) + " LIMIT ?) RETURNING " + std::string(kTaskColumns) +
    ", claims, ready_at";
constexpr std::string_view kLeaseSQLite =
    "UPDATE tasks SET lease_sec = ?, lease_expires_at = ? WHERE id = ?";
constexpr std::string_view kStartWorkflowSQLite =
    "UPDATE workflows SET status = 'running', updated_at = ? WHERE id = ? AND status = 'pending'";

// The time is added last in the deadline: PostgreSQL may fold a sum of
// parameters when it plans, even in a branch that never runs, and a test's
// far future would overflow.
//
// The pick is its own materialised step so that SKIP LOCKED and LIMIT apply
// to it exactly once; concurrent claimers (other servers too) take different
// rows and never wait for each other. Its rows are numbered in hand-out
// order, and the n-th gets the n-th lease of $5 (0 or none: no lease). The
// workflows to start are looked up by key only: their status is tested in a
// form no index serves. A burst of creates leaves the statistics saying few
// workflows are pending until the next analyse, and the planner would then
// read every pending workflow through the status index on each claim.
//
// Planned once per connection: planning it afresh took longer than running
// it. The claimed rows are reached by key alone, from the pick's ids, so the
// one plan never joins the pick against a read of the whole table, however
// many rows the plan expected the LIMIT to let through.
const std::string kClaimPG =
    std::string(kPlanOnce) +
    "WITH picked AS MATERIALIZED (SELECT id, row_number() OVER (ORDER BY scheduled_at) AS ord "
    "FROM (SELECT id, scheduled_at FROM tasks WHERE status = 'pending' AND tenant_id = $2 AND "
    "unmet_deps = 0 AND scheduled_at <= $3 ORDER BY scheduled_at LIMIT $4 FOR UPDATE SKIP LOCKED) "
    "AS p), leases AS (SELECT * FROM unnest($5::bigint[]) WITH ORDINALITY AS l(sec, ord)), "
    "claimed AS (UPDATE tasks t SET status = 'running', attempt = t.attempt + 1, updated_at = $1, "
    "claims = t.claims + 1, "
    "lease_sec = NULLIF(l.sec, 0), lease_expires_at = CASE WHEN l.sec > 0 THEN l.sec + 1 + "
    "$1::bigint END FROM picked LEFT JOIN leases l ON l.ord = picked.ord WHERE t.id = "
    "ANY(ARRAY(SELECT id FROM picked)) AND t.id = picked.id "
    "RETURNING " +
    taskColumns("t") +
    ", t.lease_sec, t.lease_expires_at, t.claims, t.ready_at), started AS (UPDATE workflows SET "
    "status = 'running', updated_at = $1 WHERE id = ANY(ARRAY(SELECT workflow_id FROM "
    "claimed)) AND (status = 'pending') IS TRUE) "
    "SELECT " +
    std::string(kTaskColumns) + ", lease_sec, lease_expires_at, claims, ready_at FROM claimed";

// --- complete ---

constexpr std::string_view kCompleteSQLite =
    "UPDATE tasks SET status = 'completed', output = ?, error = '', updated_at = ?, lease_sec = "
    "NULL, lease_expires_at = NULL WHERE id = ? AND tenant_id = ? AND status = 'running' RETURNING "
    "id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, error, "
    "depends_on, scheduled_at, created_at, updated_at";
// A completion naming its attempt: while that attempt runs, or once its
// lease ran out and before the next claim (the expiry kept the deadline).
constexpr std::string_view kCompleteAttemptSQLite =
    "UPDATE tasks SET status = 'completed', output = ?, error = '', updated_at = ?, lease_sec = "
    "NULL, lease_expires_at = NULL WHERE id = ? AND tenant_id = ? AND attempt = ? AND (status = "
    "'running' OR (status = 'pending' AND lease_expires_at IS NOT NULL)) RETURNING id, "
    "workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, error, "
    "depends_on, scheduled_at, created_at, updated_at";
// The dependents of a completed task, by its name: those whose list is that
// one name, by equality, and those of several names that still wait, by
// testing the list. A list without a comma names only the name it equals,
// so the two never both yield a task. Each part is served by an index of
// its own. A dependent whose last unmet sibling this was is ready from now
// on. Parameters: ?1 now, ?2 the workflow, ?3 the completed task's name.
constexpr std::string_view kUnblockSQLite =
    "UPDATE tasks SET unmet_deps = unmet_deps - 1, ready_at = CASE WHEN unmet_deps = 1 THEN ?1 "
    "ELSE ready_at END WHERE id IN (SELECT id FROM tasks WHERE workflow_id = ?2 AND depends_on = "
    "?3 AND depends_on != '' AND instr(depends_on, ',') = 0 UNION ALL SELECT id FROM tasks WHERE "
    "workflow_id = ?2 AND instr(depends_on, ',') > 0 AND unmet_deps > 0 AND instr(',' || "
    "depends_on || ',', ',' || ?3 || ',') > 0)";

// One statement: the completions (a completion naming its attempt as in
// kCompleteAttemptSQLite), then the unmet counts of the siblings that
// name a completed task, found as kUnblockSQLite finds them. Each lookup is
// a subquery of its own (OFFSET 0 keeps it one) so that the plan, made once
// and often while the table is still small, looks the dependents up by key:
// as a plain join the planner may scan the whole of an index, however large
// it grows, and test the keys row by row. Several completions of one batch
// may name the same dependent: their count is subtracted at once, since a
// statement changes each row only once. The tenants of the changed
// dependents come back on every row, and each of them is told to the
// listeners on channel $6 (none when it is empty) as the engine's
// notification payload would be, so that the notification needs no
// statement, and no round trip, of its own.
const std::string kCompletePG =
    std::string(kPlanOnce) +
    "WITH v AS (SELECT * FROM unnest($2::text[], $3::text[], $4::text[], $5::bigint[]) WITH "
    "ORDINALITY AS v(id, tenant_id, output, attempt, ord)), done AS (UPDATE tasks t SET status = "
    "'completed', output = v.output, error = '', updated_at = $1, lease_sec = NULL, "
    "lease_expires_at = NULL FROM v WHERE t.id = ANY($2::text[]) AND t.id = v.id AND t.tenant_id "
    "= v.tenant_id AND ((t.status = 'running' AND (v.attempt = 0 OR t.attempt = v.attempt)) OR "
    "(v.attempt > 0 AND t.attempt = v.attempt AND t.status = 'pending' AND t.lease_expires_at IS "
    "NOT NULL)) RETURNING v.ord, " +
    taskColumns("t") +
    "), unblocked AS (UPDATE tasks d SET unmet_deps = d.unmet_deps - x.n, ready_at = CASE WHEN "
    "d.unmet_deps = x.n THEN $1 ELSE d.ready_at END FROM (SELECT e.id, count(*) AS n FROM "
    "(SELECT d1.id FROM done CROSS JOIN LATERAL (SELECT o.id FROM tasks o WHERE o.workflow_id || "
    "' ' || md5(o.depends_on) = done.workflow_id || ' ' || md5(done.name) AND o.depends_on = "
    "done.name AND o.depends_on != '' AND strpos(o.depends_on, ',') = 0 OFFSET 0) AS d1 UNION ALL "
    "SELECT d2.id FROM done CROSS JOIN LATERAL (SELECT m.id FROM tasks m WHERE m.workflow_id = "
    "done.workflow_id AND strpos(m.depends_on, ',') > 0 AND m.unmet_deps > 0 AND strpos(',' || "
    "m.depends_on || ',', ',' || done.name || ',') > 0 OFFSET 0) AS d2) AS e GROUP BY e.id) "
    "AS x WHERE d.id = x.id RETURNING d.tenant_id), told AS (SELECT pg_notify($6, CASE WHEN "
    "octet_length(u.tenant_id) > " +
    std::to_string(constants::kMaxNoticeTenant) + " THEN '" + std::string(constants::kNoticeAll) +
    "' ELSE '" + std::string(constants::kNoticeTenantPrefix) +
    "' || u.tenant_id END) FROM (SELECT DISTINCT tenant_id FROM unblocked) AS u WHERE $6 <> '') "
    "SELECT done.ord, (SELECT "
    "coalesce(array_agg(DISTINCT tenant_id), '{}') FROM unblocked)::text, (SELECT count(*) FROM "
    "told), " +
    taskColumns("done") + " FROM done";

// --- end of an attempt ---

constexpr std::string_view kFailAttempt =
    "UPDATE tasks SET status = ?, output = '', error = ?, scheduled_at = ?, updated_at = ?, "
    "lease_sec = NULL, lease_expires_at = NULL WHERE id = ? AND status = 'running' AND attempt = ?";
// A hand-back of one claim: only while the row is as that claim left it. A
// hand-back tried again, after a failure whose commit took effect after all,
// may find the task claimed since under the same attempt, within the same
// second too; that claim counted one more, so its worker keeps the task.
constexpr std::string_view kHandBack =
    "UPDATE tasks SET status = 'pending', attempt = attempt - 1, updated_at = ?, lease_sec = NULL, "
    "lease_expires_at = NULL WHERE id = ? AND status = 'running' AND attempt = ? AND claims = ?";
// The deadline stays: it marks the attempt as one that may still report.
// The condition on it keeps a heartbeat that came first, and makes servers
// sharing a database expire a task only once.
constexpr std::string_view kExpire =
    "UPDATE tasks SET status = ?, output = '', error = ?, scheduled_at = ?, updated_at = ? WHERE "
    "id = ? AND status = 'running' AND attempt = ? AND lease_expires_at <= ?";
constexpr std::string_view kLateFail =
    "UPDATE tasks SET error = ?, updated_at = ?, lease_sec = NULL, lease_expires_at = NULL WHERE "
    "id = ? AND status = 'pending' AND attempt = ? AND lease_expires_at IS NOT NULL";

// The same in PostgreSQL's placeholders, made once: a step keeps its text
// by reference.
const std::string kFailAttemptPG = rebindFor("postgres", kFailAttempt);
const std::string kHandBackPG = rebindFor("postgres", kHandBack);
const std::string kExpirePG = rebindFor("postgres", kExpire);
const std::string kLateFailPG = rebindFor("postgres", kLateFail);

// --- heartbeats ---

// The lease runs on from now, for the length given or the one it had; a
// task set back by its expiry runs again under the same attempt.
constexpr std::string_view kHeartbeatSQLite =
    "UPDATE tasks SET status = 'running', error = CASE WHEN status = 'pending' THEN '' ELSE error "
    "END, lease_sec = CASE WHEN ? > 0 THEN ? ELSE lease_sec END, lease_expires_at = ? + 1 + CASE "
    "WHEN "
    "? > 0 THEN ? ELSE lease_sec END, updated_at = ? WHERE id = ? AND tenant_id = ? AND attempt = "
    "? AND lease_sec IS NOT NULL AND (status = 'running' OR (status = 'pending' AND "
    "lease_expires_at IS NOT NULL)) RETURNING lease_expires_at, workflow_id";
constexpr std::string_view kWorkflowStatusSQLite = "SELECT status FROM workflows WHERE id = ?";
const std::string kHeartbeatPG =
    std::string(kPlanOnce) +
    "WITH v AS (SELECT * FROM unnest($2::text[], $3::text[], $4::bigint[], $5::bigint[]) WITH "
    "ORDINALITY AS v(id, tenant_id, attempt, lease, ord)), beat AS (UPDATE tasks t SET status = "
    "'running', error = CASE WHEN t.status = 'pending' THEN '' ELSE t.error END, lease_sec = CASE "
    "WHEN v.lease > 0 THEN v.lease ELSE t.lease_sec END, lease_expires_at = CASE "
    "WHEN v.lease > 0 THEN v.lease ELSE t.lease_sec END + 1 + $1::bigint, updated_at = $1 FROM v "
    "WHERE t.id = ANY($2::text[]) "
    "AND t.id = v.id AND t.tenant_id = v.tenant_id AND t.attempt = v.attempt AND t.lease_sec IS "
    "NOT NULL AND (t.status = 'running' OR (t.status = 'pending' AND t.lease_expires_at IS NOT "
    "NULL)) RETURNING v.ord, t.lease_expires_at, t.workflow_id) SELECT beat.ord, "
    "beat.lease_expires_at, w.status FROM beat JOIN workflows w ON w.id = beat.workflow_id";

// --- expiry ---

// Named in INDEXED BY on SQLite, as for the claim: the pass runs every
// second and must never walk the running tasks. The order, ties broken by
// id, is the order in which a pass locks rows, so that servers sharing a
// database take their locks alike.
constexpr std::string_view kExpiredSQLite =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at, lease_sec, lease_expires_at FROM "
    "tasks INDEXED BY idx_tasks_lease_expiry WHERE status = 'running' AND lease_expires_at IS NOT "
    "NULL AND lease_expires_at <= ? ORDER BY lease_expires_at, id LIMIT ?";
constexpr std::string_view kExpiredPG =
    "SELECT id, workflow_id, tenant_id, name, status, attempt, max_attempts, input, output, "
    "error, depends_on, scheduled_at, created_at, updated_at, lease_sec, lease_expires_at FROM "
    "tasks WHERE status = 'running' AND lease_expires_at IS NOT NULL AND lease_expires_at <= $1 "
    "ORDER BY lease_expires_at, id LIMIT $2";

constexpr std::string_view kNotifyPG = "SELECT pg_notify($1, t) FROM unnest($2::text[]) AS t";

// --- reads ---

constexpr std::string_view kReadyTenantsPG =
    "SELECT t FROM unnest($1::text[]) AS t WHERE EXISTS (SELECT 1 FROM tasks WHERE tenant_id = t "
    "AND status = 'pending' AND unmet_deps = 0 AND scheduled_at <= $2)";
// The ready index by name, as in the claim.
constexpr std::string_view kReadyTenantsSQLite =
    "SELECT j.value FROM json_each(?) AS j WHERE EXISTS (SELECT 1 FROM tasks INDEXED BY "
    "idx_tasks_ready WHERE tenant_id = j.value AND status = 'pending' AND unmet_deps = 0 AND "
    "scheduled_at <= ?)";

constexpr std::string_view kWorkflowColumns =
    "id, name, tenant_id, status, input, output, error, timeout_sec, created_at, updated_at";

// The timeouts pass's query, run every second. The server never analyses a
// SQLite database, and without statistics SQLite's planner takes the status
// index over the deadline index: each pass then read every running workflow
// to find the few whose timeout has passed. The deadline index is named, as
// the claim and the expiry pass name theirs.
constexpr std::string_view kPastTimeoutWhere =
    " WHERE status = 'running' AND timeout_sec > 0 AND (created_at + timeout_sec) <= ?";
const std::string kPastTimeoutSQLite = "SELECT " + std::string(kWorkflowColumns) +
                                       " FROM workflows INDEXED BY idx_workflows_running_deadline" +
                                       std::string(kPastTimeoutWhere);
const std::string kPastTimeoutPG =
    rebindFor("postgres", "SELECT " + std::string(kWorkflowColumns) + " FROM workflows" +
                              std::string(kPastTimeoutWhere));

// "IN <the list passed as the statement's one parameter>", per dialect.
std::string inList(bool pg) {
  return pg ? "= ANY($1::text[])" : "IN (SELECT value FROM json_each(?))";
}

std::string pgTextArray(const std::vector<std::string>& values) {
  PGTextArray list;
  for (const std::string& v : values)
    list.Add(v);
  return list.Take();
}

// A list of texts as the one parameter of inList() or of a statement that
// reads it the same way.
std::string listParam(bool pg, const std::vector<std::string>& values) {
  return pg ? pgTextArray(values) : jsonTextArray(values);
}

}  // namespace

std::string_view completeStatementPG() {
  return kCompletePG;
}

std::string_view claimStatement(std::string_view driver) {
  return driver == "postgres" ? kClaimPG : kClaimSQLite;
}
std::string_view readyTenantsStatement(std::string_view driver) {
  return driver == "postgres" ? kReadyTenantsPG : kReadyTenantsSQLite;
}
std::string_view expiredLeasesStatement(std::string_view driver) {
  return driver == "postgres" ? kExpiredPG : kExpiredSQLite;
}
std::string_view pastTimeoutStatement(std::string_view driver) {
  return driver == "postgres" ? kPastTimeoutPG : kPastTimeoutSQLite;
}

// --- create ---

namespace {
void stamp(std::vector<Store::NewWorkflow>& batch, std::string_view tenantID, int64_t now) {
  for (Store::NewWorkflow& nw : batch) {
    nw.workflow.tenant_id = std::string(tenantID);
    nw.workflow.created_at = nw.workflow.updated_at = now;
    for (Task& t : nw.tasks) {
      t.tenant_id = std::string(tenantID);
      t.created_at = t.updated_at = now;
    }
  }
}
}  // namespace

WriteStep Store::CreateWorkflowsStep(std::vector<NewWorkflow>& batch, std::string_view tenantID,
                                     int64_t now) {
  stamp(batch, tenantID, now);
  PGTextArray wfIDs, wfNames, wfStatuses, wfInputs;
  std::vector<int64_t> wfTimeouts;
  PGTextArray ids, wfOf, names, statuses, inputs, deps;
  std::vector<int64_t> attempts, maxAttempts, scheduled, unmet, positions;
  for (const NewWorkflow& nw : batch) {
    wfIDs.Add(nw.workflow.id);
    wfNames.Add(nw.workflow.name);
    wfStatuses.Add(nw.workflow.status);
    wfInputs.Add(nw.workflow.input);
    wfTimeouts.push_back(nw.workflow.timeout_sec);
    std::vector<int64_t> counts = unmetDependencyCounts(nw.tasks);
    for (size_t i = 0; i < nw.tasks.size(); ++i) {
      const Task& t = nw.tasks[i];
      ids.Add(t.id);
      wfOf.Add(t.workflow_id);
      names.Add(t.name);
      statuses.Add(t.status);
      inputs.Add(t.input);
      deps.Add(t.depends_on);
      attempts.push_back(t.attempt);
      maxAttempts.push_back(t.max_attempts);
      scheduled.push_back(t.scheduled_at);
      unmet.push_back(counts[i]);
      positions.push_back(int64_t(i));
    }
  }
  WriteStep step;
  step.sql = kInsertPG;
  step.args = {std::string(tenantID),
               now,
               wfIDs.Take(),
               wfNames.Take(),
               wfStatuses.Take(),
               wfInputs.Take(),
               pgIntArray(wfTimeouts),
               ids.Take(),
               wfOf.Take(),
               names.Take(),
               statuses.Take(),
               pgIntArray(attempts),
               pgIntArray(maxAttempts),
               inputs.Take(),
               deps.Take(),
               pgIntArray(scheduled),
               pgIntArray(unmet),
               pgIntArray(positions)};
  // One statement writes both tables; the failure names the table it met.
  step.wrap = [](const Error& err) {
    const bool task = err.message().find("table \"tasks\"") != std::string::npos ||
                      err.message().find("\"tasks_") != std::string::npos;
    return Error::Wrap(task ? "create task" : "create workflow", err);
  };
  step.read = [](Rows* rows, int64_t) {
    while (rows->Next()) {
    }
    return rows->Err();
  };
  return step;
}

Error Store::CreateWorkflowsTx(const Context& ctx, Querier& tx, std::vector<NewWorkflow>& batch,
                               std::string_view tenantID, int64_t now) {
  if (impl_->driver == "postgres") {
    WriteStep step = CreateWorkflowsStep(batch, tenantID, now);
    return runStep(ctx, tx, step);
  }
  stamp(batch, tenantID, now);
  for (const NewWorkflow& nw : batch) {
    const Workflow& wf = nw.workflow;
    Result<int64_t> r =
        tx.ExecContext(ctx, kInsertWorkflow,
                       {wf.id, wf.name, tenantID, wf.status, wf.input, wf.timeout_sec, now, now});
    if (!r.ok()) return Error::Wrap("create workflow", r.error());
    std::vector<int64_t> counts = unmetDependencyCounts(nw.tasks);
    for (size_t i = 0; i < nw.tasks.size(); ++i) {
      const Task& t = nw.tasks[i];
      r = tx.ExecContext(
          ctx, kInsertTask,
          {t.id, t.workflow_id, tenantID, t.name, t.status, t.attempt, t.max_attempts, t.input,
           t.depends_on, t.scheduled_at, now, now, counts[i], int64_t(i),
           !t.depends_on.empty() && counts[i] == 0 ? now : int64_t(0)});
      if (!r.ok()) return Error::Wrap("create task", r.error());
    }
  }
  return Error();
}

// --- claim ---

namespace {
// RETURNING has no order of its own.
void inClaimOrder(std::vector<Task>& claimed) {
  std::stable_sort(claimed.begin(), claimed.end(),
                   [](const Task& a, const Task& b) { return a.scheduled_at < b.scheduled_at; });
}
}  // namespace

WriteStep Store::ClaimStep(std::string_view tenantID, int64_t limit, int64_t now,
                           const std::vector<int64_t>& leases, std::vector<Task>* claimed) {
  WriteStep step;
  step.sql = kClaimPG;
  step.args = {now, std::string(tenantID), now, limit, pgIntArray(leases)};
  step.wrap = [](const Error& err) { return Error::Wrap("claim pending task", err); };
  step.read = [claimed](Rows* rows, int64_t) -> Error {
    Result<std::vector<Task>> got = scanClaimedTasks(*rows, true);
    if (!got.ok()) return Error::Wrap("claim pending task", got.error());
    *claimed = std::move(got).value();
    inClaimOrder(*claimed);
    return Error();
  };
  return step;
}

Result<std::vector<Task>> Store::ClaimReadyTasksTx(const Context& ctx, Querier& tx,
                                                   std::string_view tenantID, int64_t limit,
                                                   int64_t now,
                                                   const std::vector<int64_t>& leases) {
  std::vector<Task> claimed;
  if (limit <= 0) return claimed;
  if (impl_->driver == "postgres") {
    WriteStep step = ClaimStep(tenantID, limit, now, leases, &claimed);
    if (Error err = runStep(ctx, tx, step)) return err;
    return claimed;
  }
  Result<Rows> rows = tx.QueryContext(ctx, kClaimSQLite, {now, tenantID, now, limit});
  Result<std::vector<Task>> got =
      rows.ok() ? scanClaimedTasks(rows.value(), false) : Result<std::vector<Task>>(rows.error());
  if (!got.ok()) return Error::Wrap("claim pending task", got.error());
  claimed = std::move(got).value();
  std::unordered_set<std::string_view> started;
  for (const Task& t : claimed) {
    if (!started.insert(t.workflow_id).second) continue;
    Result<int64_t> r = tx.ExecContext(ctx, kStartWorkflowSQLite, {now, t.workflow_id});
    if (!r.ok()) return Error::Wrap("claim task", r.error());
  }
  inClaimOrder(claimed);
  for (size_t i = 0; i < claimed.size() && i < leases.size(); ++i) {
    if (leases[i] <= 0) continue;
    Task& t = claimed[i];
    t.lease_sec = leases[i];
    t.lease_expires_at = now + 1 + leases[i];
    Result<int64_t> r = tx.ExecContext(ctx, kLeaseSQLite, {t.lease_sec, t.lease_expires_at, t.id});
    if (!r.ok()) return Error::Wrap("claim task", r.error());
  }
  return claimed;
}

// --- complete ---

WriteStep Store::CompleteTasksStep(const std::vector<Completion>& batch, int64_t now,
                                   std::string_view channel, std::vector<std::optional<Task>>* done,
                                   std::vector<std::string>* unblocked) {
  done->assign(batch.size(), std::nullopt);
  PGTextArray ids, tenants, outputs;
  std::vector<int64_t> attempts;
  for (const Completion& c : batch) {
    ids.Add(c.id);
    tenants.Add(c.tenantID);
    outputs.Add(c.output);
    attempts.push_back(c.attempt);
  }
  WriteStep step;
  step.sql = kCompletePG;
  step.args = {
      now, ids.Take(), tenants.Take(), outputs.Take(), pgIntArray(attempts), std::string(channel)};
  step.wrap = [](const Error& err) { return Error::Wrap("update task", err); };
  step.read = [done, unblocked](Rows* rows, int64_t) -> Error {
    std::string unblockedTenants;
    while (rows->Next()) {
      const RowValues& row = rows->row();
      Result<int64_t> ord = row.Int64(0);
      if (!ord.ok()) return Error::Wrap("update task", ord.error());
      Result<std::string> t1 = row.Text(1);
      if (!t1.ok()) return Error::Wrap("update task", t1.error());
      unblockedTenants = std::move(t1).value();
      RowValues rest(std::vector<Value>(row.values().begin() + 3, row.values().end()));
      Result<Task> t = scanTask(rest);
      if (!t.ok()) return Error::Wrap("update task", t.error());
      const size_t i = static_cast<size_t>(*ord - 1);
      if (i >= done->size()) return Error("update task: ordinal out of range");
      (*done)[i] = std::move(t).value();
    }
    if (Error err = rows->Err()) return Error::Wrap("update task", err);
    if (!unblockedTenants.empty()) {
      if (Error err = parsePGTextArray(unblockedTenants, unblocked)) {
        return Error::Wrap("update task", err);
      }
    }
    return Error();
  };
  return step;
}

Result<std::vector<std::optional<Task>>> Store::CompleteTasksTx(
    const Context& ctx, Querier& tx, const std::vector<Completion>& batch, int64_t now,
    std::vector<std::string>* unblocked) {
  std::vector<std::optional<Task>> done(batch.size());
  if (batch.empty()) return done;
  if (impl_->driver == "postgres") {
    WriteStep step = CompleteTasksStep(batch, now, "", &done, unblocked);
    if (Error err = runStep(ctx, tx, step)) return err;
    return done;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const Completion& c = batch[i];
    Result<Task> t =
        c.attempt != 0
            ? scanTask(tx.QueryRowContext(ctx, kCompleteAttemptSQLite,
                                          {c.output, now, c.id, c.tenantID, c.attempt}))
            : scanTask(tx.QueryRowContext(ctx, kCompleteSQLite, {c.output, now, c.id, c.tenantID}));
    if (!t.ok()) {
      if (t.error().Is(base::ErrorKind::kNoRows)) continue;
      return Error::Wrap("update task", t.error());
    }
    Result<int64_t> r = tx.ExecContext(ctx, kUnblockSQLite, {now, t->workflow_id, t->name});
    if (!r.ok()) return Error::Wrap("update dependents", r.error());
    if (r.value() > 0) unblocked->push_back(t->tenant_id);
    done[i] = std::move(t).value();
  }
  return done;
}

// --- end of an attempt ---

std::vector<WriteStep> Store::EndAttemptsSteps(const std::vector<AttemptEnd>& batch, int64_t now,
                                               std::vector<bool>* changed) {
  changed->assign(batch.size(), false);
  std::vector<WriteStep> steps;
  steps.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const AttemptEnd& e = batch[i];
    WriteStep& step = steps.emplace_back();
    step.rows = false;
    if (e.handBack) {
      step.sql = impl_->driver == "postgres" ? kHandBackPG : kHandBack;
      step.args = {now, e.id, e.attempt, e.claims};
    } else if (e.late) {
      step.sql = impl_->driver == "postgres" ? kLateFailPG : kLateFail;
      step.args = {e.error, now, e.id, e.attempt};
    } else if (e.expire) {
      step.sql = impl_->driver == "postgres" ? kExpirePG : kExpire;
      step.args = {e.status, e.error, e.scheduledAt, now, e.id, e.attempt, now};
    } else {
      step.sql = impl_->driver == "postgres" ? kFailAttemptPG : kFailAttempt;
      step.args = {e.status, e.error, e.scheduledAt, now, e.id, e.attempt};
    }
    step.wrap = [](const Error& err) { return Error::Wrap("update task", err); };
    step.read = [changed, i](Rows*, int64_t n) {
      (*changed)[i] = n == 1;
      return Error();
    };
  }
  return steps;
}

Result<std::vector<bool>> Store::EndAttemptsTx(const Context& ctx, Querier& tx,
                                               const std::vector<AttemptEnd>& batch, int64_t now) {
  std::vector<bool> changed;
  for (WriteStep& step : EndAttemptsSteps(batch, now, &changed)) {
    if (Error err = runStep(ctx, tx, step)) return err;
  }
  return changed;
}

// --- heartbeats ---

namespace {
// The heartbeats of `batch` at `members` as one statement, each one's result
// left at its place in `beats`.
WriteStep heartbeatStep(const std::vector<Store::Heartbeat>& batch, std::vector<size_t> members,
                        int64_t now, std::vector<std::optional<Store::Beat>>* beats) {
  PGTextArray ids, tenants;
  std::vector<int64_t> attempts, leases;
  for (size_t i : members) {
    const Store::Heartbeat& h = batch[i];
    ids.Add(h.id);
    tenants.Add(h.tenantID);
    attempts.push_back(h.attempt);
    leases.push_back(h.leaseSec);
  }
  WriteStep step;
  step.sql = kHeartbeatPG;
  step.args = {now, ids.Take(), tenants.Take(), pgIntArray(attempts), pgIntArray(leases)};
  step.wrap = [](const Error& err) { return Error::Wrap("extend lease", err); };
  step.read = [beats, members = std::move(members)](Rows* rows, int64_t) -> Error {
    while (rows->Next()) {
      const RowValues& row = rows->row();
      Result<int64_t> ord = row.Int64(0);
      Result<int64_t> until = row.Int64(1);
      Result<std::string> status = row.Text(2);
      if (!ord.ok()) return Error::Wrap("extend lease", ord.error());
      if (!until.ok()) return Error::Wrap("extend lease", until.error());
      if (!status.ok()) return Error::Wrap("extend lease", status.error());
      const size_t k = static_cast<size_t>(*ord - 1);
      if (k >= members.size()) return Error("extend lease: ordinal out of range");
      (*beats)[members[k]] = Store::Beat{*until, std::move(status).value()};
    }
    if (Error err = rows->Err()) return Error::Wrap("extend lease", err);
    return Error();
  };
  return step;
}
}  // namespace

std::vector<WriteStep> Store::HeartbeatsSteps(const std::vector<Heartbeat>& batch, int64_t now,
                                              std::vector<std::optional<Beat>>* beats) {
  beats->assign(batch.size(), std::nullopt);
  // One statement updates a row once and answers once for it, so a task
  // beaten twice in one batch (a worker retrying a slow heartbeat) would
  // leave its second heartbeat unanswered, refused as if the task had gone.
  // Each repeat goes in a statement after the last, as each would alone.
  std::vector<std::vector<size_t>> rounds;
  std::unordered_map<std::string_view, size_t> seen;
  for (size_t i = 0; i < batch.size(); ++i) {
    const size_t round = seen[batch[i].id]++;
    if (round == rounds.size()) rounds.emplace_back();
    rounds[round].push_back(i);
  }
  std::vector<WriteStep> steps;
  steps.reserve(rounds.size());
  for (std::vector<size_t>& members : rounds)
    steps.push_back(heartbeatStep(batch, std::move(members), now, beats));
  return steps;
}

Result<std::vector<std::optional<Store::Beat>>> Store::HeartbeatsTx(
    const Context& ctx, Querier& tx, const std::vector<Heartbeat>& batch, int64_t now) {
  std::vector<std::optional<Beat>> beats(batch.size());
  if (batch.empty()) return beats;
  if (impl_->driver == "postgres") {
    for (WriteStep& step : HeartbeatsSteps(batch, now, &beats)) {
      if (Error err = runStep(ctx, tx, step)) return err;
    }
    return beats;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const Heartbeat& h = batch[i];
    Row row = tx.QueryRowContext(
        ctx, kHeartbeatSQLite,
        {h.leaseSec, h.leaseSec, now, h.leaseSec, h.leaseSec, now, h.id, h.tenantID, h.attempt});
    if (row.err()) {
      if (row.err().Is(base::ErrorKind::kNoRows)) continue;
      return Error::Wrap("extend lease", row.err());
    }
    Result<int64_t> until = row.values().Int64(0);
    Result<std::string> wf = row.values().Text(1);
    if (!until.ok()) return Error::Wrap("extend lease", until.error());
    if (!wf.ok()) return Error::Wrap("extend lease", wf.error());
    Row status = tx.QueryRowContext(ctx, kWorkflowStatusSQLite, {*wf});
    if (status.err()) return Error::Wrap("extend lease", status.err());
    Result<std::string> st = status.values().Text(0);
    if (!st.ok()) return Error::Wrap("extend lease", st.error());
    beats[i] = Beat{*until, std::move(st).value()};
  }
  return beats;
}

WriteStep Store::NotifyStep(std::string_view channel, const std::vector<std::string>& payloads) {
  WriteStep step;
  step.sql = kNotifyPG;
  step.args = {std::string(channel), pgTextArray(payloads)};
  step.wrap = [](const Error& err) { return Error::Wrap("notify", err); };
  step.read = [](Rows* rows, int64_t) -> Error {
    while (rows->Next()) {
    }
    if (Error err = rows->Err()) return Error::Wrap("notify", err);
    return Error();
  };
  return step;
}

std::optional<Store::StepsFailure> Store::RunSteps(const Context& ctx,
                                                   std::vector<WriteStep>& steps) {
  if (steps.empty()) return std::nullopt;
  if (impl_->driver != "postgres") {
    return StepsFailure{Error("statements sent together need PostgreSQL"), std::nullopt};
  }
  Result<Lease> lease = impl_->pool->Acquire(ctx);
  if (!lease.ok()) return StepsFailure{lease.error(), std::nullopt, true};
  auto* conn = dynamic_cast<PGConn*>(&lease->conn());
  if (conn == nullptr) return StepsFailure{Error("not a PostgreSQL connection"), std::nullopt};
  std::vector<std::vector<Arg>> args;
  std::vector<PGConn::Statement> stmts;
  args.reserve(steps.size());
  stmts.reserve(steps.size());
  for (const WriteStep& step : steps) {
    args.push_back(step.bound());
    stmts.push_back(PGConn::Statement{step.sql, args.back()});
  }
  int failed = -1;
  Result<std::vector<PGConn::Outcome>> out = conn->RunAtomically(ctx, stmts, &failed);
  if (!out.ok()) {
    if (failed < 0) return StepsFailure{out.error(), std::nullopt};
    const WriteStep& step = steps[static_cast<size_t>(failed)];
    return StepsFailure{step.wrap ? step.wrap(out.error()) : out.error(),
                        static_cast<size_t>(failed)};
  }
  // Everything has committed: a result that cannot be read is reported,
  // but nothing can be taken back any more.
  for (size_t i = 0; i < steps.size(); ++i) {
    PGConn::Outcome& o = (*out)[i];
    Rows rows(std::nullopt, std::move(o.rows));
    if (Error err = steps[i].read(steps[i].rows ? &rows : nullptr, o.changed)) {
      return StepsFailure{err, i, false, true};
    }
  }
  return std::nullopt;
}

// --- reads ---

Result<std::vector<std::string>> Store::TenantsWithReadyTasks(
    const Context& ctx, const std::vector<std::string>& tenants, int64_t now) {
  std::vector<std::string> ready;
  if (tenants.empty()) return ready;
  const bool pg = impl_->driver == "postgres";
  const std::string list = listParam(pg, tenants);
  Result<Rows> rows =
      impl_->readDb.QueryContext(ctx, pg ? kReadyTenantsPG : kReadyTenantsSQLite, {list, now});
  if (!rows.ok()) return Error::Wrap("find ready tenants", rows.error());
  while (rows->Next()) {
    Result<std::string> t = rows->row().Text(0);
    if (!t.ok()) return Error::Wrap("find ready tenants", t.error());
    ready.push_back(std::move(t).value());
  }
  if (Error err = rows->Err()) return Error::Wrap("find ready tenants", err);
  return ready;
}

Result<std::vector<Task>> Store::ExpiredLeases(const Context& ctx, int64_t now, int64_t limit) {
  Result<Rows> rows =
      impl_->readDb.QueryContext(ctx, expiredLeasesStatement(impl_->driver), {now, limit});
  if (!rows.ok()) return Error::Wrap("find expired leases", rows.error());
  Result<std::vector<Task>> found = scanLeasedTasks(rows.value());
  if (!found.ok()) return Error::Wrap("find expired leases", found.error());
  return found;
}

Result<Rows> Store::queryByList(const Context& ctx, const std::string& prefix,
                                const std::vector<std::string>& values, std::string_view suffix) {
  const bool pg = impl_->driver == "postgres";
  const std::string list = listParam(pg, values);
  return impl_->readDb.QueryContext(ctx, prefix + inList(pg) + std::string(suffix), {list});
}

Result<std::vector<Workflow>> Store::GetRunningWorkflows(const Context& ctx,
                                                         const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Workflow>();
  // The status is tested here rather than in SQL: with it there, a planner
  // may walk every running workflow by the status index instead of looking
  // the few ids up by key.
  Result<Rows> rows = queryByList(
      ctx, "SELECT " + std::string(kWorkflowColumns) + " FROM workflows WHERE id ", ids);
  if (!rows.ok()) return Error::Wrap("get workflows by status", rows.error());
  Result<std::vector<Workflow>> found = scanWorkflows(rows.value());
  if (!found.ok()) return found;
  std::vector<Workflow> running;
  for (Workflow& wf : *found) {
    if (wf.status == "running") running.push_back(std::move(wf));
  }
  return running;
}

Result<std::vector<Workflow>> Store::GetRunningWorkflowsPastTimeout(const Context& ctx,
                                                                    int64_t now) {
  Result<Rows> rows = impl_->readDb.QueryContext(ctx, pastTimeoutStatement(impl_->driver), {now});
  if (!rows.ok()) return Error::Wrap("get workflows by status", rows.error());
  return scanWorkflows(rows.value());
}

Result<std::vector<Task>> Store::GetTasksOfWorkflows(const Context& ctx,
                                                     const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Task>();
  // In each workflow's list order, which decides between tasks of one name;
  // without the order PostgreSQL returns rows as they were last updated.
  Result<Rows> rows =
      queryByList(ctx, "SELECT " + std::string(kTaskColumns) + " FROM tasks WHERE workflow_id ",
                  ids, " ORDER BY position");
  if (!rows.ok()) return Error::Wrap("get tasks by workflow", rows.error());
  return scanTasks(rows.value());
}

}  // namespace ravlin::store
