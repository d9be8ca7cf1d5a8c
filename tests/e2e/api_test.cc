/*
 * Exercises the HTTP API end to end: authorization, workflow reads and cancelling, tenant
 * separation, and the life of a task from poll to complete or fail. Tests act as both client and
 * worker: they create a workflow, claim its tasks by polling, report results, and then wait for
 * the scheduler to settle the workflow. Replies and log lines are often compared to the byte, so
 * spacing, escaping and field order are part of what is checked. Where timing or ordering matters,
 * a test edits or reads the tables directly.
 */
#include <future>
#include <regex>
#include <set>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "e2e/api_fixture.h"

namespace ravlin::e2e {
namespace {

using namespace std::chrono_literals;

// The two 401 texts mark two stages. Without the exact prefix "Bearer " and something after it,
// the key counts as missing; otherwise the whole rest is looked up as the key. With two blanks the
// rest is " " plus the key, which matches no issued key, hence "invalid".
TEST_P(APITest, AuthorizationRules) {
  std::string key = keyFor("acme");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"no header", {}, 401, "{\"error\":\"missing api key\"}\n"},
      {"lower-case scheme",
       {"Authorization: bearer " + key},
       401,
       "{\"error\":\"missing api key\"}\n"},
      {"scheme without blank",
       {"Authorization: Bearer" + key},
       401,
       "{\"error\":\"missing api key\"}\n"},
      {"nothing after scheme",
       {"Authorization: Bearer "},
       401,
       "{\"error\":\"missing api key\"}\n"},
      {"unknown key", {"Authorization: Bearer nope"}, 401, "{\"error\":\"invalid api key\"}\n"},
      {"two blanks", {"Authorization: Bearer  " + key}, 401, "{\"error\":\"invalid api key\"}\n"},
      {"prefix twice",
       {"Authorization: Bearer Bearer " + key},
       401,
       "{\"error\":\"invalid api key\"}\n"},
      {"valid", {"Authorization: Bearer " + key}, 200, "[]\n"},
      {"first header counts",
       {"Authorization: Bearer " + key, "Authorization: Bearer nope"},
       200,
       "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request("GET", url("/v1/workflows"), "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Checked for each case, so the 401 replies must be JSON too.
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  // Authentication comes before routing.
  EXPECT_EQ(call("GET", "/v1/unrouted", "").status, 401);
  // The same path that gave 401 without a key gives 404 with one, and in plain text rather than as
  // a JSON error.
  Reply notFound = call("GET", "/v1/unrouted", key);
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found\n");
  Reply wrongMethod = call("DELETE", "/v1/workflows", key);
  EXPECT_EQ(wrongMethod.status, 405);
  // HEAD is listed although the path is otherwise used with GET and POST only.
  EXPECT_EQ(wrongMethod.headers["allow"], "GET, HEAD, POST");
  EXPECT_EQ(call("GET", "/v1/workers/poll", key).headers["allow"], "POST");
  // The trailing slash leaves an empty id, which must not fall back to the list.
  EXPECT_EQ(call("GET", "/v1/workflows/", key).status, 404);
}

TEST_P(APITest, WorkflowCreateGetListCancel) {
  std::string key = keyFor("acme");
  Reply created = call("POST", "/v1/workflows", key,
                       R"({"name":"etl <1>","input":{ "a" : [1, 2] },"tasks":[{"name":"t"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::regex shape(
      R"(\{"id":"wf_[0-9a-f]{16}","name":"etl \\u003c1\\u003e","tenant_id":"acme","status":"pending",)"
      R"("input":"\{ \\"a\\" : \[1, 2\] \}","output":"","error":"","timeout_sec":300,)"
      R"("created_at":(\d+),"updated_at":(\d+)\}\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.body, m, shape)) << created.body;
  EXPECT_EQ(m[1], m[2]);
  std::string id = jsonField(created.body, "id");

  Reply got = call("GET", "/v1/workflows/" + id, key);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, created.body);
  Reply head =
      request("GET", url("/v1/workflows/" + id), "", {"Authorization: Bearer " + key}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // A list element is the single-object reply without its final newline, so the expected text is
  // built by cutting that one byte off.
  EXPECT_EQ(call("GET", "/v1/workflows?status=pending", key).body,
            "[" + created.body.substr(0, created.body.size() - 1) + "]\n");
  EXPECT_EQ(call("GET", "/v1/workflows?status=running", key).body, "[]\n");
  // A limit of 0 means no rows, not "no limit".
  EXPECT_EQ(call("GET", "/v1/workflows?limit=0", key).body, "[]\n");

  // To another tenant an existing workflow looks the same as an unknown one.
  Reply other = call("GET", "/v1/workflows/" + id, keyFor("other"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"error\":\"not found\"}\n");

  Reply cancelled = call("POST", "/v1/workflows/" + id + "/cancel", key);
  EXPECT_EQ(cancelled.status, 204);
  EXPECT_EQ(cancelled.body, "");
  // A 204 has no body, so it must not announce a content type either.
  EXPECT_EQ(cancelled.headers.count("content-type"), 0u);
  // The first cancel already ended the workflow, so the second one is a conflict, not a silent
  // success.
  Reply again = call("POST", "/v1/workflows/" + id + "/cancel", key);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"workflow not found or not cancellable\"}\n");
  // Cancelling has no status of its own: it shows as "failed" with the error "cancelled".
  got = call("GET", "/v1/workflows/" + id, key);
  EXPECT_EQ(jsonField(got.body, "status"), "failed");
  EXPECT_EQ(jsonField(got.body, "error"), "cancelled");
}

TEST_P(APITest, ListNewestFirstWithLimitAndOffset) {
  std::string key = keyFor("acme");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(createWorkflow(key, R"({"name":"w)" + std::to_string(i) + R"("})"));
    // Distinct creation seconds make the order well defined.
    sql("UPDATE workflows SET created_at = " + std::to_string(1000 + i) + " WHERE id = '" +
        ids.back() + "'");
  }
  // Returns the ids in the order they stand in the reply, so comparing vectors checks the sorting
  // as well as the selection.
  auto idsOf = [&](const std::string& query) {
    Reply r = call("GET", "/v1/workflows" + query, key);
    std::vector<std::string> out;
    // The pattern itself contains )" and would end a plain raw string early, hence the "re"
    // delimiter. The quote right before id keeps "tenant_id" from matching.
    std::regex idRe(R"re("id":"(wf_[0-9a-f]+)")re");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), idRe), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  EXPECT_EQ(idsOf(""), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(idsOf("?limit=2"), (std::vector<std::string>{ids[2], ids[1]}));
  // Trailing letters after the number do not make the request fail. Skipping two of the three rows
  // leaves just the oldest.
  EXPECT_EQ(idsOf("?limit=2abc&offset=2"), (std::vector<std::string>{ids[0]}));
  // A limit with no leading number falls back to one large enough for all three rows.
  EXPECT_EQ(idsOf("?limit=abc"), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  // When a parameter is repeated, the first one counts: limit 1, not 3.
  EXPECT_EQ(idsOf("?limit=1&limit=3"), (std::vector<std::string>{ids[2]}));
}

// Tenant a's task stays pending while b polls, so b's 204 shows that claiming looks at the tenant
// and not just at what is ready. Only then does a claim it, which gives b the id of a task that is
// really running to try to complete and fail.
TEST_P(APITest, TenantsNeverSeeEachOther) {
  std::string a = keyFor("tenant-a");
  std::string b = keyFor("tenant-b");
  std::string wf = createWorkflow(a, R"({"name":"secret","tasks":[{"name":"t"}]})");
  EXPECT_EQ(call("GET", "/v1/workflows", b).body, "[]\n");
  EXPECT_EQ(call("GET", "/v1/workflows/" + wf, b).status, 404);
  // Cancelling answers 409 for a foreign workflow, unlike the 404 of a plain read.
  EXPECT_EQ(call("POST", "/v1/workflows/" + wf + "/cancel", b).status, 409);
  Reply poll = call("POST", "/v1/workers/poll", b, R"({"timeout_sec":1})");
  EXPECT_EQ(poll.status, 204);
  Reply claimed = call("POST", "/v1/workers/poll", a, R"({"timeout_sec":1})");
  ASSERT_EQ(claimed.status, 200);
  std::string task = jsonField(claimed.body, "task_id");
  EXPECT_EQ(call("POST", "/v1/tasks/" + task + "/complete", b, "{}").status, 404);
  EXPECT_EQ(call("POST", "/v1/tasks/" + task + "/fail", b, "{}").status, 404);
  // Only the admin tenant issues keys.
  Reply forbidden = call("POST", "/v1/admin/api-keys", a, R"({"tenant_id":"x"})");
  EXPECT_EQ(forbidden.status, 403);
}

TEST_P(APITest, PollCompleteAndSchedulerCompletes) {
  std::string key = keyFor("acme");
  std::string wf =
      createWorkflow(key, R"({"name":"one","tasks":[{"name":"only","input":{"n": 1}}]})");
  Reply poll = call("POST", "/v1/workers/poll", key, "{}");
  ASSERT_EQ(poll.status, 200);
  std::regex shape(
      R"(\{"task_id":"task_[0-9a-f]{16}","name":"only","input":"\{\\"n\\": 1\}","attempt":1\}\n)");
  EXPECT_TRUE(std::regex_match(poll.body, shape)) << poll.body;
  std::string task = jsonField(poll.body, "task_id");
  // It is the claim that moves the workflow from pending to running.
  EXPECT_EQ(jsonField(call("GET", "/v1/workflows/" + wf, key).body, "status"), "running");

  Reply done =
      call("POST", "/v1/tasks/" + task + "/complete", key, R"({"output": {"ok" : "<yes>"}})");
  EXPECT_EQ(done.status, 200);
  // Unlike the other JSON replies checked here, this one has no trailing newline.
  EXPECT_EQ(done.body, "{}");
  EXPECT_EQ(done.headers["content-type"], "application/json");
  Reply twice = call("POST", "/v1/tasks/" + task + "/complete", key, "{}");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "{\"error\":\"task is not running\"}\n");

  // Completing the last task does not have to finish the workflow at once; the scheduler does that
  // on a later pass, so the test must wait.
  std::string body = waitForStatus(key, wf, "completed");
  // The workflow's output is an object keyed by task name. The blanks around the colon are gone
  // and < and > are escaped, even after jsonField has decoded the outer string.
  EXPECT_EQ(jsonField(body, "output"), R"({"only":{"ok":"\u003cyes\u003e"}})");
  std::string out = server_->output();
  // Each expected text runs up to the closing brace, so an added or reordered field in these log
  // lines breaks the test.
  EXPECT_NE(out.find(R"("msg":"task claimed","task_id":")" + task +
                     R"(","task_name":"only","workflow_id":")" + wf + R"(","attempt":1})"),
            std::string::npos);
  EXPECT_NE(out.find(R"("msg":"task completed","task_id":")" + task +
                     R"(","task_name":"only","workflow_id":")" + wf + "\"}"),
            std::string::npos);
  EXPECT_NE(out.find(R"("msg":"workflow completed","workflow_id":")" + wf + R"(","name":"one"})"),
            std::string::npos);
  EXPECT_NE(
      out.find(R"("msg":"workflow created","workflow_id":")" + wf + R"(","name":"one","tasks":1})"),
      std::string::npos);
}

TEST_P(APITest, FailureRetriesAfterDelaysThenFailsWorkflow) {
  std::string key = keyFor("acme");
  std::string wf = createWorkflow(key, R"({"name":"flaky","tasks":[{"name":"t"}]})");
  auto pollOnce = [&] { return call("POST", "/v1/workers/poll", key, R"({"timeout_sec":1})"); };

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    Reply poll = pollOnce();
    ASSERT_EQ(poll.status, 200) << poll.body;
    // The attempt number rises with each claim, so it equals the loop counter.
    EXPECT_EQ(jsonInt(poll.body, "attempt"), attempt);
    std::string task = jsonField(poll.body, "task_id");
    // Taken before the request, so the server's own clock reading cannot be earlier.
    int64_t before = time(nullptr);
    Reply failed = call("POST", "/v1/tasks/" + task + "/fail", key, R"({"error":"boom <x>"})");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "{}");
    std::string status = sql("SELECT status FROM tasks WHERE id = '" + task + "'");
    if (attempt < 3) {
      // The first failure delays the retry by 5 s, the second by 30 s; the third uses up the three
      // attempts a task gets when the request names no limit.
      int64_t delay = attempt == 1 ? 5 : 30;
      EXPECT_EQ(status, "pending");
      int64_t scheduled =
          std::stoll(sql("SELECT scheduled_at FROM tasks WHERE id = '" + task + "'"));
      EXPECT_GE(scheduled, before + delay);
      // Two seconds of slack cover a slow request and the rounding to whole seconds.
      EXPECT_LE(scheduled, before + delay + 2);
      EXPECT_EQ(sql("SELECT error FROM tasks WHERE id = '" + task + "'"), "boom <x>");
      EXPECT_EQ(pollOnce().status, 204) << "not claimable before its retry time";
      // The log keeps "<x>" as it is, whereas API replies escape those characters.
      EXPECT_NE(server_->output().find(
                    R"("level":"WARN","msg":"task failed, retrying","task_id":")" + task +
                    R"(","task_name":"t","workflow_id":")" + wf + R"(","attempt":)" +
                    std::to_string(attempt) + R"(,"max_attempts":3,"retry_in":)" +
                    std::to_string(delay) + R"(,"error":"boom <x>"})"),
                std::string::npos)
          << server_->output();
      // Moves the retry time into the past, so the next round can claim the task without waiting
      // out the delay.
      sql("UPDATE tasks SET scheduled_at = 0 WHERE id = '" + task + "'");
    } else {
      EXPECT_EQ(status, "failed");
      EXPECT_NE(
          server_->output().find(R"("level":"ERROR","msg":"task permanently failed","task_id":")" +
                                 task + R"(","task_name":"t","workflow_id":")" + wf +
                                 R"(","attempt":3,"max_attempts":3,"error":"boom <x>"})"),
          std::string::npos);
    }
  }
  std::string body = waitForStatus(key, wf, "failed");
  // The task's error is not copied up: the workflow fails with an empty error, unlike a cancelled
  // one.
  EXPECT_EQ(jsonField(body, "error"), "");
  EXPECT_NE(server_->output().find(R"("level":"WARN","msg":"workflow failed","workflow_id":")" +
                                   wf + R"(","name":"flaky"})"),
            std::string::npos);
}

// The tasks are listed in the reverse of the order they must run in, so handing them out as listed
// would fail. Since c needs both a and b, and b needs a, exactly one task is ready in each round.
TEST_P(APITest, DependenciesRunInOrderAndCombineOutputs) {
  std::string key = keyFor("acme");
  std::string wf = createWorkflow(key, R"({"name":"dag","tasks":[
      {"name":"c","depends_on":["a","b"]},
      {"name":"b","depends_on":["a"]},
      {"name":"a"}]})");
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    Reply poll = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":1})");
    ASSERT_EQ(poll.status, 200);
    std::string name = jsonField(poll.body, "name");
    order.push_back(name);
    // Nothing else is ready while this task runs.
    EXPECT_EQ(call("POST", "/v1/workers/poll", key, R"({"timeout_sec":1})").status, 204);
    ASSERT_EQ(call("POST", "/v1/tasks/" + jsonField(poll.body, "task_id") + "/complete", key,
                   R"({"output":")" + name + R"("})")
                  .status,
              200);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  std::string body = waitForStatus(key, wf, "completed");
  // The combined output is also free of the request's order, which was c, b, a.
  EXPECT_EQ(jsonField(body, "output"), R"({"a":"a","b":"b","c":"c"})");
}

TEST_P(APITest, ConcurrentPollsHandEachTaskOutOnce) {
  std::string key = keyFor("acme");
  for (int i = 0; i < 5; ++i) {
    createWorkflow(key, R"({"name":"w","tasks":[{"name":"t)" + std::to_string(i) + R"("}]})");
  }
  std::vector<std::future<Reply>> polls;
  for (int i = 0; i < 16; ++i) {
    // std::launch::async gives each poll its own thread; with the default policy the polls could
    // run one after another inside get().
    polls.push_back(std::async(std::launch::async, [&] {
      return call("POST", "/v1/workers/poll", key, R"({"timeout_sec":1})");
    }));
  }
  // A multiset keeps duplicates, so a task handed out twice would raise its size above 5, and the
  // set built from it would show that an id was repeated.
  std::multiset<std::string> handed;
  int empty = 0;
  for (auto& p : polls) {
    Reply r = p.get();
    if (r.status == 200) {
      handed.insert(jsonField(r.body, "task_id"));
    } else {
      EXPECT_EQ(r.status, 204);
      ++empty;
    }
  }
  EXPECT_EQ(handed.size(), 5u);
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), 5u);
  // 16 polls for 5 tasks leave 16 - 5 = 11 without one.
  EXPECT_EQ(empty, 11);
}

TEST_P(APITest, ClientGoneStopsPoll) {
  std::string key = keyFor("acme");
  // A poll whose client hangs up stops claiming: a task created afterwards
  // stays pending for the next worker instead of going to a dead connection.
  std::vector<std::string> headers = {"Authorization: Bearer " + key};
  Reply gone;
  std::thread t([&] {
    CURL* c = curl_easy_init();
    std::string sink;
    curl_slist* list = nullptr;
    list = curl_slist_append(list, headers[0].c_str());
    curl_easy_setopt(c, CURLOPT_URL, url("/v1/workers/poll").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Setting the body also makes this a POST. libcurl keeps only the pointer, which is fine for a
    // string literal.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"timeout_sec":30})");
    // The client gives up after 300 ms, long before the 30 s it asked the server to wait.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(c);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
  });
  t.join();
  // Leaves the server time to notice the closed connection before there is anything to claim.
  std::this_thread::sleep_for(300ms);
  std::string wf = createWorkflow(key, R"({"name":"later","tasks":[{"name":"t"}]})");
  // A poll still alive would claim the new task in this window and turn it to running.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sql("SELECT status FROM tasks WHERE workflow_id = '" + wf + "'"), "pending");
}

// gtest ties instantiations to tests by suite, so the tests in bad_input_test.cc, which
// instantiates nothing itself, also run through this line when linked into the same program. The
// last argument uses the database's name as the test suffix, which must be alphanumeric or
// underscores.
INSTANTIATE_TEST_SUITE_P(Databases, APITest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::e2e
