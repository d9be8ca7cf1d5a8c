/*
 * Runs sets of numbered SQL files against a test database and checks which are applied, what
 * schema_version records and how existing rows come through an upgrade. A test either lets
 * Store::Open apply the shipped files or opens the store unmigrated and feeds MigrateWith a set of
 * its own, often cut short to imitate an older database. The helpers read the result back with
 * plain SQL through the fixture's store, so one of the open helpers has to run before them.
 * Expectations that differ between PostgreSQL and SQLite branch on pg().
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "store/clock.h"
#include "store/migrations.h"
#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

// Leaves the opening of the store to each test, since the state of the database before the first
// migration is what these tests vary.
class MigrateTest : public StoreTest {
 protected:
  void SetUp() override {
    // Cleared ahead of the base SetUp, so that the setting is in place when that runs and no test
    // starts on a database that is already migrated.
    autoOpen_ = false;
    StoreTest::SetUp();
  }

  void openUnmigrated() {
    auto opened = Store::OpenWithoutMigrating(db_->dsn());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }
  void open() {
    // The old store goes before the new one is opened, so a test can call this after
    // openUnmigrated() or a second time and get a real reopening.
    store_.reset();
    auto opened = Store::Open(db_->dsn());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }

  std::string dir() const { return pg() ? "migrations/postgres" : "migrations/sqlite"; }
  const MigrationSet& shipped() const { return pg() ? postgresMigrations() : sqliteMigrations(); }
  // Labels the entries with the directory that belongs to the current database; a set with another
  // directory name is refused with "read migrations dir: ".
  MigrationSet set(std::vector<MigrationEntry> entries) const {
    return {dir(), std::move(entries)};
  }

  // A database as the shipped files before `first` left it: what an upgrade
  // in place starts from.
  void openBefore(const std::string& first, size_t files) {
    openUnmigrated();
    std::vector<MigrationEntry> before;
    for (const MigrationEntry& e : shipped().entries) {
      // Plain string comparison against a prefix: with "003_", the names starting 001_ and 002_
      // sort below it, while any name that continues "003_" is longer and sorts above it, so it is
      // left out.
      if (e.name < first) before.push_back(e);
    }
    // The caller states how many files it expects, so a shipped file added or renamed below the
    // cut fails here instead of silently changing the starting point.
    ASSERT_EQ(before.size(), files);
    // An Error is true when it holds a failure, so ASSERT_FALSE demands success here and in the
    // tests below.
    ASSERT_FALSE(store_->MigrateWith(set(before)));
    ASSERT_EQ(versions().size(), files);
  }
  std::vector<std::string> versions() {
    std::vector<std::string> out;
    // The column sorts as a number, so version 2 comes before 10 although the values are returned
    // as text.
    for (const auto& row : query("SELECT version FROM schema_version ORDER BY version")) {
      out.push_back(row.front().value_or("<null>"));
    }
    return out;
  }
  bool tableExists(const std::string& name) {
    std::string sql = pg() ? "SELECT count(*) FROM information_schema.tables WHERE table_name = ?"
                           : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
    return queryOne(sql, {std::string_view(name)}) == "1";
  }
  // Gives the columns in table order. A column added by ALTER TABLE goes last, so back() tells how
  // far the migrations have come; a table that does not exist gives an empty list.
  std::vector<std::string> columns(const std::string& table) {
    std::string sql = pg() ? "SELECT column_name FROM information_schema.columns WHERE table_name "
                             "= ? ORDER BY ordinal_position"
                           : "SELECT name FROM pragma_table_info(?) ORDER BY cid";
    std::vector<std::string> out;
    for (const auto& row : query(sql, {std::string_view(table)}))
      out.push_back(*row.front());
    return out;
  }
};

// An empty database takes all nine shipped files, despite the "both" in the name. A new migration
// has to be added to the version lists in this file, and to the column and index lists here if it
// changes them.
TEST_P(MigrateTest, FreshDatabaseGetsBothFiles) {
  // The clock is read on both sides of the opening, so each applied_at must fall between the two
  // readings; the bounds are inclusive because all of it may happen within one tick.
  int64_t before = store::nowUnix();
  open();
  int64_t after = store::nowUnix();
  EXPECT_EQ(versions(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  for (const auto& row : query("SELECT applied_at FROM schema_version")) {
    int64_t at = std::stoll(*row.front());
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
  }
  EXPECT_EQ(columns("workflows"),
            (std::vector<std::string>{"id", "name", "tenant_id", "status", "input", "output",
                                      "error", "timeout_sec", "created_at", "updated_at"}));
  EXPECT_EQ(columns("tasks"),
            (std::vector<std::string>{
                "id",           "workflow_id",      "tenant_id",  "name",       "status",
                "attempt",      "max_attempts",     "input",      "output",     "error",
                "scheduled_at", "created_at",       "updated_at", "depends_on", "unmet_deps",
                "lease_sec",    "lease_expires_at", "position",   "claims",     "ready_at"}));
  EXPECT_EQ(columns("api_keys"),
            (std::vector<std::string>{"id", "key_hash", "tenant_id", "name", "created_at"}));

  // The pattern keeps to indexes named by the migrations and leaves out those the database makes
  // itself for primary keys and unique columns, whose names differ between the two databases.
  std::string indexSQL = pg() ? "SELECT indexname FROM pg_indexes WHERE indexname LIKE 'idx_%' "
                                "ORDER BY indexname"
                              : "SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                "LIKE 'idx_%' ORDER BY name";
  std::vector<std::string> indexes;
  for (const auto& row : query(indexSQL))
    indexes.push_back(*row.front());
  EXPECT_EQ(indexes,
            (std::vector<std::string>{
                "idx_api_keys_hash", "idx_api_keys_tenant", "idx_tasks_lease_expiry",
                "idx_tasks_ready", "idx_tasks_waiting_on_many", "idx_tasks_waiting_on_one",
                "idx_tasks_workflow_id", "idx_workflows_running_deadline", "idx_workflows_status",
                "idx_workflows_tenant", "idx_workflows_tenant_status"}));
  if (pg()) {
    // Times are 64-bit on PostgreSQL too.
    EXPECT_EQ(queryOne("SELECT data_type FROM information_schema.columns WHERE table_name = "
                       "'tasks' AND column_name = 'scheduled_at'"),
              "bigint");
    EXPECT_EQ(queryOne("SELECT data_type FROM information_schema.columns WHERE table_name = "
                       "'workflows' AND column_name = 'timeout_sec'"),
              "bigint");
  }
  // The defaults and the foreign key are in force.
  exec(
      "INSERT INTO workflows (id, name, status, created_at, updated_at) VALUES ('w', 'n', 'p', 1, "
      "1)");
  exec(
      "INSERT INTO tasks (id, workflow_id, name, status, created_at, updated_at) VALUES ('t', "
      "'w', 'n', 'p', 1, 1)");
  // The insert above gave no timeout, so 300 can only come from the column default.
  EXPECT_EQ(queryOne("SELECT timeout_sec FROM workflows"), "300");
  // Attempt 0, max_attempts 3 and two empty strings give "0/3//". Joining with || yields NULL if
  // any part is NULL, so this also shows that the omitted text columns default to empty strings
  // and not to NULL.
  EXPECT_EQ(queryOne("SELECT attempt || '/' || max_attempts || '/' || depends_on || '/' || "
                     "tenant_id FROM tasks"),
            "0/3//");
  // No workflow 'nope' exists, so the foreign key must reject the row. SQLite normally enforces
  // foreign keys only on connections that switch them on, so this covers the store's connection
  // setup as well as the schema.
  auto orphan = store_->ExecForTest(ctx_,
                                    "INSERT INTO tasks (id, workflow_id, name, status, "
                                    "created_at, updated_at) VALUES ('t2', 'nope', 'n', "
                                    "'p', 1, 1)");
  EXPECT_FALSE(orphan.ok());
  EXPECT_TRUE(orphan.error().Is(base::ErrorKind::kConstraint)) << orphan.error().message();
}

TEST_P(MigrateTest, ReopenAppliesNothing) {
  open();
  // Row count and earliest stamp in one string, such as "9:1700000000": a file recorded again
  // would change the count, and a rewritten earliest stamp the second part.
  std::string stamps = queryOne("SELECT count(*) || ':' || MIN(applied_at) FROM schema_version");
  open();
  EXPECT_EQ(queryOne("SELECT count(*) || ':' || MIN(applied_at) FROM schema_version"), stamps);
  EXPECT_FALSE(store_->Migrate());
  EXPECT_EQ(versions(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST_P(MigrateTest, DatabaseAtVersionOneGetsOnlyTheSecondFile) {
  openUnmigrated();
  const MigrationEntry& first = shipped().entries.front();
  ASSERT_EQ(first.name, "001_initial.sql");
  ASSERT_FALSE(store_->MigrateWith(set({first})));
  EXPECT_EQ(versions(), (std::vector<std::string>{"1"}));
  // With 001 alone, tasks still ends at updated_at; the same check after open() finds ready_at,
  // which shows that the later files really ran.
  EXPECT_EQ(columns("tasks").back(), "updated_at");
  // Only the later files run now; had 001 run again, making its tables would fail.
  open();
  EXPECT_EQ(versions(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(columns("tasks").back(), "ready_at");
}

TEST_P(MigrateTest, NameOrderNotNumberOrderAndVersionReadOnce) {
  openUnmigrated();
  // 10_a.sql sorts first and makes the table that 2_b.sql writes to.
  MigrationSet s = set({{"2_b.sql", false, "INSERT INTO mig_a (x) VALUES (2);"},
                        {"10_a.sql", false, "CREATE TABLE mig_a (x INTEGER);"}});
  // '1' sorts before '2', so 10_a.sql runs first and records version 10. 2_b.sql still runs after
  // it, because files are compared with the version read before the first one, here 0, and not
  // with the 10 just recorded.
  Error err = store_->MigrateWith(s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(versions(), (std::vector<std::string>{"2", "10"}));
  EXPECT_EQ(queryOne("SELECT count(*) FROM mig_a"), "1");
  // On the second run the version read at the start is 10. Neither 10 nor 2 is above it, so
  // nothing runs and the table keeps its single row.
  err = store_->MigrateWith(s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(queryOne("SELECT count(*) FROM mig_a"), "1");
  EXPECT_EQ(versions(), (std::vector<std::string>{"2", "10"}));
}

TEST_P(MigrateTest, DuplicateNumberFailsAtItsRecordAndLeavesNoTrace) {
  open();
  // Both files carry 10, which is above the 9 read at the start, so both are attempted. The second
  // one's table is created, but recording version 10 again breaks the uniqueness of the version.
  Error err = store_->MigrateWith(set({{"010_a.sql", false, "CREATE TABLE dup_a (x INTEGER);"},
                                       {"010_b.sql", false, "CREATE TABLE dup_b (x INTEGER);"}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("record migration 010_b.sql: ")) << err.message();
  EXPECT_TRUE(err.Is(base::ErrorKind::kConstraint)) << err.message();
  // Each file commits on its own, so the first file's table and record outlive the failure of the
  // second.
  EXPECT_TRUE(tableExists("dup_a"));
  EXPECT_FALSE(tableExists("dup_b"));  // its statements went with its failed record
  EXPECT_EQ(versions(),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST_P(MigrateTest, IgnoredEntries) {
  // Starting unmigrated makes the current version 0, which is why 000_x.sql is not above it.
  openUnmigrated();
  // Any entry that was wrongly picked up would fail on this text and turn the whole call into an
  // error.
  const std::string bad = "THIS IS NOT SQL;";
  Error err = store_->MigrateWith(set({
      {"000_x.sql", false, bad},        // never above the current version
      {"-1_neg.sql", false, bad},       // nor a negative number
      {"notes.sql", false, bad},        // no number
      {"README.md", false, bad},        // not .sql
      {"001_initial.SQL", false, bad},  // case matters
      {"004_dir.sql", true, ""},        // a directory
      {"99999999999999999999_big.sql", false, bad},
      {"005_ok.sql", false, "CREATE TABLE ok_t (x INTEGER);"},
  }));
  ASSERT_FALSE(err) << err.message();
  // Only 5 may be recorded. The directory entry has empty SQL that might run without an error, so
  // a wrongly taken 004 would show up here. The number with twenty nines is too large for a 64-bit
  // integer, and its file is passed over without failing the run.
  EXPECT_EQ(versions(), (std::vector<std::string>{"5"}));
  EXPECT_TRUE(tableExists("ok_t"));
}

TEST_P(MigrateTest, FailingFileIsNotRecordedAndEarlierFilesStay) {
  open();
  // The middle file has a valid first statement and a broken second one, so the test can tell a
  // rolled back file from one that never started.
  Error err = store_->MigrateWith(set({
      {"010_ok.sql", false, "CREATE TABLE ok_t (x INTEGER);"},
      {"011_bad.sql", false, "CREATE TABLE bad_t (x INTEGER);\nNOT SQL AT ALL;"},
      {"012_later.sql", false, "CREATE TABLE later_t (x INTEGER);"},
  }));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("apply migration 011_bad.sql: ")) << err.message();
  // The database's own error stays reachable as the cause beneath the added prefix.
  EXPECT_FALSE(err.cause().ok());
  EXPECT_TRUE(tableExists("ok_t"));
  EXPECT_FALSE(tableExists("bad_t"));
  // The run stops at the first failure, so 012 is never attempted.
  EXPECT_FALSE(tableExists("later_t"));
  EXPECT_EQ(versions(),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST_P(MigrateTest, SetForAnotherDirectoryCannotBeRead) {
  open();
  Error err = store_->MigrateWith({"migrations/other", {{"010_x.sql", false, "SELECT 1;"}}});
  EXPECT_TRUE(err.message().starts_with("read migrations dir: ")) << err.message();
  EXPECT_EQ(versions(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST_P(MigrateTest, OpenReturnsMigrateErrorUnchanged) {
  // 002's column exists but its row is missing, as a database migrated by
  // hand (or by a crash without atomic files) would be.
  openUnmigrated();
  ASSERT_FALSE(store_->MigrateWith(set({shipped().entries.front()})));
  // Does by hand what 002 does, without recording it. The version stays 1, so Open runs 002, which
  // fails because the column is already there.
  exec("ALTER TABLE tasks ADD COLUMN depends_on TEXT NOT NULL DEFAULT ''");
  store_.reset();
  auto opened = Store::Open(db_->dsn());
  ASSERT_FALSE(opened.ok());
  // The message begins with the migration's own prefix, so Open has put nothing in front of it.
  EXPECT_TRUE(opened.error().message().starts_with("apply migration 002_depends_on.sql: "))
      << opened.error().message();
}

TEST_P(MigrateTest, ReadyCountsAreBackfilledOnAnExistingDatabase) {
  // A fatal assertion inside a helper returns only from that helper; this wrapper makes the test
  // stop too instead of going on with a half-prepared database.
  ASSERT_NO_FATAL_FAILURE(openBefore("003_", 2));

  for (const char* wf : {"w1", "w2"}) {
    exec(
        "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) VALUES (?, "
        "'n', 'acme', 'pending', 1, 1)",
        {std::string_view(wf)});
  }
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) VALUES ('w3', "
      "'n', 'other', 'pending', 1, 1)");
  struct Row {
    const char* id;
    const char* wf;
    const char* name;
    const char* status;
    const char* deps;
    int64_t unmet;  // after the migration
  };
  // A dependency is unmet while a task of that name in the same workflow is not completed. So "c"
  // on "a,b" counts 1, as only a is completed; "shared" counts 1, as one of the two tasks named s
  // still runs; "ghost" counts 0, as no task bears that name; "y" counts 1, as the completed a
  // belongs to w1. "m" counts 1 because the name "x,y" matches as a whole, where splitting it at
  // the comma would find nothing.
  const Row rows[] = {
      {"a", "w1", "a", "completed", "", 0},        {"b", "w1", "b", "pending", "a", 0},
      {"c", "w1", "c", "pending", "a,b", 1},       {"self", "w1", "self", "pending", "self", 1},
      {"ghost", "w1", "e", "pending", "ghost", 0}, {"f", "w1", "f", "failed", "", 0},
      {"g", "w1", "g", "pending", "f", 1},         {"s1", "w1", "s", "completed", "", 0},
      {"s2", "w1", "s", "running", "", 0},         {"shared", "w1", "i", "pending", "s", 1},
      {"twice", "w1", "j", "pending", "a,a", 0},   {"run", "w1", "k", "running", "b", 1},
      {"comma", "w1", "x,y", "pending", "", 0},    {"m", "w1", "m", "pending", "x,y", 1},
      {"case", "w1", "n", "pending", "A, a", 0},   {"a2", "w2", "a", "pending", "", 0},
      {"y", "w2", "y", "pending", "a", 1},         {"z", "w3", "z", "pending", "", 0},
  };
  for (const Row& r : rows) {
    exec(
        "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
        "depends_on, scheduled_at, created_at, updated_at) VALUES (?, ?, (SELECT tenant_id FROM "
        "workflows WHERE id = ?), ?, ?, 0, 3, ?, 0, 1, 1)",
        {std::string_view(r.id), std::string_view(r.wf), std::string_view(r.wf),
         std::string_view(r.name), std::string_view(r.status), std::string_view(r.deps)});
  }

  ASSERT_FALSE(store_->Migrate());
  EXPECT_EQ(versions(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // Rows from before leases hold none.
  EXPECT_EQ(queryOne("SELECT count(*) FROM tasks WHERE lease_sec IS NULL AND lease_expires_at IS "
                     "NULL"),
            std::to_string(std::size(rows)));
  std::map<std::string, int> inserted;  // per workflow, in insertion order
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(queryOne("SELECT unmet_deps FROM tasks WHERE id = ?", {std::string_view(r.id)}),
              std::to_string(r.unmet));
    // Counts from 0 separately for each workflow: a and b of w1 get 0 and 1, and a2, the first row
    // of w2, gets 0 again.
    const std::string place = std::to_string(inserted[r.wf]++);
    // No row was written since its insert but by the upgrade itself, which
    // keeps the insertion order on both databases.
    EXPECT_EQ(queryOne("SELECT position FROM tasks WHERE id = ?", {std::string_view(r.id)}), place);
  }
  for (const auto& [wf, count] : inserted) {
    // A distinct count of n with minimum 0 and maximum n-1 leaves no room for gaps or repeats; the
    // 15 tasks of w1 give "15:0:14".
    EXPECT_EQ(queryOne("SELECT count(DISTINCT position) || ':' || min(position) || ':' || "
                       "max(position) FROM tasks WHERE workflow_id = ?",
                       {std::string_view(wf)}),
              std::to_string(count) + ":0:" + std::to_string(count - 1));
  }

  // Sorted, because these checks are about which tasks can be claimed and not about the order they
  // are handed out in.
  auto ids = [](const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const Task& t : tasks)
      out.push_back(t.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Exactly acme's pending tasks with a count of 0, from both of its workflows. Task z is ready
  // too but belongs to the other tenant.
  EXPECT_EQ(ids(claim("acme", 100, 10)),
            (std::vector<std::string>{"a2", "b", "case", "comma", "ghost", "twice"}));
  // Claiming moved w1 and w2 from pending to running; w3 had nothing claimed and stays pending.
  EXPECT_EQ(queryOne("SELECT count(*) FROM workflows WHERE status = 'running'"), "2");
  // The counts carry on from there like those of new workflows.
  ASSERT_TRUE(complete({{"b", "acme", "{}"}, {"comma", "acme", "{}"}}, 10).at(0));
  // Completing b takes c from 1 to 0, and completing the task named "x,y" does the same for m. The
  // task "run" also waited on b but is already running, so it is not handed out again.
  EXPECT_EQ(ids(claim("acme", 100, 10)), (std::vector<std::string>{"c", "m"}));
  EXPECT_EQ(ids(claim("other", 100, 10)), std::vector<std::string>{"z"});
}

// A workflow created before the task order was stored, and not touched by a
// worker since, reads back in the order it listed its tasks after the upgrade:
// that order decides the workflow's output between two tasks of one name. On
// PostgreSQL only the rows' physical order remembers it, so nothing the
// upgrade does before numbering the tasks may move a row.
TEST_P(MigrateTest, UntouchedWorkflowKeepsItsTaskOrderThroughTheUpgrade) {
  ASSERT_NO_FATAL_FAILURE(openBefore("003_", 2));
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) VALUES ('w', "
      "'n', '', 'pending', 1, 1)");
  // Listed order; the ones that name a sibling first, as the readiness
  // backfill rewrites exactly those rows.
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"r", "p"}, {"p", ""}, {"r", ""}, {"q", "r"}, {"s", ""}};
  std::vector<std::string> want;
  // The ids t0 to t4 follow the listed order, and t0 and t2 share the name r. The backfill updates
  // t0 and t3, and PostgreSQL writes an updated row as a new version, possibly further on, so
  // numbering by physical order afterwards could give t1, t2, t4, t0, t3.
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    want.push_back(id);
    exec(
        "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
        "depends_on, scheduled_at, created_at, updated_at) VALUES (?, 'w', '', ?, 'pending', 0, "
        "3, ?, 0, 1, 1)",
        {std::string_view(id), std::string_view(listed[i].first),
         std::string_view(listed[i].second)});
  }

  Error err = store_->Migrate();
  ASSERT_FALSE(err) << err.message();
  // Uses EXPECT and an explicit check because a fatal assertion cannot be used in a function that
  // returns a value. A failed read gives an empty list, which then also fails the comparison.
  auto ids = [](const Result<std::vector<Task>>& tasks) {
    std::vector<std::string> out;
    EXPECT_TRUE(tasks.ok()) << tasks.error().message();
    if (tasks.ok()) {
      for (const Task& t : *tasks)
        out.push_back(t.id);
    }
    return out;
  };
  // The single-workflow and the many-workflow read are separate calls, and both must return the
  // stored order.
  EXPECT_EQ(ids(store_->ListTasksOfWorkflow(ctx_, "w", "")), want);
  EXPECT_EQ(ids(store_->GetTasksOfWorkflows(ctx_, {"w"})), want);
  // Nothing the upgrade used to keep the order stays behind.
  EXPECT_EQ(queryOne(pg() ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                            "current_schema()"
                          : "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            "4");
}

// A PostgreSQL database that took 003 before it noted the task order still
// takes 005: each workflow's tasks get distinct places from the rows' order.
TEST_P(MigrateTest, TaskOrderFromRowsWhereThirdFileNotedNone) {
  if (!pg()) GTEST_SKIP() << "a SQLite row keeps its rowid through an update";
  ASSERT_NO_FATAL_FAILURE(openBefore("005_", 4));
  // Files 001 to 004 have run, so the table in which 003 notes the order exists; dropping it
  // imitates a database whose 003 made none.
  exec("DROP TABLE task_order_before_003");
  exec(
      "INSERT INTO workflows (id, name, tenant_id, status, created_at, updated_at) VALUES ('w', "
      "'n', '', 'pending', 1, 1)");
  // The rows are inserted and never updated before the upgrade, so their physical order is still
  // t0, t1, t2 when 005 numbers them.
  for (const char* id : {"t0", "t1", "t2"}) {
    exec(
        "INSERT INTO tasks (id, workflow_id, tenant_id, name, status, attempt, max_attempts, "
        "depends_on, scheduled_at, created_at, updated_at) VALUES (?, 'w', '', ?, 'pending', 0, "
        "3, '', 0, 1, 1)",
        {std::string_view(id), std::string_view(id)});
  }
  Error err = store_->Migrate();
  ASSERT_FALSE(err) << err.message();
  // Joins the ids in order of position, so one comparison checks the numbering of all three tasks.
  EXPECT_EQ(queryOne("SELECT string_agg(id, ',' ORDER BY position) FROM tasks"), "t0,t1,t2");
  EXPECT_FALSE(tableExists("task_order_before_003"));
}

RAVLIN_BOTH_DATABASES(MigrateTest);

}  // namespace
}  // namespace ravlin::store::testing
