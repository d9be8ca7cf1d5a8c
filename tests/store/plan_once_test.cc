// Statements marked to be planned once: one plan for every run, made to read
// through the index even when the table was empty, and a connection whose
// settings are its own again afterwards, whether the statement worked or not.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/pg_conn.h"
#include "store_fixture.h"

namespace ravlin::store {
namespace {

using base::Context;

class PlanOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVLIN_NEED_DATABASE(std::string("postgres"));
    const std::string url = testing::envOr("RAVLIN_TEST_PG");
    auto conn = PGConn::Open(url);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(conn).value();
    // Empty and analysed as such: a plan made now by the usual rules reads
    // the whole table, which is cheapest while it is empty.
    ASSERT_FALSE(conn_->ExecScript(
        "CREATE TEMP TABLE items (id text PRIMARY KEY, n int NOT NULL); ANALYZE items;"));
  }

  std::string one(const std::string& sql) {
    auto c = conn_->Query(Context::Background(), sql, {});
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok() || !(*c)->Next()) return "<no row>";
    auto v = (*c)->row().Text(0);
    return v.ok() ? *v : "<not text>";
  }
  // The connection's own planning settings, as a statement of its own sees them.
  std::string settings() {
    return one(
        "SELECT current_setting('plan_cache_mode') || ' ' || "
        "current_setting('enable_seqscan')");
  }
  base::Result<int64_t> bump(std::string_view ids) {
    const std::vector<Arg> args{ids};
    return conn_->Exec(Context::Background(), kBump, args);
  }

  const std::string kBump =
      std::string(kPlanOnce) + "UPDATE items SET n = n + 1 WHERE id = ANY($1::text[])";
  std::unique_ptr<Conn> conn_;
};

TEST_F(PlanOnceTest, OnePlanThroughTheIndexForEveryRun) {
  auto first = bump("{a}");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 0);
  ASSERT_FALSE(
      conn_->ExecScript("INSERT INTO items SELECT 'k' || g, 0 FROM generate_series(1, 5000) g"));
  for (std::string_view ids : {"{k1,k2}", "{k3}", "{k4,k5,k6,k7}"}) {
    auto n = bump(ids);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  EXPECT_EQ(one("SELECT sum(n)::text FROM items"), "7");
  EXPECT_EQ(one("SELECT generic_plans || ' ' || custom_plans FROM pg_prepared_statements "
                "WHERE statement LIKE '/* plan once */%'"),
            "4 0");
  // The plan kept is the one made while the table was empty.
  const std::string name =
      one("SELECT name FROM pg_prepared_statements WHERE statement LIKE '/* plan once */%'");
  ASSERT_FALSE(conn_->ExecScript("SET plan_cache_mode = force_generic_plan"));
  auto plan = conn_->Query(Context::Background(), "EXPLAIN EXECUTE " + name + "('{k1}')", {});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::string text;
  while ((*plan)->Next())
    text += (*plan)->row().Text(0).value() + "\n";
  ASSERT_FALSE(conn_->ExecScript("RESET plan_cache_mode"));
  EXPECT_NE(text.find("items_pkey"), std::string::npos) << text;
  EXPECT_EQ(text.find("Seq Scan"), std::string::npos) << text;
  EXPECT_EQ(settings(), "auto on");
}

// The settings hold only for the marked statement: the next statement of the
// same transaction plans as usual, and a failure leaves nothing behind.
TEST_F(PlanOnceTest, TheConnectionKeepsItsSettings) {
  ASSERT_FALSE(conn_->ExecScript("INSERT INTO items VALUES ('a', 0)"));
  const std::string failing =
      std::string(kPlanOnce) + "UPDATE items SET n = n / 0 WHERE id = ANY($1::text[])";
  const std::vector<Arg> a{std::string_view("{a}")};
  struct Case {
    const char* name;
    bool inTransaction;
    bool fails;
  };
  for (const Case& c :
       {Case{"alone", false, false}, Case{"alone, failing", false, true},
        Case{"in a transaction", true, false}, Case{"in a transaction, failing", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.inTransaction) {
      ASSERT_TRUE(conn_->DeferBegin());
    }
    auto r = conn_->Exec(Context::Background(), c.fails ? failing : kBump, a);
    EXPECT_EQ(r.ok(), !c.fails);
    if (c.inTransaction) {
      if (!c.fails) {
        EXPECT_EQ(settings(), "auto on");
      }
      ASSERT_FALSE(conn_->ExecScript(c.fails ? "ROLLBACK" : "COMMIT"));
    }
    EXPECT_FALSE(conn_->broken());
    EXPECT_EQ(settings(), "auto on");
  }
  EXPECT_EQ(one("SELECT n::text FROM items WHERE id = 'a'"), "2");
}

// Statements run together: marked ones next to each other share the
// settings, an unmarked one between them plans as usual, and the connection
// is its own again afterwards, whether the run worked or failed.
TEST_F(PlanOnceTest, StatementsRunTogetherKeepTheSettingsToTheMarkedOnes) {
  ASSERT_FALSE(conn_->ExecScript("INSERT INTO items VALUES ('a', 0)"));
  auto* pg = dynamic_cast<PGConn*>(conn_.get());
  ASSERT_NE(pg, nullptr);
  const std::string seen =
      "SELECT current_setting('plan_cache_mode') || ' ' || current_setting('enable_seqscan')";
  const std::string failing =
      std::string(kPlanOnce) + "UPDATE items SET n = n / 0 WHERE id = ANY($1::text[])";
  const std::vector<Arg> a{std::string_view("{a}")};
  const std::vector<PGConn::Statement> ok = {
      {kBump, a}, {kBump, a}, {seen, {}}, {kBump, a}, {seen, {}}};
  auto r = pg->RunAtomically(Context::Background(), ok);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), ok.size());
  for (size_t i : {size_t{2}, size_t{4}}) {
    ASSERT_TRUE((*r)[i].rows->Next());
    EXPECT_EQ((*r)[i].rows->row().Text(0).value(), "auto on") << "statement " << i;
  }
  EXPECT_EQ((*r)[0].changed, 1);
  EXPECT_EQ(one("SELECT n::text FROM items WHERE id = 'a'"), "3");
  EXPECT_EQ(one("SELECT generic_plans || ' ' || custom_plans FROM pg_prepared_statements "
                "WHERE statement LIKE '/* plan once */%'"),
            "3 0");
  EXPECT_EQ(settings(), "auto on");

  const std::vector<PGConn::Statement> bad = {{kBump, a}, {failing, a}, {kBump, a}};
  int failed = -1;
  auto f = pg->RunAtomically(Context::Background(), bad, &failed);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(conn_->broken());
  EXPECT_EQ(settings(), "auto on");
  EXPECT_EQ(one("SELECT n::text FROM items WHERE id = 'a'"), "3") << "nothing of it stays";
}

}  // namespace
}  // namespace ravlin::store
