#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/dsn.h"
#include "store_fixture.h"

namespace ravlin::store::testing {
namespace {

namespace fs = std::filesystem;

std::string openError(std::string_view dsn) {
  auto opened = Store::Open(dsn);
  if (opened.ok()) return "<opened>";
  return opened.error().message();
}

TEST(Open, FailuresNameTheStep) {
  struct Case {
    std::string dsn, prefix;
  };
  const Case cases[] = {
      {"/nonexistent-ravlin-dir/sub/r.db", "ping sqlite: unable to open database file"},
      {"sqlite:///nonexistent-ravlin-dir/r.db", "ping sqlite: "},
      // Nothing listens on port 1: refused at once.
      {"postgres://postgres@127.0.0.1:1/db?sslmode=disable&connect_timeout=3", "ping postgres: "},
      {"postgresql://user@[::1/db", "ping postgres: "},  // malformed URL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::string msg = openError(c.dsn);
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_GT(msg.size(), c.prefix.size() - 1);
  }
}

// The server logs Open's error when it cannot start. The client library
// quotes a malformed connection string, or the part of it it could not read,
// in its message; a password in it must not reach the log that way.
TEST(Open, FailureNeverShowsThePassword) {
  struct Case {
    std::string dsn, secret;
  };
  const Case cases[] = {
      {"postgres://u:50%off@127.0.0.1:1/db", "50%off"},        // a bad percent escape
      {"postgres://u:nul%00led@127.0.0.1:1/db", "nul%00led"},  // a forbidden escape
      {"postgresql://u:hunter2@[::1/db", "hunter2"},           // the URL quoted whole
      {"postgres://u:hunter2@[::1]x/db", "hunter2"},           // likewise
      {"postgres://u@127.0.0.1:1/db?password=9%zz", "9%zz"},   // a secret parameter
      {"postgres://u@127.0.0.1:1/db?sslpassword=k%y&x=1", "k%y"},
      {"postgres://u:Hunter@2024@127.0.0.1:1/db", "2024"},  // an unescaped "@"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const std::string msg = openError(c.dsn);
    EXPECT_TRUE(msg.starts_with("ping postgres: ")) << msg;
    EXPECT_EQ(msg.find(c.secret), std::string::npos) << msg;
  }
}

class OpenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ravlin-open-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(OpenFiles, ConnectionStringNamesTheFile) {
  struct Case {
    std::string dsn, file;  // file relative to dir_
  };
  const Case cases[] = {
      {"sqlite://" + dir_ + "/plain.db", "plain.db"},
      {dir_ + "/host=db dbname=app", "host=db dbname=app"},
      {dir_ + "/POSTGRES:", "POSTGRES:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto opened = Store::Open(c.dsn);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ((*opened)->driver(), "sqlite");
    EXPECT_TRUE(fs::exists(dir_ + "/" + c.file));
  }
}

TEST_F(OpenFiles, EmptyStringOpensRavlinDbInTheWorkingDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto opened = Store::Open("");
  fs::current_path(before);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(fs::exists(dir_ + "/ravlin.db"));
}

TEST_F(OpenFiles, SQLiteConnectionSettings) {
  auto opened = Store::Open(dir_ + "/s.db");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Store& s = **opened;
  auto ctx = base::Context::Background();
  struct Case {
    std::string pragma, want;
  };
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pragma);
    auto rows = s.QueryForTest(ctx, c.pragma);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().front().value_or("<null>"), c.want);
  }
  EXPECT_FALSE(s.Ping());
}

TEST_F(OpenFiles, BusyDatabaseFailsWithBusyAfterTheTimeout) {
  std::string path = dir_ + "/busy.db";
  auto a = Store::Open(path);
  auto b = Store::Open(path);
  ASSERT_TRUE(a.ok() && b.ok());
  auto ctx = base::Context::Background();
  auto tx = (*a)->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  // A write inside the open transaction takes the file's write lock.
  ASSERT_TRUE(
      (*tx)->ExecContext(ctx, "INSERT INTO api_keys VALUES ('k', 'h', 't', 'n', 1)", {}).ok());
  auto start = std::chrono::steady_clock::now();
  APIKey key{"k2", "h2", "t", "n", 0};
  Error err = (*b)->CreateAPIKey(ctx, key);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.message().starts_with("create api key: ")) << err.message();
  EXPECT_TRUE(err.Is(base::ErrorKind::kBusy)) << err.message();
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace ravlin::store::testing
