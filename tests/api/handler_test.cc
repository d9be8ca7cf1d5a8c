/*
 * Calls the HTTP handlers directly, with no server in between, against a store on each database
 * named at the end. A test sends its request through `call`, checks the reply, and often reads the
 * tables to see what was written. Tests that need a claimed task get it from `runningTask`, which
 * creates the workflow through the handler but claims through the store. Where the order of events
 * matters, a test holds a write transaction open or cancels a context from a second thread.
 */
#include "api/handler.h"

#include <thread>

#include <gtest/gtest.h>

#include "api/replies.h"
#include "api/tenant.h"
#include "log/logger.h"
#include "store/clock.h"
#include "store/tx.h"
#include "testing/test_store.h"

namespace ravlin::api {
namespace {

class HandlerTest : public testing::StoreTest {
 protected:
  // The base set-up comes first because the engine is built on `store_`. When there is no store,
  // the engine stays null too. The empty sink swallows log lines until TearDown resets it.
  void SetUp() override {
    StoreTest::SetUp();
    log::Logger::Default().SetSink([](std::string_view) {});
    if (store_) engine_ = std::make_unique<engine::Engine>(*store_);
  }
  // The engine was built on `*store_`, so it is destroyed before the base class tears down.
  void TearDown() override {
    engine_.reset();
    log::Logger::Default().SetSink(nullptr);
    StoreTest::TearDown();
  }
  std::unique_ptr<engine::Engine> engine_;

  // Builds a new handler for each call, so a test can vary the admin key, while data carries over
  // through the shared store and engine. The tenant is put straight into the request's context, so
  // no API key is checked here. An empty `id` sets no path value.
  http::Response call(void (Handler::*endpoint)(http::Request&, http::Response&) const,
                      const std::string& body, const std::string& id = "",
                      const std::string& tenant = "acme", const std::string& adminKey = "") {
    Handler h(*store_, *engine_, adminKey);
    http::Request r;
    r.method = "POST";
    r.body = body;
    if (!id.empty()) r.SetPathValue("id", id);
    r.ctx = WithTenantID(base::Context::Background(), tenant);
    http::Response w;
    (h.*endpoint)(r, w);
    return w;
  }

  // A workflow with one task, claimed so that it is running; returns the task id.
  std::string runningTask(int64_t maxAttempts = 3) {
    auto created =
        call(&Handler::CreateWorkflow, R"({"name":"w","tasks":[{"name":"t","max_attempts":)" +
                                           std::to_string(maxAttempts) + "}]}");
    EXPECT_EQ(created.status(), 201) << created.body();
    auto tx = store_->BeginWrite(ctx_);
    EXPECT_TRUE(tx.ok());
    // The tenant must match the default one of `call`. With a limit of 1 the claim returns
    // whichever ready task it picks, so a caller that wants the task just created must leave no
    // other task of this tenant ready.
    auto tasks = store_->ClaimReadyTasksTx(ctx_, **tx, "acme", 1, time(nullptr));
    EXPECT_TRUE(tasks.ok() && tasks->size() == 1);
    EXPECT_FALSE((*tx)->Commit());
    // The checks above are EXPECT, since gtest's ASSERT macros need a function returning void.
    // After a failed claim the caller therefore gets an empty id rather than an access to a
    // missing element.
    return tasks.ok() && !tasks->empty() ? tasks->front().id : "";
  }

  // A column name cannot be a bound parameter, so it is spliced into the text; pass only literals,
  // as the tests here do.
  std::string taskColumn(const std::string& id, const std::string& column) {
    return queryOne("SELECT " + column + " FROM tasks WHERE id = ?", {std::string_view(id)});
  }
};

TEST_P(HandlerTest, CreateWorkflowBodies) {
  struct Case {
    const char* body;
    int status;
    const char* error;  // for 4xx
  };
  // A body of `null` decodes like an empty object and so fails on the missing name, while an array
  // or a string is refused as a body. Fractions are not accepted for whole numbers. Decoding stops
  // after the first JSON value, which is why trailing junk passes; keys match regardless of case,
  // and unknown ones are ignored.
  const Case cases[] = {
      {"", 400, "invalid request body"},
      {"[]", 400, "invalid request body"},
      {"\"x\"", 400, "invalid request body"},
      {"{\"name\":", 400, "invalid request body"},
      {"null", 400, "name is required"},
      {"{}", 400, "name is required"},
      {R"({"name":""})", 400, "name is required"},
      {R"({"name":5})", 400, "invalid request body"},
      {R"({"name":"w","timeout_sec":1.5})", 400, "invalid request body"},
      {R"({"name":"w","tasks":[{"max_attempts":2.5}]})", 400, "invalid request body"},
      {R"({"name":"w","tasks":{}})", 400, "invalid request body"},
      {R"({"name":"w","tasks":[{"depends_on":[1]}]})", 400, "invalid request body"},
      {R"({"name":"w"} trailing junk)", 201, nullptr},
      {R"({"NAME":"w","extra":{"x":[1]}})", 201, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response w = call(&Handler::CreateWorkflow, c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    // A created workflow has no fixed reply to compare, so the body is checked for errors only.
    if (c.error) {
      EXPECT_EQ(w.body(), errorBody(c.error) + "\n");
    }
  }
}

TEST_P(HandlerTest, CreateWorkflowStoresDefaultsAndRawInputs) {
  struct Case {
    const char* body;
    const char* timeout;
    const char* input;
  };
  // A timeout that is absent, zero or negative becomes 300, while 1 is kept. The input is stored
  // as the text that was sent, inner spaces and quotes included; an absent input gives an empty
  // string, but an explicit null gives the text `null`.
  const Case cases[] = {
      {R"({"name":"w"})", "300", ""},
      {R"({"name":"w","timeout_sec":0,"input":null})", "300", "null"},
      {R"({"name":"w","timeout_sec":-5,"input":{ "a" :  1 }})", "300", R"({ "a" :  1 })"},
      {R"({"name":"w","timeout_sec":1,"input":"s"})", "1", R"("s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response w = call(&Handler::CreateWorkflow, c.body);
    ASSERT_EQ(w.status(), 201);
    // The id is cut out by position: 19 characters after the first seven, which is the length of
    // `{"id":"`. A change to the start of the reply or to the id's length breaks this here and in
    // the other tests that do the same.
    std::string id = w.body().substr(7, 19);
    EXPECT_EQ(queryOne("SELECT timeout_sec FROM workflows WHERE id = ?", {std::string_view(id)}),
              c.timeout);
    EXPECT_EQ(queryOne("SELECT input FROM workflows WHERE id = ?", {std::string_view(id)}),
              c.input);
  }

  // Unlike the workflow's timeout, `max_attempts` gets its default of 3 only when absent or null:
  // 0 and -2 are stored as sent. Dependencies are stored as names joined by commas, and a name
  // that matches no task, such as `nobody`, is accepted.
  http::Response w = call(&Handler::CreateWorkflow, R"({"name":"w","tasks":[
      {"name":"a"},
      {"name":"b","max_attempts":null,"depends_on":null},
      {"name":"c","max_attempts":0,"depends_on":["a","b"],"input":[1, 2]},
      {"name":"d","max_attempts":-2,"depends_on":["nobody"]},
      null]})");
  ASSERT_EQ(w.status(), 201);
  std::string id = w.body().substr(7, 19);
  auto rows = store_->QueryForTest(
      ctx_,
      store_->rebind("SELECT name, max_attempts, depends_on, input, attempt, status, scheduled_at "
                     "FROM tasks WHERE workflow_id = ? ORDER BY name"),
      {std::string_view(id)});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 5u);
  // Ends each column with a bar and spells out NULL, so that a null cannot pass for an empty
  // string. The third task thus reads `c|0|a,b|[1, 2]|0|pending|0|`.
  auto row = [&](size_t i) {
    std::string out;
    for (const auto& v : (*rows)[i])
      out += (v ? *v : "NULL") + "|";
    return out;
  };
  EXPECT_EQ(row(0), "|3|||0|pending|0|");  // the null entry: a task with no name
  EXPECT_EQ(row(1), "a|3|||0|pending|0|");
  EXPECT_EQ(row(2), "b|3|||0|pending|0|");
  EXPECT_EQ(row(3), "c|0|a,b|[1, 2]|0|pending|0|");
  EXPECT_EQ(row(4), "d|-2|nobody||0|pending|0|");
}

// There is no task to hand out, so these replies can come only from the check of the body. A
// timeout given as a fraction or as a string is refused, not converted.
TEST_P(HandlerTest, PollBodies) {
  for (const char* body : {"", "[]", "{\"timeout_sec\":1.5}", "{\"timeout_sec\":\"1\"}", "{"}) {
    SCOPED_TRACE(body);
    http::Response w = call(&Handler::PollTask, body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "{\"error\":\"invalid request body\"}\n");
  }
}

// Pins the order of checks for both kinds of report: first that the task exists for this tenant,
// then that it is running, then the body.
TEST_P(HandlerTest, ReportChecksComeBeforeTheBody) {
  std::string task = runningTask();
  struct Case {
    const char* name;
    void (Handler::*endpoint)(http::Request&, http::Response&) const;
  };
  // Every call in this loop is refused, so one running task serves both endpoints. Another
  // tenant's task gets 404, the same status as one that does not exist. An empty body is an error,
  // although `{}` is a valid report.
  for (const Case& c :
       {Case{"complete", &Handler::CompleteTask}, Case{"fail", &Handler::FailTask}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.endpoint, "{}", "task_missing").body(), "{\"error\":\"task not found\"}\n");
    EXPECT_EQ(call(c.endpoint, "{}", task, "other").status(), 404);
    EXPECT_EQ(call(c.endpoint, "not json", task).body(), "{\"error\":\"invalid request body\"}\n");
    EXPECT_EQ(call(c.endpoint, "", task).status(), 400);
  }
  // With the task no longer running, the same malformed body now gets 409 instead of 400, which
  // shows that the state is checked before the body is decoded.
  exec("UPDATE tasks SET status = 'pending' WHERE id = ?", {std::string_view(task)});
  for (auto endpoint : {&Handler::CompleteTask, &Handler::FailTask}) {
    http::Response w = call(endpoint, "not json", task);
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "{\"error\":\"task is not running\"}\n");
  }
}

TEST_P(HandlerTest, CompletionStoresRawOutputAndClearsError) {
  struct Case {
    const char* body;
    const char* output;
  };
  // An absent output is stored as an empty string and an explicit null as the text `null`. Other
  // values keep their exact spacing, and the key is matched regardless of case.
  const Case cases[] = {
      {"{}", ""},
      {R"({"output":null})", "null"},
      {R"({"output":{ "k" : [1,  2] }})", R"({ "k" : [1,  2] })"},
      {R"({"Output":"x"})", R"("x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string task = runningTask();
    // Plants an error first; otherwise the empty column checked below would not show that
    // completion clears it.
    exec("UPDATE tasks SET error = 'old failure' WHERE id = ?", {std::string_view(task)});
    http::Response w = call(&Handler::CompleteTask, c.body, task);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{}");
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(taskColumn(task, "status"), "completed");
    EXPECT_EQ(taskColumn(task, "output"), c.output);
    EXPECT_EQ(taskColumn(task, "error"), "");
  }
}

TEST_P(HandlerTest, FailureOutcomesByAttemptAndMaximum) {
  struct Case {
    int64_t max;
    int64_t attempt;
    const char* status;
    int64_t delay;  // for a retry
  };
  // A task fails for good once its attempt reaches its maximum, or reaches 3 even if the maximum
  // is higher: 5 with attempt 3 fails. Before that, attempts 0 and 1 retry after 5 seconds and
  // attempt 2 after 30.
  const Case cases[] = {
      {0, 1, "failed", 0},  {1, 1, "failed", 0},   {2, 1, "pending", 5}, {2, 2, "failed", 0},
      {3, 1, "pending", 5}, {3, 2, "pending", 30}, {3, 3, "failed", 0},  {5, 2, "pending", 30},
      {5, 3, "failed", 0},  {5, 0, "pending", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.max) + " attempt " + std::to_string(c.attempt));
    std::string task = runningTask(c.max);
    // The 7 is a marker: a final failure must leave `scheduled_at` alone, so the value has to
    // survive, while a retry replaces it with a time near now.
    exec("UPDATE tasks SET attempt = ?, scheduled_at = 7 WHERE id = ?",
         {c.attempt, std::string_view(task)});
    int64_t before = time(nullptr);
    http::Response w = call(&Handler::FailTask, R"({"error":"it broke"})", task);
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{}");
    EXPECT_EQ(taskColumn(task, "status"), c.status);
    EXPECT_EQ(taskColumn(task, "error"), "it broke");
    EXPECT_EQ(taskColumn(task, "output"), "");
    int64_t scheduled = std::stoll(taskColumn(task, "scheduled_at"));
    // `before` was taken ahead of the call, so the retry cannot be due sooner than `before` plus
    // the delay. The two extra seconds allow for the clock moving on during the call.
    if (c.delay > 0) {
      EXPECT_GE(scheduled, before + c.delay);
      EXPECT_LE(scheduled, before + c.delay + 2);
    } else {
      EXPECT_EQ(scheduled, 7);
    }
  }
}

// A failure report naming its attempt, whose lease runs out between the
// report's read of the task and its write: the expiry commits first and the
// task is not claimed again, so the report is still a late one of that
// attempt, accepted with its own error in place of "lease expired".
TEST_P(HandlerTest, FencedFailureOvertakenByTheExpiryOfItsLeaseIsTakenLate) {
  using namespace std::chrono_literals;
  std::string task = runningTask();
  // Runs out two seconds on, so not before the writes are held below.
  const int64_t deadline = store::nowUnix() + 2;
  exec("UPDATE tasks SET lease_sec = 1, lease_expires_at = ? WHERE id = ?",
       {deadline, std::string_view(task)});
  // Writes wait while this is held: SQLite's one writable connection, and
  // on PostgreSQL the task's row.
  auto hold = store_->BeginWrite(ctx_);
  ASSERT_TRUE(hold.ok());
  // Opening a transaction on PostgreSQL blocks nobody by itself, so the row is locked explicitly;
  // the lock lasts until the rollback below.
  if (GetParam() == "postgres") {
    auto locked =
        (*hold)->QueryContext(ctx_, store_->rebind("SELECT id FROM tasks WHERE id = ? FOR UPDATE"),
                              {std::string_view(task)});
    ASSERT_TRUE(locked.ok()) << locked.error().message();
    while (locked->Next()) {
    }
  }
  // The clock counts whole seconds, so the loop waits until it is strictly past the deadline and
  // the lease has run out however the comparison treats equality.
  while (store::nowUnix() <= deadline)
    std::this_thread::sleep_for(50ms);
  // The expiry reads the run-out lease and waits to write; the report then
  // reads the task still running and queues its write behind the expiry's.
  std::thread expiry([this] { engine_->ExpireLeases(); });
  // Gives the expiry time to read the lease and block on its write before the report starts.
  // Without this pause the report could queue first and the test would exercise another order.
  std::this_thread::sleep_for(200ms);
  int status = 0;
  std::string body;
  // `status` and `body` are written on this thread and may be read only after the join.
  std::thread report([&] {
    http::Response w = call(&Handler::FailTask, R"({"error":"mine","attempt":1})", task);
    status = w.status();
    body = w.body();
  });
  std::this_thread::sleep_for(200ms);
  // Rolling back changes nothing in the task; it only releases the two waiting writes.
  EXPECT_FALSE((*hold)->Rollback());
  expiry.join();
  report.join();
  EXPECT_EQ(status, 200) << body;
  // The expiry's outcome stands, with the task pending and still on attempt 1. The late report
  // replaces only the error text.
  EXPECT_EQ(taskColumn(task, "status"), "pending");
  EXPECT_EQ(taskColumn(task, "attempt"), "1");
  EXPECT_EQ(taskColumn(task, "error"), "mine");
}

TEST_P(HandlerTest, PollNeverRevivesACancelledWorkflow) {
  http::Response created = call(&Handler::CreateWorkflow, R"({"name":"w","tasks":[{"name":"t"}]})");
  std::string id = created.body().substr(7, 19);
  ASSERT_EQ(call(&Handler::CancelWorkflow, "", id).status(), 204);
  // The poll answers 200, not the 204 of an empty queue, so it does hand out the cancelled
  // workflow's task. What must hold is that doing so leaves the workflow's status and error as the
  // cancellation set them.
  http::Response poll = call(&Handler::PollTask, R"({"timeout_sec":1})");
  EXPECT_EQ(poll.status(), 200);
  EXPECT_EQ(queryOne("SELECT status FROM workflows WHERE id = ?", {std::string_view(id)}),
            "failed");
  EXPECT_EQ(queryOne("SELECT error FROM workflows WHERE id = ?", {std::string_view(id)}),
            "cancelled");
}

TEST_P(HandlerTest, PollWaitsThenAnswersNoContent) {
  auto start = std::chrono::steady_clock::now();
  http::Response w = call(&Handler::PollTask, R"({"timeout_sec":1})");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.Header("Content-Type"), "");
  // Only the lower bound is checked, since a slow machine may take longer. With no task ready, the
  // poll must use up the whole second it was given.
  EXPECT_GE(took, std::chrono::seconds(1));
}

// Builds its request by hand because `call` always supplies a context that cannot be cancelled.
// The poll may wait 30 seconds but is cancelled after about 150 ms, and 503 tells this ending
// apart from the 204 of a poll that ran out.
TEST_P(HandlerTest, PollEndsWith503WhenTheRequestEnds) {
  Handler h(*store_, *engine_, "");
  http::Request r;
  r.body = R"({"timeout_sec":30})";
  base::Context ctx = base::Context::Background().WithCancel();
  r.ctx = WithTenantID(ctx, "acme");
  // The context is captured by value; copies share their cancellation, so cancelling this one ends
  // the request's context too.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.Cancel();
  });
  http::Response w;
  h.PollTask(r, w);
  canceller.join();
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"server shutting down\"}\n");
}

TEST_P(HandlerTest, CreateAPIKeyRules) {
  struct Case {
    const char* body;
    const char* tenant;    // caller
    const char* adminKey;  // server setting
    int status;
    const char* error;
  };
  // With an admin key set, the tenant `acme` is refused and `admin` is let through; with an empty
  // key, a caller without a tenant may create keys too. A null tenant counts as missing, but one
  // made of spaces is accepted, as it is not trimmed.
  const Case cases[] = {
      {R"({"tenant_id":"t"})", "acme", "adm", 403, nullptr},
      {R"({"tenant_id":"t"})", "admin", "adm", 201, nullptr},
      {R"({"tenant_id":"t"})", "", "", 201, nullptr},
      {R"({"name":"n"})", "admin", "adm", 400, "tenant_id is required"},
      {"", "admin", "adm", 400, "invalid request body"},
      {R"({"tenant_id":5})", "admin", "adm", 400, "invalid request body"},
      {R"({"tenant_id":"t","name":[]})", "admin", "adm", 400, "invalid request body"},
      {R"({"tenant_id":null})", "admin", "adm", 400, "tenant_id is required"},
      {R"({"tenant_id":"  ","extra":1})", "admin", "adm", 201, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + std::string(" as ") + c.tenant);
    http::Response w = call(&Handler::CreateAPIKey, c.body, "", c.tenant, c.adminKey);
    EXPECT_EQ(w.status(), c.status);
    if (c.error) {
      EXPECT_EQ(w.body(), errorBody(c.error) + "\n");
    }
  }
  // Exactly the three cases that expect 201 left a row; the refused requests wrote nothing.
  EXPECT_EQ(queryOne("SELECT COUNT(*) FROM api_keys"), "3");
}

// Runs every test once per database. The parameter also becomes the suffix of the test's name, and
// the lease test above reads it to decide whether to lock the row.
INSTANTIATE_TEST_SUITE_P(Databases, HandlerTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::api
