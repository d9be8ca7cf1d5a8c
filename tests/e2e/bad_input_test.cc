/*
 * Probes the edges of what the API accepts, from both sides. One test sends a table of requests
 * that must be refused or find nothing and compares the database before and after; another sends
 * the largest values that must still be stored and reads them back; the last checks how an
 * overlong error text is logged. The tests build on APITest and differ from each other mainly in
 * where they look for the result: the reply, the tables or the server's log. The limits in the
 * first two tests belong together and have to change together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/api_fixture.h"

namespace ravlin::e2e {
namespace {

const std::string kBadBody = "{\"error\":\"invalid request body\"}\n";

// Every request here is the caller's mistake: each database must answer it
// with the same 4xx, store nothing and log no error.
TEST_P(APITest, BadInputIsRefusedAlikeAndChangesNothing) {
  const std::string key = keyFor("acme");
  createWorkflow(key, R"({"name":"w","tasks":[{"name":"t"}]})");
  // Claims the only task, so that the complete and fail cases below address one that is running.
  // Their 400 must then come from the body, not from the state of the task.
  Reply polled = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":5})");
  ASSERT_EQ(polled.status, 200) << polled.body;
  const std::string task = jsonField(polled.body, "task_id");
  // What the database holds that a refused request must not change.
  auto snapshot = [&] {
    // The "|" after each result keeps neighbouring numbers apart: without it, counts of 1 and 12
    // would read the same as 11 and 2.
    auto q = [&](const std::string& statement) { return sql(statement) + "|"; };
    // COALESCE is needed because joining NULL with || gives NULL, which would blank out the whole
    // row and hide a change of status or attempt. The "-" also tells a missing output from an
    // empty one.
    return q("SELECT COUNT(*) FROM workflows") + q("SELECT COUNT(*) FROM tasks") +
           q("SELECT COUNT(*) FROM api_keys") +
           q("SELECT status || ',' || attempt || ',' || COALESCE(output, '-') || ',' || "
             "COALESCE(error, '-') FROM tasks WHERE id = '" +
             task + "'") +
           q("SELECT status FROM workflows");
  };
  const std::string before = snapshot();

  // One byte more than the 255 that LargestAcceptedValuesAreKeptExactly shows to be accepted.
  const std::string longText(256, 'a');
  // 1 << 20 is 1,048,576 bytes, or 1 MiB.
  const std::string hugeText(1 << 20, 'a');
  // The key comes last and has a default, so rows for the tenant can leave it out; the rows for
  // the admin endpoint must name kAdminKey, or they would test the missing permission instead of
  // the body.
  struct Case {
    std::string what, method, path, body;
    long status;
    std::string reply;
    std::string key = "";  // empty: the tenant key
  };
  // The numbers sit just past the limits: 2147483648 is 2^31, one more than 32 signed bits hold,
  // and 4611686018427387905 is 2^62 + 1. Among the path ids, one case joins a NUL with a broken
  // body and expects 404, so the id is judged before the body. The filter "running%00" must give
  // an empty list although a running workflow exists: cutting the text at the NUL would find it.
  const std::vector<Case> cases = {
      // Bodies that are not UTF-8, in every field that is stored.
      {"name not UTF-8", "POST", "/v1/workflows", "{\"name\":\"a\xff\"}", 400, kBadBody},
      {"input not UTF-8", "POST", "/v1/workflows", "{\"name\":\"a\",\"input\":{\"k\":\"\xc3\"}}",
       400, kBadBody},
      {"input key not UTF-8", "POST", "/v1/workflows",
       "{\"name\":\"a\",\"input\":{\"\xed\xa0\x80\":1}}", 400, kBadBody},
      {"task name not UTF-8", "POST", "/v1/workflows",
       "{\"name\":\"a\",\"tasks\":[{\"name\":\"\xfe\"}]}", 400, kBadBody},
      {"unpaired surrogate", "POST", "/v1/workflows", R"({"name":"\ud800"})", 400, kBadBody},
      {"unpaired surrogate in input", "POST", "/v1/workflows", R"({"name":"a","input":["\udc00"]})",
       400, kBadBody},
      {"output not UTF-8", "POST", "/v1/tasks/" + task + "/complete", "{\"output\":\"\x80\"}", 400,
       kBadBody},
      {"error not UTF-8", "POST", "/v1/tasks/" + task + "/fail", "{\"error\":\"\xc0\xaf\"}", 400,
       kBadBody},
      {"tenant not UTF-8", "POST", "/v1/admin/api-keys", "{\"tenant_id\":\"\xff\",\"name\":\"n\"}",
       400, kBadBody, kAdminKey},
      {"poll body not UTF-8", "POST", "/v1/workers/poll", "{\"timeout_sec\":1,\"x\":\"\xff\"}", 400,
       kBadBody},
      // Decoded texts holding NUL.
      {"name with NUL", "POST", "/v1/workflows", R"({"name":"a\u0000b"})", 400, kBadBody},
      {"input string with NUL", "POST", "/v1/workflows", R"({"name":"a","input":{"k":"\u0000"}})",
       400, kBadBody},
      {"input key with NUL", "POST", "/v1/workflows", R"({"name":"a","input":[{"\u0000":1}]})", 400,
       kBadBody},
      {"task name with NUL", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t\u0000"}]})", 400, kBadBody},
      {"task input with NUL", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t","input":"\u0000"}]})", 400, kBadBody},
      {"dependency with NUL", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t","depends_on":["\u0000"]}]})", 400, kBadBody},
      {"output with NUL", "POST", "/v1/tasks/" + task + "/complete",
       R"({"output":{"a":["\u0000"]}})", 400, kBadBody},
      {"error with NUL", "POST", "/v1/tasks/" + task + "/fail", R"({"error":"boom\u0000"})", 400,
       kBadBody},
      {"tenant with NUL", "POST", "/v1/admin/api-keys", R"({"tenant_id":"a\u0000"})", 400, kBadBody,
       kAdminKey},
      {"key name with NUL", "POST", "/v1/admin/api-keys", R"({"tenant_id":"a","name":"\u0000"})",
       400, kBadBody, kAdminKey},
      // Numbers the columns or their arithmetic cannot hold.
      {"max_attempts above 32 bits", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t","max_attempts":2147483648}]})", 400, kBadBody},
      {"max_attempts of 64 bits", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t","max_attempts":9223372036854775807}]})", 400, kBadBody},
      {"max_attempts below 32 bits", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t","max_attempts":-2147483649}]})", 400, kBadBody},
      {"timeout past the deadline arithmetic", "POST", "/v1/workflows",
       R"({"name":"a","timeout_sec":4611686018427387905})", 400, kBadBody},
      {"timeout of 64 bits", "POST", "/v1/workflows",
       R"({"name":"a","timeout_sec":9223372036854775807})", 400, kBadBody},
      {"timeout beyond 64 bits", "POST", "/v1/workflows",
       R"({"name":"a","timeout_sec":9223372036854775808})", 400, kBadBody},
      // Sizes.
      {"tenant of 256 bytes", "POST", "/v1/admin/api-keys",
       R"({"tenant_id":")" + longText + R"(","name":"n"})", 400, kBadBody, kAdminKey},
      {"tenant of 1 MiB", "POST", "/v1/admin/api-keys", R"({"tenant_id":")" + hugeText + R"("})",
       400, kBadBody, kAdminKey},
      {"key name of 256 bytes", "POST", "/v1/admin/api-keys",
       R"({"tenant_id":"a","name":")" + longText + R"("})", 400, kBadBody, kAdminKey},
      // Types.
      {"name a number", "POST", "/v1/workflows", R"({"name":1})", 400, kBadBody},
      {"tasks an object", "POST", "/v1/workflows", R"({"name":"a","tasks":{}})", 400, kBadBody},
      {"max_attempts a fraction", "POST", "/v1/workflows",
       R"({"name":"a","tasks":[{"name":"t","max_attempts":1.5}]})", 400, kBadBody},
      {"body an array", "POST", "/v1/tasks/" + task + "/fail", R"(["x"])", 400, kBadBody},
      {"tenant a list", "POST", "/v1/admin/api-keys", R"({"tenant_id":["a"]})", 400, kBadBody,
       kAdminKey},
      // Path ids that no row can have answer like any unknown id.
      {"workflow id not UTF-8", "GET", "/v1/workflows/%ff%fe", "", 404,
       "{\"error\":\"not found\"}\n"},
      {"workflow id with NUL", "GET", "/v1/workflows/wf%00x", "", 404,
       "{\"error\":\"not found\"}\n"},
      {"tasks of a workflow id not UTF-8", "GET", "/v1/workflows/%ff%fe/tasks", "", 404,
       "{\"error\":\"workflow not found\"}\n"},
      {"cancel id not UTF-8", "POST", "/v1/workflows/%ff/cancel", "", 409,
       "{\"error\":\"workflow not found or not cancellable\"}\n"},
      {"cancel id with NUL", "POST", "/v1/workflows/%00/cancel", "", 409,
       "{\"error\":\"workflow not found or not cancellable\"}\n"},
      {"complete id not UTF-8", "POST", "/v1/tasks/%c3%28/complete", "{}", 404,
       "{\"error\":\"task not found\"}\n"},
      {"complete id with NUL and bad body", "POST", "/v1/tasks/t%00/complete", "{", 404,
       "{\"error\":\"task not found\"}\n"},
      {"fail id not UTF-8", "POST", "/v1/tasks/%ed%a0%80/fail", R"({"error":"x"})", 404,
       "{\"error\":\"task not found\"}\n"},
      {"status filter not UTF-8", "GET", "/v1/workflows?status=%ff", "", 200, "[]\n"},
      {"status filter with NUL", "GET", "/v1/workflows?status=running%00", "", 200, "[]\n"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the loop goes on after a mismatch.
    SCOPED_TRACE(c.what);
    Reply r = call(c.method, c.path, c.key.empty() ? key : c.key, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // One comparison after the whole table: it shows that something was changed, but not by which
  // case.
  EXPECT_EQ(snapshot(), before);
  // Searches the whole log since the server started, so the setup requests must not log an error
  // either.
  EXPECT_EQ(server_->output().find(R"("level":"ERROR")"), std::string::npos) << server_->output();
}

// The limits sit exactly where the databases stop: the largest accepted
// values are stored and read back unchanged on both.
TEST_P(APITest, LargestAcceptedValuesAreKeptExactly) {
  const std::string key = keyFor("edge");
  const std::string id = createWorkflow(
      key,
      R"({"name":"a\\u0000","input":{"k":"\\u0000 \ud83d\ude00"},"timeout_sec":4611686018427387904,)"
      R"("tasks":[{"name":"t","max_attempts":2147483647},{"name":"u","max_attempts":-2147483648}]})");
  Reply got = call("GET", "/v1/workflows/" + id, key);
  EXPECT_EQ(jsonField(got.body, "name"), "a\\u0000");
  // The input is kept as JSON text, so its escapes are still there after jsonField has decoded the
  // string around it.
  EXPECT_EQ(jsonField(got.body, "input"), R"({"k":"\\u0000 \ud83d\ude00"})");
  EXPECT_EQ(jsonInt(got.body, "timeout_sec"), 4611686018427387904LL);
  // No WHERE is needed: the database is new and holds just these two tasks, so MAX and MIN pick
  // one each.
  EXPECT_EQ(sql("SELECT MAX(max_attempts) || ',' || MIN(max_attempts) FROM tasks"),
            "2147483647,-2147483648");
  // Claiming makes the workflow running, which puts its deadline in an index.
  Reply polled = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":5})");
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(jsonField(call("GET", "/v1/workflows/" + id, key).body, "status"), "running");

  // The tenant and the key name are both at the limit of 255 bytes, so one request covers both.
  const std::string tenant(255, 't');
  Reply issued =
      call("POST", "/v1/admin/api-keys", kAdminKey,
           R"({"tenant_id":")" + tenant + R"(","name":")" + std::string(255, 'n') + "\"}");
  EXPECT_EQ(issued.status, 201) << issued.body;
  EXPECT_EQ(jsonField(issued.body, "tenant_id"), tenant);
}

// A long failure text is clipped in the log only: the log gets its first
// 4 KiB (less the start of a character the cut would split) and a mark, the
// database the whole text.
TEST_P(APITest, LongErrorTextIsClippedInTheLogOnly) {
  const std::string key = keyFor("acme");
  // With a single attempt the first failure is final, which leads to the "task permanently failed"
  // line awaited below instead of a retry.
  createWorkflow(key, R"({"name":"w","tasks":[{"name":"t","max_attempts":1}]})");
  Reply polled = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":5})");
  ASSERT_EQ(polled.status, 200) << polled.body;
  const std::string task = jsonField(polled.body, "task_id");
  // "é" takes bytes 4095 and 4096, so a cut at 4096 would split it.
  const std::string text = std::string(4095, 'x') + "\xc3\xa9" + std::string(20000, 'y');
  Reply failed = call("POST", "/v1/tasks/" + task + "/fail", key, R"({"error":")" + text + "\"}");
  ASSERT_EQ(failed.status, 200) << failed.body;
  // The log is read separately from the reply, so the test waits for the line before searching it.
  ASSERT_TRUE(server_->waitForOutput("task permanently failed"));
  // The three escaped bytes are the UTF-8 form of an ellipsis. The closing quote and brace make
  // sure that nothing follows the mark.
  const std::string logged = "\"error\":\"" + std::string(4095, 'x') + "\xe2\x80\xa6(truncated)\"}";
  EXPECT_NE(server_->output().find(logged), std::string::npos);
  // Catches the cut-off tail in any other log line too; ids are hex digits and cannot contain a y.
  EXPECT_EQ(server_->output().find("yyyy"), std::string::npos);
  EXPECT_EQ(sql("SELECT error FROM tasks WHERE id = '" + task + "'"), text);
}

}  // namespace
}  // namespace ravlin::e2e
