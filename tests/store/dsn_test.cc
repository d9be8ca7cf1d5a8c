#include "store/dsn.h"

#include <gtest/gtest.h>

#include "store/migrate.h"
#include "store/workflows.h"

namespace ravlin::store {
namespace {

TEST(ParseDSN, ChoosesDriverByExactPrefix) {
  struct Case {
    std::string_view dsn, driver, conn;
  };
  const Case cases[] = {
      {"postgres://u:p@h:5432/db?sslmode=disable", "postgres",
       "postgres://u:p@h:5432/db?sslmode=disable"},
      {"postgresql://u@h/db", "postgres", "postgresql://u@h/db"},
      {"sqlite://data/app.db", "sqlite", "data/app.db"},
      {"sqlite://sqlite://x.db", "sqlite", "sqlite://x.db"},  // prefix removed once
      {"sqlite://", "sqlite", ""},
      {"POSTGRES://u@h/db", "sqlite", "POSTGRES://u@h/db"},  // case matters
      {"Postgresql://u@h/db", "sqlite", "Postgresql://u@h/db"},
      {"host=db dbname=app", "sqlite", "host=db dbname=app"},  // key=value names a file
      {"ravlin.db", "sqlite", "ravlin.db"},
      {"/var/lib/r.db", "sqlite", "/var/lib/r.db"},
      {"postgres:/u@h/db", "sqlite", "postgres:/u@h/db"},
      {"", "sqlite", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto [driver, conn] = parseDSN(c.dsn);
    EXPECT_EQ(driver, c.driver);
    EXPECT_EQ(conn, c.conn);
  }
}

TEST(MaskDSNPassword, HidesEveryPasswordForm) {
  struct Case {
    std::string_view dsn, want;
  };
  const Case cases[] = {
      {"postgres://user:secret@host/db", "postgres://user:xxxxx@host/db"},
      {"postgresql://user:s3cr3t@host:5432/db?sslmode=disable",
       "postgresql://user:xxxxx@host:5432/db?sslmode=disable"},
      {"postgres://user:p@ss@host/db", "postgres://user:xxxxx@host/db"},  // last @ ends it
      {"postgres://user:@host/db", "postgres://user:xxxxx@host/db"},
      {"postgres://user@host/db", "postgres://user@host/db"},
      {"postgres://host/db?user=a@b", "postgres://host/db?user=a@b"},  // @ after the host
      {"postgres://host:5432", "postgres://host:5432"},
      // libpq ends the user information only at an "@" (before any "/"), so
      // "?" and "#" before it are the password's, and it knows no fragment.
      {"postgres://user:pa?ss@host/db", "postgres://user:xxxxx@host/db"},
      {"postgres://user:pa#ss@host/db?sslmode=disable",
       "postgres://user:xxxxx@host/db?sslmode=disable"},
      {"postgres://user:pa?password=x@host/db", "postgres://user:xxxxx@host/db"},
      {"postgres://u@h/db?application_name=a#&password=secret",
       "postgres://u@h/db?application_name=a#&password=xxxxx"},
      // Parameters start after the user information's "@", even when a later
      // value holds an "@" of its own; overlapping secrets are hidden as one.
      {"postgres://u@h?password=s&user=a@b", "postgres://u@h?password=xxxxx&user=a@b"},
      {"postgres://u:p@x?password=y@h/db", "postgres://u:xxxxx"},
      {"sqlite://u:p@x.db", "sqlite://u:p@x.db"},
      // Secret query parameters, names percent-decoded as libpq does.
      {"postgres://u@h/db?password=secret", "postgres://u@h/db?password=xxxxx"},
      {"postgres://u:p@h/db?sslmode=disable&password=s%20t&x=1#f",
       "postgres://u:xxxxx@h/db?sslmode=disable&password=xxxxx&x=1#f"},
      {"postgresql://h?pass%77ord=s&sslpassword=k",
       "postgresql://h?pass%77ord=xxxxx&sslpassword=xxxxx"},
      {"postgres://h/db?passwords=x&user=password", "postgres://h/db?passwords=x&user=password"},
      {"postgres://h/db#password=x", "postgres://h/db#password=x"},  // a fragment is no parameter
      // The key/value form, plain, spaced, quoted and escaped.
      {"host=db password=secret", "host=db password=xxxxx"},
      {"password=a\\ b dbname=x", "password=xxxxx dbname=x"},
      {"host=db password = 'se cret\\' x' user=u", "host=db password = xxxxx user=u"},
      {"password='' sslpassword=k", "password=xxxxx sslpassword=xxxxx"},
      {"password='unterminated", "password=xxxxx"},
      {"mypassword=x /data/password=1.db", "mypassword=x /data/password=1.db"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(MaskDSNPassword(c.dsn), c.want);
  }
}

TEST(HideDSNSecrets, HidesEachSecretWhereverTheTextQuotesIt) {
  struct Case {
    std::string_view text, dsn, want;
  };
  const Case cases[] = {
      {"invalid percent-encoded token: \"50%off\"", "postgres://u:50%off@h/db",
       "invalid percent-encoded token: \"xxxxx\""},
      {"bad URI: \"postgres://u:pw@[::1/db\"", "postgres://u:pw@[::1/db",
       "bad URI: \"postgres://u:xxxxx@[::1/db\""},
      {"a=k&b=k2 k", "postgres://h/db?password=k&sslpassword=k2", "a=xxxxx&b=xxxxx xxxxx"},
      {"connection refused", "postgres://u:pw@h/db", "connection refused"},
      {"user u at h", "postgres://u@h/db?password=", "user u at h"},  // nothing to hide
      {"x='a b'", "host=h password='a b'", "x=xxxxx"},
      // An unescaped "@": the client library ends the password at the first
      // one and quotes the rest of it as part of the host name.
      {"could not translate host name \"2024@h\" to address", "postgres://u:Hunter@2024@h/db",
       "could not translate host name \"xxxxx@h\" to address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HideDSNSecrets(c.text, c.dsn), c.want);
  }
}

TEST(Rebind, NumbersEveryQuestionMarkForPostgresOnly) {
  struct Case {
    std::string_view query, postgres;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"UPDATE t SET a = ?, b = ? WHERE id = ?", "UPDATE t SET a = $1, b = $2 WHERE id = $3"},
      {"SELECT '?' WHERE x = ?", "SELECT '$1' WHERE x = $2"},  // quotes are not special
      {"-- ?\nSELECT \"?\"", "-- $1\nSELECT \"$2\""},
      {"??????????", "$1$2$3$4$5$6$7$8$9$10"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rebindFor("postgres", c.query), c.postgres);
    EXPECT_EQ(rebindFor("sqlite", c.query), c.query);
  }
}

TEST(MigrationNumber, ReadsLikeScanfInteger) {
  struct Case {
    std::string_view name;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"001_initial.sql", 1},
      {"002_depends_on.sql", 2},
      {"10-add-index.sql", 10},
      {"2_b.sql", 2},
      {" \t7_x.sql", 7},  // blanks skipped
      {"+3_x.sql", 3},
      {"-1_x.sql", -1},
      {"000_x.sql", 0},
      {"9223372036854775807_max.sql", INT64_MAX},
      {"-9223372036854775808_min.sql", INT64_MIN},
      {"9223372036854775808_over.sql", std::nullopt},
      {"-9223372036854775809_under.sql", std::nullopt},
      {"99999999999999999999999.sql", std::nullopt},
      {"initial.sql", std::nullopt},
      {"v3_x.sql", std::nullopt},
      {"-x.sql", std::nullopt},
      {"+.sql", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migrationNumber(c.name), c.want);
  }
}

TEST(ListWorkflowsStatement, PlaceholdersInTenantStatusLimitOffsetOrder) {
  Statement st = listWorkflowsStatement("postgres", "acme", "running", 20, 40);
  EXPECT_EQ(st.sql,
            "SELECT id, name, tenant_id, status, input, output, error, timeout_sec, created_at, "
            "updated_at FROM workflows WHERE tenant_id = $1 AND status = $2 ORDER BY created_at "
            "DESC LIMIT $3 OFFSET $4");
  std::vector<Arg> want{std::string_view("acme"), std::string_view("running"), int64_t{20},
                        int64_t{40}};
  EXPECT_EQ(st.args, want);

  Statement all = listWorkflowsStatement("postgres", "acme", "", 5, 0);
  EXPECT_TRUE(all.sql.ends_with("WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3"))
      << all.sql;
  EXPECT_EQ(all.args.size(), 3u);

  Statement lite = listWorkflowsStatement("sqlite", "acme", "running", 20, 40);
  EXPECT_TRUE(
      lite.sql.ends_with("WHERE tenant_id = ? AND status = ? ORDER BY created_at DESC "
                         "LIMIT ? OFFSET ?"))
      << lite.sql;
}

}  // namespace
}  // namespace ravlin::store
