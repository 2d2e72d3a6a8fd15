/*
 * Checks how Options takes its values from environment variables, and how CreateDatabaseConnection
 * turns finished Options into an open database or an error. Each test starts from presets(),
 * changes the fields or variables it is about, then compares the fields or the error text. The
 * variables belong to the whole process, so they are set through scoped objects that live for one
 * row or one random input. The last test feeds random text through the same steps.
 */
#include <idcrest/Options.hpp>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <testing/PostgresTestServer.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest {
namespace {

using EnvVar = testing_support::ScopedEnvVar;

Options presets() {
  return StartingOptions();
}

TEST(Options, MkHomeDirOnlyForExactlyOne) {
  const std::vector<std::pair<const char*, bool>> rows = {
      {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}, {nullptr, false}};
  for (const auto& [value, expected] : rows) {
    EnvVar env("HALVERY_MKHOMEDIR", value);
    Options options = presets();
    // Starting from the opposite value shows that the field is assigned both ways: a reader that
    // only ever switched it on would leave true in the row for "".
    options.MkHomeDir = !expected;
    // Values other than "1" are no error, they just mean false.
    EXPECT_FALSE(options.ReadOptionsFromEnv());
    EXPECT_EQ(options.MkHomeDir, expected) << (value ? value : "(unset)");
  }
}

TEST(Options, MaxDBConnections) {
  struct Row {
    const char* value;
    int expected;
    std::string error;
  };
  // Unset and empty give 4 silently, while refused text gives 4 together with an error that quotes
  // it. A plus sign is accepted, a leading blank is not, and the last value is too large for 64
  // bits.
  const std::vector<Row> rows = {
      {nullptr, 4, ""},
      {"", 4, ""},
      {"1", 1, ""},
      {"+12", 12, ""},
      {"0", 4, "invalid HALVERY_IDCREST_MAX_DB_CONNECTIONS \"0\": must be a positive integer"},
      {"-3", 4, "invalid HALVERY_IDCREST_MAX_DB_CONNECTIONS \"-3\": must be a positive integer"},
      {"ten", 4, "invalid HALVERY_IDCREST_MAX_DB_CONNECTIONS \"ten\": must be a positive integer"},
      {" 5", 4, "invalid HALVERY_IDCREST_MAX_DB_CONNECTIONS \" 5\": must be a positive integer"},
      {"99999999999999999999", 4,
       "invalid HALVERY_IDCREST_MAX_DB_CONNECTIONS \"99999999999999999999\": must be a positive "
       "integer"},
  };
  for (const Row& row : rows) {
    EnvVar env("HALVERY_IDCREST_MAX_DB_CONNECTIONS", row.value);
    EnvVar connection("HALVERY_DB_CONNECTION_STRING", "host=db dbname=other");
    Options options = presets();
    // No row expects 77, so a field left untouched fails the row.
    options.MaxDBConnections = 77;
    const core::Error error = options.ReadOptionsFromEnv();
    EXPECT_EQ(error ? tools::errorText(error) : "", row.error);
    EXPECT_EQ(options.MaxDBConnections, row.expected);
    // After the budget's error the connection string is not read.
    EXPECT_EQ(options.Database, row.error.empty() ? "other" : "");
  }
}

TEST(CreateDatabaseConnection, Providers) {
  Options options = presets();
  // Provider names must match exactly: this short form is refused, and so is an empty name, which
  // selects no default.
  options.Provider = "postgres";
  auto refused = CreateDatabaseConnection(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tools::errorText(refused.error()), "unsupported database provider: 'postgres'");
  options.Provider = "";
  EXPECT_EQ(tools::errorText(CreateDatabaseConnection(options).error()),
            "unsupported database provider: ''");

  testing_support::TempDir dir;
  options.Provider = "sqlite";
  options.File = dir.file("product.sqlite");
  auto file = CreateDatabaseConnection(options);
  ASSERT_TRUE(file) << tools::errorText(file.error());
  EXPECT_TRUE(std::filesystem::exists(options.File));
  // Opening creates a missing file but not a missing directory.
  options.File = dir.file("missing/product.sqlite");
  EXPECT_FALSE(CreateDatabaseConnection(options));
}

TEST(CreateDatabaseConnection, MemoryStartsEmptyWithForeignKeysOnEveryConnection) {
  Options options = presets();
  options.Provider = "memory";
  auto db = CreateDatabaseConnection(options);
  ASSERT_TRUE(db) << tools::errorText(db.error());
  auto tables = (*db)->Query("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->values[0][0].value_or(""), "0");
  ASSERT_TRUE((*db)->Query("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE((*db)->Query("CREATE TABLE c (p INTEGER REFERENCES p(id))"));
  // Hold several connections at once so that the pool has to open more than one; every
  // one refuses the dangling reference.
  std::vector<std::unique_ptr<tools::db::Transaction>> held;
  // SQLite keeps foreign key enforcement per connection, so checking one would say nothing about
  // the others. A transaction occupies its connection while it is held, hence three at once need
  // three connections.
  for (int i = 0; i < 3; ++i) {
    auto tx = (*db)->Begin({tools::db::Isolation::Default, true});
    ASSERT_TRUE(tx) << tools::errorText(tx.error());
    auto pragma = (*tx)->Query("PRAGMA foreign_keys");
    ASSERT_TRUE(pragma);
    EXPECT_EQ(pragma->values[0][0].value_or(""), "1");
    held.push_back(std::move(*tx));
  }
  EXPECT_GE((*db)->Stats().open, 3);
  held.clear();
  // p has no rows, so 5 refers to nothing.
  EXPECT_FALSE((*db)->Query("INSERT INTO c VALUES (5)"));
  ASSERT_TRUE((*db)->Query("DROP TABLE c"));
  ASSERT_TRUE((*db)->Query("DROP TABLE p"));
}

TEST(CreateDatabaseConnection, ReadPasswordOverridesTheString) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  Options options = presets();
  options.Provider = "postgresql";
  // The string carries a wrong password, so the login depends on options.Password winning.
  options.ConnectionStr = testDb.connectionString() + " password=wrong";
  options.Password = server.password;
  auto db = CreateDatabaseConnection(options);
  ASSERT_TRUE(db);
  auto user = (*db)->Query("SELECT current_user");
  ASSERT_TRUE(user) << tools::errorText(user.error());
  EXPECT_EQ(user->values[0][0].value_or(""), server.user);
}

TEST(OptionsRandomInput, EnvironmentAndConnectionStringsNeverCrash) {
  const std::vector<std::string> tokens = {"dbname", "user", "=", "'", "\"", " ", "\t",
                                           "host",   "1",    "-", "+", "x",  "\n"};
  testing_support::forEachRandomInput(0x64db0, [&](testing_support::RandomInput& random) {
    std::string text;
    const std::size_t parts = random.below(12);
    for (std::size_t i = 0; i < parts; ++i)
      text += random.oneIn(5) ? random.bytes(3) : random.pick(tokens);
    // c_str() ends at the first NUL, so without this the variables would hold shorter text than
    // the direct calls below.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    EnvVar budget("HALVERY_IDCREST_MAX_DB_CONNECTIONS", text.c_str());
    EnvVar home("HALVERY_MKHOMEDIR", text.c_str());
    EnvVar connection("HALVERY_DB_CONNECTION_STRING", text.c_str());
    Options options = presets();
    (void)options.ReadOptionsFromEnv();
    // Holds for any text, since a refused budget falls back to 4.
    EXPECT_GE(options.MaxDBConnections, 1);
    (void)tools::ParseKeyValuePairs(text);
    options.Provider = "postgresql";
    // Set directly because a refused budget stops ReadOptionsFromEnv before the connection string,
    // which would keep most random texts from getting this far.
    options.ConnectionStr = text;
    (void)CreateDatabaseConnection(options);  // nothing connects while opening
  });
}

}  // namespace
}  // namespace idcrest
