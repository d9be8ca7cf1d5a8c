#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/listener.h"
#include "store/records.h"
#include "store/value.h"
#include "store/write_step.h"

namespace ravlin::store {

using base::Context;
using base::Error;
using base::Result;

// The SQL dialect of a store: "sqlite" or "postgres".
using Driver = std::string;

class Tx;             // store/tx.h
class Querier;        // store/querier.h
class Rows;           // store/querier.h
struct MigrationSet;  // store/migrations.h

// The one handle through which the process reaches its database. Thread-safe:
// every request thread and the scheduler share one Store. Each operation takes
// the caller's context; when it ends, a waiting call stops waiting and a running
// statement is interrupted, and the call fails with a kCancelled cause. After
// Close every call fails with a kClosed error.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when needed) and migrates the database named by `dsn`.
  static Result<std::unique_ptr<Store>> Open(std::string_view dsn);

  Error Close();
  // Checks that the database answers; fails with ctx.Err() as soon as ctx
  // ends, whether waiting for a connection, making one or waiting for the
  // answer.
  Error Ping(const Context& ctx = Context::Background());
  const Driver& driver() const;
  std::string rebind(std::string_view query) const;

  // A transaction on one pooled connection; rolled back by its destructor
  // unless committed, and when ctx ends before the commit.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);

  // Sets key.created_at, then inserts.
  Error CreateAPIKey(const Context& ctx, APIKey& key);
  // The tenant of the key with this hash; no match is an error ("lookup tenant: ...").
  Result<std::string> LookupTenantByKeyHash(const Context& ctx, std::string_view keyHash);

  // None (and no error) when the tenant has no workflow with this id.
  Result<std::optional<Workflow>> GetWorkflowByID(const Context& ctx, std::string_view id,
                                                  std::string_view tenantID);
  // Newest first; an empty status lists every status.
  Result<std::vector<Workflow>> ListWorkflows(const Context& ctx, std::string_view tenantID,
                                              std::string_view status, int64_t limit,
                                              int64_t offset);
  // Of all tenants, in the database's order.
  Result<std::vector<Workflow>> GetWorkflowsByStatus(const Context& ctx, std::string_view status);
  // Marks a "pending" or "running" workflow of the tenant "failed" with error
  // "cancelled"; else fails with exactly "workflow not found or not cancellable".
  Error CancelWorkflow(const Context& ctx, std::string_view id, std::string_view tenantID);

  Result<std::optional<Task>> GetTaskByID(const Context& ctx, std::string_view id,
                                          std::string_view tenantID);
  // The tasks of the tenant's workflow, in the order the workflow listed them;
  // empty when the tenant has no such workflow.
  Result<std::vector<Task>> ListTasksOfWorkflow(const Context& ctx, std::string_view workflowID,
                                                std::string_view tenantID);

  // A decision of the scheduler: the new status of a running workflow, and
  // its combined output when it completed.
  struct Settlement {
    std::string id;
    std::string status;
    std::optional<std::string> output;
  };
  // Applies the settlements in one transaction, each only while its workflow
  // is still "running"; reports for each whether it changed the row. On error
  // none of them takes effect.
  Result<std::vector<bool>> SettleRunningWorkflows(const Context& ctx,
                                                   const std::vector<Settlement>& batch);

  // The write path of the engine. Each operation runs inside a transaction
  // made by BeginWrite, so many requests share one commit; none of them
  // commits. On SQLite BeginWrite takes the one writable connection (reads go
  // to read-only connections beside it).
  Result<std::unique_ptr<Tx>> BeginWrite(const Context& ctx);
  // True when a batch of the write operations below goes out as one
  // pipeline of statements (RunSteps, PostgreSQL).
  bool pipelinedWrites() const;

  // A workflow and its tasks as the create endpoint made them; the store sets
  // tenant ids, times and each task's count of unmet dependencies.
  struct NewWorkflow {
    Workflow workflow;
    std::vector<Task> tasks;
  };
  // Inserts every workflow with its tasks. Fails whole on any error.
  Error CreateWorkflowsTx(const Context& ctx, Querier& tx, std::vector<NewWorkflow>& batch,
                          std::string_view tenantID, int64_t now);

  // Claims up to `limit` ready tasks of the tenant, earliest scheduled first
  // (the result is in that order), marks them "running", counts the attempt
  // and moves their still-pending workflows to "running". `leases` gives the
  // lease in seconds (0: none) of each place in that order; a place without
  // an entry has none. Each task comes back with the lease it got; among
  // tasks scheduled in the same second, which gets which lease is open. A
  // lease of s seconds runs out at the start of second now + 1 + s: `now` is
  // a whole second already begun, and a lease is never shorter than asked.
  Result<std::vector<Task>> ClaimReadyTasksTx(const Context& ctx, Querier& tx,
                                              std::string_view tenantID, int64_t limit, int64_t now,
                                              const std::vector<int64_t>& leases = {});

  struct Completion {
    std::string id;
    std::string tenantID;
    std::string output;
    // 0: any running attempt. Else only this attempt may complete (none
    // when below 0): while it runs, or after its lease ran out and before
    // the task was claimed again.
    int64_t attempt = 0;
  };
  // Completes each task that is still running under its tenant and lowers the
  // unmet count of the siblings that name it. For each item, the row as
  // written, or none when it was not a running task of that tenant (a second
  // completion of one task in the same batch gets none). `unblocked` receives
  // the tenants of tasks whose unmet count went down.
  Result<std::vector<std::optional<Task>>> CompleteTasksTx(const Context& ctx, Querier& tx,
                                                           const std::vector<Completion>& batch,
                                                           int64_t now,
                                                           std::vector<std::string>* unblocked);

  // The end of one attempt that did not complete: a failure (to "pending" for
  // a retry or to "failed") or a hand-back (to "pending" with the attempt
  // count lowered by one and the scheduled time kept). Each applies only
  // while the task is running under exactly `attempt`.
  struct AttemptEnd {
    std::string id;
    int64_t attempt = 0;
    std::string status;  // "pending" or "failed"
    std::string error;
    int64_t scheduledAt = 0;
    bool handBack = false;
    // A hand-back applies only while the task's claim count is still this,
    // that of the claim it undoes (Task::claims).
    int64_t claims = 0;
    // An expiry: applies only while the attempt's lease has run out at `now`,
    // and keeps the deadline as the mark that the attempt may still report.
    bool expire = false;
    // A failure report of an attempt whose lease ran out before it came, the
    // task still waiting for its next claim: only the error is recorded (the
    // expiry already set the retry), and the mark goes.
    bool late = false;
  };
  Result<std::vector<bool>> EndAttemptsTx(const Context& ctx, Querier& tx,
                                          const std::vector<AttemptEnd>& batch, int64_t now);

  // A worker's sign of life for a leased attempt: the lease runs on for
  // `leaseSec` seconds from now (0: the length it had), rounded up as in the
  // claim. Applies while the
  // attempt runs, or after its lease ran out and before the task was claimed
  // again, which makes it "running" again.
  struct Heartbeat {
    std::string id;
    std::string tenantID;
    int64_t attempt = 0;
    int64_t leaseSec = 0;
  };
  struct Beat {
    int64_t leaseExpiresAt = 0;
    std::string workflowStatus;
  };
  // For each item, the new deadline and the status of the task's workflow,
  // or none when the heartbeat did not apply.
  Result<std::vector<std::optional<Beat>>> HeartbeatsTx(const Context& ctx, Querier& tx,
                                                        const std::vector<Heartbeat>& batch,
                                                        int64_t now);
  // Running tasks whose lease ran out at `now`, earliest deadline first, with
  // their lease columns: one query on the expiry index.
  Result<std::vector<Task>> ExpiredLeases(const Context& ctx, int64_t now, int64_t limit);

  // PostgreSQL: the write operations above as steps of a batch that
  // RunSteps sends whole. Each fills what its pointers name once read; the
  // pointed-to values must outlive the run. CreateWorkflowsStep stamps the
  // batch as CreateWorkflowsTx does. CompleteTasksStep also tells the
  // listeners on `channel` (none when empty) of the tenants it unblocked.
  WriteStep CreateWorkflowsStep(std::vector<NewWorkflow>& batch, std::string_view tenantID,
                                int64_t now);
  WriteStep ClaimStep(std::string_view tenantID, int64_t limit, int64_t now,
                      const std::vector<int64_t>& leases, std::vector<Task>* claimed);
  WriteStep CompleteTasksStep(const std::vector<Completion>& batch, int64_t now,
                              std::string_view channel, std::vector<std::optional<Task>>* done,
                              std::vector<std::string>* unblocked);
  // One step per end (either driver).
  std::vector<WriteStep> EndAttemptsSteps(const std::vector<AttemptEnd>& batch, int64_t now,
                                          std::vector<bool>* changed);
  // One step, or one more for each repeat of a task in the batch.
  std::vector<WriteStep> HeartbeatsSteps(const std::vector<Heartbeat>& batch, int64_t now,
                                         std::vector<std::optional<Beat>>* beats);
  // Sends each of `payloads` to the listeners on `channel` at the commit.
  WriteStep NotifyStep(std::string_view channel, const std::vector<std::string>& payloads);

  struct StepsFailure {
    Error err;
    // The step whose statement failed, its error wrapped as the operation's;
    // none when the failure was the connection's or the commit's.
    std::optional<size_t> step;
    bool noConnection = false;  // no connection could be had: nothing was sent
    bool committed = false;     // the writes committed; a result could not be read
  };
  // PostgreSQL: runs the steps in order as one transaction, in one round
  // trip, then reads each. On a failure nothing of them is written, unless
  // the failure was in reading a result after the commit (a malformed row).
  std::optional<StepsFailure> RunSteps(const Context& ctx, std::vector<WriteStep>& steps);

  // Of `tenants`, those with a task ready at `now`: one query.
  Result<std::vector<std::string>> TenantsWithReadyTasks(const Context& ctx,
                                                         const std::vector<std::string>& tenants,
                                                         int64_t now);

  // What settlement reads: the running workflows among `ids`, or the running
  // workflows whose timeout has passed at `now` (an indexed query), and the
  // tasks of given workflows.
  Result<std::vector<Workflow>> GetRunningWorkflows(const Context& ctx,
                                                    const std::vector<std::string>& ids);
  Result<std::vector<Workflow>> GetRunningWorkflowsPastTimeout(const Context& ctx, int64_t now);
  Result<std::vector<Task>> GetTasksOfWorkflows(const Context& ctx,
                                                const std::vector<std::string>& ids);
  // How many tasks each of `ids` has, in all and by the statuses that settle
  // it, read from the tasks' statuses alone: each completion nudges its
  // workflow, and reading every task with its payload on each nudge made the
  // settlement of a workflow of n tasks cost n^2. A workflow without tasks
  // is absent.
  struct WorkflowProgress {
    int64_t tasks = 0;
    int64_t completed = 0;
    int64_t failed = 0;
  };
  Result<std::unordered_map<std::string, WorkflowProgress>> GetWorkflowProgress(
      const Context& ctx, const std::vector<std::string>& ids);

  // Every tenant's tasks counted by status, and when the longest-ready task
  // became ready (its creation or its scheduled time, whichever is later;
  // none when no task is ready at `now`): one query on
  // a read connection, for the server's gauges. It counts every row, so it
  // is meant to run seconds apart, not per request.
  struct TaskStats {
    std::vector<std::pair<std::string, int64_t>> byStatus;  // statuses that have tasks
    std::optional<int64_t> oldestReadySince;
  };
  Result<TaskStats> GetTaskStats(const Context& ctx, int64_t now);

  // A listener on `channel` over a connection of its own (see Listener), for
  // wake-ups sent by other servers. A null pointer, and no error, on SQLite,
  // where no other server shares the database.
  Result<std::unique_ptr<Listener>> Listen(std::string channel, Listener::OnNotify onNotify,
                                           Listener::OnConnected onConnected);

  // Brings the schema up to date with the migrations shipped for this store's
  // driver. Open has already run it; it carries no context and no deadline.
  Error Migrate();

  // Maintenance and test hooks; the server never calls them.
  //
  // Open without running Migrate.
  static Result<std::unique_ptr<Store>> OpenWithoutMigrating(std::string_view dsn);
  // Migrate with `set` in place of the shipped set. Its dir must be the
  // directory Migrate reads for this driver ("migrations/sqlite" or
  // "migrations/postgres"), else "read migrations dir: ..." fails.
  Error MigrateWith(const MigrationSet& set);
  // Runs raw SQL in this store's dialect (not rebound) on the pool and returns
  // the number of rows changed.
  Result<int64_t> ExecForTest(const Context& ctx, std::string_view sql, Args args = {});
  // Runs raw SQL and returns all its rows; each value as text, none for NULL.
  Result<std::vector<std::vector<std::optional<std::string>>>> QueryForTest(const Context& ctx,
                                                                            std::string_view sql,
                                                                            Args args = {});

 private:
  // Runs `prefix` + "IN <values>" + `suffix` on a read connection, the list
  // passed as one parameter.
  Result<Rows> queryByList(const Context& ctx, const std::string& prefix,
                           const std::vector<std::string>& values, std::string_view suffix = {});

  friend struct StoreOpener;  // store/open.cc
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravlin::store
