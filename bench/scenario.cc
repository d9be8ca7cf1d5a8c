/*
 * Holds the table that ties each scenario's name and description to the function that runs it, and
 * builds the row that stands in for a scenario that failed. Report::Render walks the same table
 * for its legend, so an entry added here is described in the results file too.
 */
#include "scenario.h"

namespace ravlin::bench {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference or pointers to its entries.
const std::vector<Scenario>& AllScenarios() {
  // Each entry gives name, description and function, in the order of Scenario's fields. Report
  // adds the full stop after a description, so none ends with one. Neighbouring string pieces are
  // joined as they stand, so a piece needs its own blank at the end. Numbers in the text are typed
  // by hand: the 2 producers of "dag" and the 32 connections of "create", for instance, must
  // follow kProducers and kConnections when those change. Row names are set apart from this table,
  // and "idle" emits rows called "idle-100" and "idle-1000".
  static const std::vector<Scenario> kAll = {
      {"bulk",
       "one-task workflows are created first; then the workers poll and complete them, and the "
       "clock runs from the workers' start until no workflow is \"running\" (the scheduler's "
       "settling included)",
       RunBulk},
      {"steady",
       "2 producers create one-task workflows as fast as they are answered while the workers "
       "drain, for a fixed window; completed workflows are counted just after it. Every 25th "
       "workflow created in the window's first three quarters is a latency sample, timed as dag "
       "times its workflows but by 1 watcher re-reading every 10 ms; one not seen \"completed\" by "
       "the window's end counts "
       "at its age then, and a percentile it could lie under is shown as a lower bound (>=)",
       RunSteady},
      {"dag",
       "workflows of 10 tasks (first, 8 depending on it, last depending on the 8) are created by "
       "2 producers while the workers drain; latency runs from the create reply until a watcher "
       "reads \"completed\", so it includes the wait in the queue whenever the producers outpace "
       "the workers",
       RunDag},
      {"pickup",
       "one worker waits in a long poll; a producer creates a one-task workflow, sleeps a random "
       "0-50 ms and repeats; a sample is the time from the create reply to the poll reply (0 when "
       "the poll reply came first)",
       RunPickup},
      {"idle",
       "waiting polls with nothing to hand out, each on its own connection, for a fixed window; "
       "they park without work, so the database sees only the once-a-second re-check "
       "(PostgreSQL's transaction rate is measured)",
       RunIdle},
      {"scheduler",
       "workflows are created, the server is stopped, every task is set \"completed\" and every "
       "workflow \"running\" in the database, and a new server is timed from its first answer "
       "until no workflow is \"running\"",
       RunScheduler},
      {"store",
       "the bulk workload without HTTP: the bench process itself runs the server's engine and "
       "makes its calls (a poll, then the completion) from as many threads as bulk has workers, "
       "then one scheduler pass settles every workflow; set beside bulk, it shows what the "
       "database and the engine cost per task and what the HTTP round trips add",
       RunStore},
      {"two-servers",
       "PostgreSQL only: the bulk workload with two server processes on one database, half of "
       "the workers polling each, the workflows created through the first; beside it, one "
       "server running the same workload on a database of its own just before, in the same "
       "scenario",
       RunTwoServers},
      {"wide",
       "one workflow of 10,002 tasks: \"root\", 10,000 tasks depending on it and a last one "
       "depending on those; the bench claims \"root\" and never reports it, so the rest stay "
       "blocked. Pickup of one-task workflows of the same tenant, measured as in pickup, is "
       "taken on the fresh server before that workflow exists and again beside it; the goal "
       "compares the two, each counted as at least 0.1 ms (the figures' resolution). A sample not "
       "handed out within 10 s of the last create counts at its "
       "age then, and a percentile it could lie under is shown as a lower bound (>=)",
       RunWide},
      {"create",
       "one-task workflows created as fast as they are answered from 32 connections at once, "
       "with nothing else running",
       RunCreate},
  };
  return kAll;
}

// CPU, memory, machine load and goal stay unset, so the report shows "-" for them.
Row FailedRow(const std::string& scenario, DbKind db, const std::string& why) {
  Row r;
  r.scenario = scenario;
  r.database = DbName(db);
  // Row has no failure flag: this prefix is the only thing that tells a failed row from a measured
  // one.
  r.figures = "FAILED: " + why;
  return r;
}

}  // namespace ravlin::bench
