/*
 * Runs end-to-end checks of a workflow's task listing, both as the JSON reply of GET
 * /v1/workflows/<id>/tasks and as the table the command line prints from it. Each test creates
 * workflows over HTTP and, where it needs other task states, drives them through poll, fail and
 * complete calls before reading the listing back. Claims depend on which task is ready first, so
 * the order of creates, claims and SQL updates decides which task a step acts on. Expected output
 * is mostly compared whole, so a new field or column means updating the literals here.
 */
#include <regex>

#include <gtest/gtest.h>

#include "e2e/api_fixture.h"

namespace ravlin::e2e {
namespace {

class TasksTest : public APITest {
 protected:
  // An empty key leaves RAVLIN_ADMIN_KEY out of the map altogether, which is how the missing-key
  // case is run.
  CLIResult cli(const std::vector<std::string>& args, const std::string& key) const {
    std::map<std::string, std::string> env = {{"RAVLIN_URL", server_->url()}};
    if (!key.empty()) env["RAVLIN_ADMIN_KEY"] = key;
    return runCLI(args, env);
  }

  // Claims the one ready task of the key's tenant; returns its id.
  std::string claim(const std::string& key) const {
    // The poll waits up to 5 s for a task. When several are ready, the caller must arrange which
    // comes first. EXPECT is used because ASSERT cannot return from a non-void function, so after
    // a failed poll the test goes on with whatever id was read.
    Reply poll = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":5})");
    EXPECT_EQ(poll.status, 200) << poll.body;
    return jsonField(poll.body, "task_id");
  }

  // Every task id in a tasks reply, in order.
  static std::vector<std::string> ids(const std::string& body) {
    std::vector<std::string> out;
    // The quote before id keeps "task_id" keys from matching, and the task_ prefix leaves out
    // workflow ids.
    std::regex id(R"re("id":"(task_[0-9a-f]{16})")re");
    for (std::sregex_iterator it(body.begin(), body.end(), id), end; it != end; ++it)
      out.push_back((*it)[1]);
    return out;
  }
};

TEST_P(TasksTest, TasksComeInCreationOrderWithEveryField) {
  std::string key = keyFor("acme");
  // More tasks than a lucky order would give, named against every sort order
  // (name, id) that could pass for creation order.
  std::string tasks = R"({"name":"z","input":{"k":[1, 2]},"max_attempts":5},)"
                      R"({"name":"a <b>","depends_on":["z"]},)"
                      R"({"name":"m","depends_on":["z","a <b>"],"max_attempts":1})";
  std::vector<std::string> names = {"z", "a <b>", "m"};
  // Gives n9 down to n0 at indexes 3 to 12, 13 tasks in all; the index checks below rely on z at 0
  // and n9 at 3.
  for (int i = 9; i >= 0; --i) {
    tasks += R"(,{"name":"n)" + std::to_string(i) + R"("})";
    names.push_back("n" + std::to_string(i));
  }
  std::string id = createWorkflow(key, R"({"name":"dag","tasks":[)" + tasks + "]}");
  // Fixed times let the whole body be compared as text. They also make every created_at equal, so
  // the listing cannot get its order from that column alone.
  sql("UPDATE tasks SET created_at = 1700000000, updated_at = 1700000001 WHERE workflow_id = '" +
      id + "'");

  Reply r = call("GET", "/v1/workflows/" + id + "/tasks", key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  std::vector<std::string> taskIDs = ids(r.body);
  ASSERT_EQ(taskIDs.size(), names.size()) << r.body;
  std::string want = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = std::regex_replace(names[i], std::regex("<"), "\\u003c");
    name = std::regex_replace(name, std::regex(">"), "\\u003e");
    // Only z and m set max_attempts; the rest show the default of 3.
    std::string attempts = i == 0 ? "5" : i == 2 ? "1" : "3";
    std::string deps = i == 1 ? R"(["z"])" : i == 2 ? R"(["z","a \u003cb\u003e"])" : "[]";
    // Input comes back as a string holding the JSON text as sent, including the blank in [1, 2]; a
    // task without input shows an empty string.
    std::string input = i == 0 ? R"({\"k\":[1, 2]})" : "";
    if (i > 0) want += ",";
    want += R"({"id":")" + taskIDs[i] + R"(","name":")" + name +
            R"(","status":"pending","attempt":0,"max_attempts":)" + attempts + R"(,"depends_on":)" +
            deps + R"(,"input":")" + input +
            R"(","output":"","error":"","scheduled_at":0,"created_at":1700000000,)"
            R"("updated_at":1700000001,"lease_sec":0,"lease_expires_at":0})";
  }
  EXPECT_EQ(r.body, want + "]\n");

  // A failed attempt and a completion show up in place, the order unchanged.
  // z and n9..n0 are ready; claims take the earliest scheduled: z, then n9.
  sql("UPDATE tasks SET scheduled_at = 2 WHERE workflow_id = '" + id + "' AND name LIKE 'n_'");
  // Must follow the update above, whose 'n_' pattern also matches n9 and would set it back to 2.
  // The result is z at 0, n9 at 1 and n8 to n0 at 2, while the two dependents of z are not ready.
  sql("UPDATE tasks SET scheduled_at = 1 WHERE workflow_id = '" + id + "' AND name = 'n9'");
  std::string z = claim(key);
  ASSERT_EQ(z, taskIDs[0]);
  // With 1 of 5 attempts used, z returns to pending with a later scheduled_at, so the next claim
  // passes it over and gets n9.
  ASSERT_EQ(call("POST", "/v1/tasks/" + z + "/fail", key, R"({"error":"disk full\nretry"})").status,
            200);
  std::string n9 = claim(key);
  ASSERT_EQ(n9, taskIDs[3]);
  ASSERT_EQ(call("POST", "/v1/tasks/" + n9 + "/complete", key, R"({"output":{"rows":3}})").status,
            200);
  r = call("GET", "/v1/workflows/" + id + "/tasks", key);
  EXPECT_EQ(ids(r.body), taskIDs);
  std::smatch m;
  // The retry time depends on the clock, so it is captured rather than compared. The match refers
  // into r.body and must be read before r is assigned again.
  ASSERT_TRUE(std::regex_search(
      r.body, m,
      std::regex(
          R"re(\{"id":")re" + z +
          R"re(","name":"z","status":"pending","attempt":1,"max_attempts":5,"depends_on":\[\],)re"
          R"re("input":"\{\\"k\\":\[1, 2\]\}","output":"","error":"disk full\\nretry",)re"
          R"re("scheduled_at":(\d+),)re")))
      << r.body;
  EXPECT_GT(std::stoll(m[1]), 1700000000);
  EXPECT_NE(r.body.find(R"("name":"n9","status":"completed","attempt":1,"max_attempts":3,)"
                        R"("depends_on":[],"input":"","output":"{\"rows\":3}","error":"")"),
            std::string::npos)
      << r.body;

  // A leased attempt shows its lease as the poll handed it out.
  Reply poll = call("POST", "/v1/workers/poll", key, R"({"timeout_sec":5,"lease_sec":30})");
  ASSERT_EQ(poll.status, 200) << poll.body;
  // From here m refers into poll.body, so it stays valid when r is replaced below.
  ASSERT_TRUE(std::regex_search(poll.body, m, std::regex(R"re("lease_expires_at":(\d+))re")))
      << poll.body;
  r = call("GET", "/v1/workflows/" + id + "/tasks", key);
  EXPECT_NE(r.body.find("{\"id\":\"" + jsonField(poll.body, "task_id") + "\""), std::string::npos);
  // z is pending and n9 completed, so the task just leased is the only one that can match.
  EXPECT_NE(r.body.find(R"("status":"running","attempt":1,)"), std::string::npos) << r.body;
  // The closing brace makes the whole number match, not just its leading digits.
  EXPECT_NE(r.body.find(R"("lease_sec":30,"lease_expires_at":)" + m[1].str() + "}"),
            std::string::npos)
      << r.body;
}

TEST_P(TasksTest, OnlyTheCallersTenantAndKnownWorkflows) {
  std::string acme = keyFor("acme");
  std::string other = keyFor("other");
  std::string id = createWorkflow(acme, R"({"name":"w","tasks":[{"name":"t"}]})");
  std::string empty = createWorkflow(acme, R"({"name":"no tasks"})");
  struct Case {
    const char* name;
    std::string key;
    std::string path;
    long status;
    std::string body;
  };
  // Another tenant's workflow and an unknown id give the same 404 and body, so a caller cannot
  // tell whether the id exists. A workflow without tasks is a 200 with an empty array.
  const Case cases[] = {
      {"another tenant", other, "/v1/workflows/" + id + "/tasks", 404,
       "{\"error\":\"workflow not found\"}\n"},
      {"unknown id", acme, "/v1/workflows/wf_0000000000000000/tasks", 404,
       "{\"error\":\"workflow not found\"}\n"},
      {"no key", "", "/v1/workflows/" + id + "/tasks", 401, "{\"error\":\"missing api key\"}\n"},
      {"no tasks", acme, "/v1/workflows/" + empty + "/tasks", 200, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("GET", c.path, c.key);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  // The owner still gets its task, so the 404 for the other tenant is not due to a bad id.
  EXPECT_EQ(ids(call("GET", "/v1/workflows/" + id + "/tasks", acme).body).size(), 1u);
  EXPECT_EQ(call("POST", "/v1/workflows/" + id + "/tasks", acme).headers["allow"], "GET, HEAD");
}

TEST_P(TasksTest, CommandPrintsAlignedTable) {
  std::string key = keyFor("acme");
  std::string id = createWorkflow(key, R"({"name":"w","tasks":[
      {"name":"extract"},
      {"name":"transform","depends_on":["extract"],"max_attempts":1},
      {"name":"load","depends_on":["extract","transform"]}]})");
  std::string extract = claim(key);
  ASSERT_EQ(call("POST", "/v1/tasks/" + extract + "/complete", key, "{}").status, 200);
  std::string transform = claim(key);
  // With max_attempts 1 the first failure is final. The error spans several lines, and the table
  // below shows only the first, "bad row 7".
  ASSERT_EQ(call("POST", "/v1/tasks/" + transform + "/fail", key,
                 R"({"error":"bad row 7\n  at parse()\r\n"})")
                .status,
            200);

  CLIResult got = cli({"workflows", "tasks", id}, key);
  EXPECT_EQ(got.status, 0);
  // Each column is as wide as its longest cell plus two blanks: "transform" makes NAME 9 + 2 = 11
  // wide. ERROR is not padded, so rows without an error end in the blanks of DEPENDS_ON.
  EXPECT_EQ(got.out,
            "NAME       STATUS     ATTEMPT  DEPENDS_ON         ERROR\n"
            "extract    completed  1/3                         \n"
            "transform  failed     1/1      extract            bad row 7\n"
            "load       pending    0/3      extract,transform  \n");

  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::string out;
  };
  // The reply body ends in its own line feed and the command adds another, hence the two at the
  // end of the 404 and 401 texts.
  const Case failures[] = {
      {{"workflows", "tasks"}, key, "Usage: ravlin workflows tasks <id>\n"},
      {{"workflows", "tasks", "wf_missing"},
       key,
       "Error 404: {\"error\":\"workflow not found\"}\n\n"},
      {{"workflows", "tasks", id},
       keyFor("other"),
       "Error 404: {\"error\":\"workflow not found\"}\n\n"},
      {{"workflows", "tasks", id}, "", "Error 401: {\"error\":\"missing api key\"}\n\n"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.out);
    CLIResult r = cli(c.args, c.key);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

// Names and errors are the tenant's text, and a terminal obeys the control
// characters in what it prints: a carriage return and an escape sequence in
// a name would print a forged row ("charge-card completed") over the real one,
// and others retitle the window or hide what follows. They are shown escaped.
TEST_P(TasksTest, CommandShowsControlCharactersEscaped) {
  std::string key = keyFor("acme");
  struct Case {
    const char* what;
    std::string name;   // JSON text of the task's name
    std::string error;  // JSON text of its failure, empty for none
    std::string row;    // the row printed, without its trailing blanks
  };
  // Cases with an error come first on purpose of the claim: those without one leave their task
  // ready under the same key, and a later claim could pick that up instead.
  const Case cases[] = {
      {"a forged row", R"("x\rcharge-card  completed  1/1\u001b[8m")", R"("card declined")",
       R"(x\u000dcharge-card  completed  1/1\u001b[8m  failed  1/1  card declined)"},
      {"a window title", R"("t")", R"("bad\u001b]0;owned\u0007 row")",
       R"(t  failed  1/1  bad\u001b]0;owned\u0007 row)"},
      {"a line feed in a name", R"("a\nb")", "", R"(a\u000ab  pending  0/1)"},
      {"C1 controls and DEL", R"("c\u009b2J\u007f")", "", R"(c\u009b2J\u007f  pending  0/1)"},
      {"text that is not control", R"("naïve 名前 \\ \"q\"")", "",
       R"(naïve 名前 \ "q"  pending  0/1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One attempt makes a failure final, so a failed case leaves no retry behind for the next
    // claim.
    std::string id = createWorkflow(
        key, R"({"name":"w","tasks":[{"name":)" + c.name + R"(,"max_attempts":1}]})");
    if (!c.error.empty()) {
      std::string task = claim(key);
      ASSERT_EQ(
          call("POST", "/v1/tasks/" + task + "/fail", key, R"({"error":)" + c.error + "}").status,
          200);
    }
    CLIResult got = cli({"workflows", "tasks", id}, key);
    EXPECT_EQ(got.status, 0);
    // The one task's row, its columns closed up to two blanks apart.
    std::string row = got.out.substr(got.out.find('\n') + 1);
    ASSERT_FALSE(row.empty());
    ASSERT_EQ(row.back(), '\n') << got.out;
    row.pop_back();
    EXPECT_EQ(row.find('\n'), std::string::npos) << got.out;
    // Padding varies with the length of each name, so runs of blanks shrink to two; the double
    // blanks inside the forged name stay as they are.
    row = std::regex_replace(row, std::regex(" {2,}"), "  ");
    row = std::regex_replace(row, std::regex(" +$"), "");
    EXPECT_EQ(row, c.row) << got.out;
  }
}

// Each test runs once per value, and the value becomes the suffix of the test's name, where gtest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, TasksTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ravlin::e2e
