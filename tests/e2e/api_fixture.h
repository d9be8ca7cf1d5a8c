/*
 * Gives API tests a live server and short helpers to talk to it. SetUp picks the database and
 * keeps its location in dsn_, so a test can reach the same data in two ways: over HTTP through
 * call, or straight in the tables through sql. Tests get a key from keyFor first and pass it to
 * the later calls.
 */
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace ravlin::e2e {

inline constexpr char kAdminKey[] = "admin-secret";

// Starts one server per test on a fresh database of the parameter's kind
// ("sqlite" or "postgres"), with authentication on.
class APITest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      // GTEST_SKIP returns from SetUp and the test body does not run, so nothing uses the null
      // server_.
      if (!pgAvailable()) GTEST_SKIP() << "no test PostgreSQL";
      dsn_ = freshPostgresURL();
    } else {
      dsn_ = tempDir() + "/api.db";
    }
    server_ = std::make_unique<Server>(
        Server::OnPort(freePort(), {{"RAVLIN_DB", dsn_}, {"RAVLIN_ADMIN_KEY", kAdminKey}}));
  }

  std::string url(const std::string& path) const { return server_->url() + path; }

  Reply call(const std::string& method, const std::string& path, const std::string& key,
             const std::string& body = "") const {
    std::vector<std::string> headers;
    // An empty key sends no Authorization header at all.
    if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
    return request(method, url(path), body, headers);
  }

  // Issues a key for `tenant` through the admin endpoint.
  std::string keyFor(const std::string& tenant) const {
    Reply r = call("POST", "/v1/admin/api-keys", kAdminKey,
                   R"({"tenant_id":")" + tenant + R"(","name":"test"})");
    // ASSERT_EQ would not compile here, as it needs a function returning void.
    EXPECT_EQ(r.status, 201) << r.body;
    return jsonField(r.body, "key");
  }

  std::string createWorkflow(const std::string& key, const std::string& body) const {
    Reply r = call("POST", "/v1/workflows", key, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return jsonField(r.body, "id");
  }

  std::string sql(const std::string& statement) const { return execSQL(dsn_, statement); }

  // Waits until the workflow reaches `status` (the scheduler runs once a second).
  std::string waitForStatus(const std::string& key, const std::string& id,
                            const std::string& status) const {
    Reply r;
    // 100 tries 50 ms apart give about 5 s, plus the time the requests take.
    for (int i = 0; i < 100; ++i) {
      r = call("GET", "/v1/workflows/" + id, key);
      if (jsonField(r.body, "status") == status) return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "workflow " << id << " never became " << status << ": " << r.body;
    return r.body;
  }

  std::string dsn_;
  std::unique_ptr<Server> server_;
};

}  // namespace ravlin::e2e
