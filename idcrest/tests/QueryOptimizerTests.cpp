#include <idcrest/QueryOptimizer.hpp>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <idcrest/Schemas.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/ProductDatabase.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest {
namespace {

using tools::db::Param;

const std::string kUser = kUserExtensionURN;
const std::string kGroup = kGroupExtensionURN;

std::string show(const std::optional<Condition>& condition) {
  if (!condition)
    return "(no)";
  std::string value;
  if (const auto* text = std::get_if<std::string>(&condition->value))
    value = "text " + *text;
  else if (const auto* number = std::get_if<std::int64_t>(&condition->value))
    value = "int " + std::to_string(*number);
  else
    value = "?";
  return condition->sql + " | " + value;
}

class QueryOptimizer : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

TEST_F(QueryOptimizer, UserFilters) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"(userName eq "O'Brien")", "user_name = $1 | text O'Brien"},
      {R"(userName eq "bob")", "user_name = $1 | text bob"},
      {R"(userName eq "a\"b")", R"(user_name = $1 | text a\"b)"},
      {R"(userName eq "back\\")", R"(user_name = $1 | text back\\)"},
      {R"(userName eq "back\")", "(no)"},
      {R"(userName eq "quote\'")", "(no)"},
      {R"(userName eq "bob" and active eq true)", "(no)"},
      {R"(userName EQ "bob")", "(no)"},
      {R"(username eq "bob")", "(no)"},
      {R"(userName ne "bob")", "(no)"},
      {R"(not (userName eq "bob"))", "(no)"},
      // Parentheses around the one comparison leave it the whole filter.
      {R"((userName eq "bob"))", "user_name = $1 | text bob"},
      {R"((userName eq "bob") or (userName eq "x"))", "(no)"},
      {R"(userName eq)", "(no)"},
      {R"(displayName eq "bob")", "(no)"},
      {kUser + ":posixUserId eq \"0042\"", "user_id = $1 | int 42"},
      {kUser + ":posixUserId eq 1001", "user_id = $1 | int 1001"},
      {kUser + ":posixUserId eq -7", "user_id = $1 | int -7"},
      {kUser + ":posixUserId eq \"+5\"", "user_id = $1 | int 5"},
      {kUser + ":posixUserId eq 1001.5", "(no)"},
      {kUser + ":posixUserId eq 9223372036854775808", "(no)"},
      {kUser + ":posixUserId eq \"1 OR 1=1\"", "(no)"},
      {kUser + ":posixUserName eq \"alice\"", "posix_name = $1 | text alice"},
  };
  for (const auto& [filter, expected] : rows)
    EXPECT_EQ(show(OptimizeQuery(filter)), expected) << filter;
}

TEST_F(QueryOptimizer, GroupFilters) {
  const std::string members =
      "id IN (SELECT glu.group_id FROM groups_licensed_users glu JOIN licensed_users lu ON "
      "glu.user_id = lu.id WHERE lu.posix_name = $1)";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"(displayName eq "Staff")", "display_name = $1 | text Staff"},
      {kGroup + ":posixGroupId eq 2000", "gid = $1 | int 2000"},
      {kGroup + ":posixGroupName eq \"staff\"", "name = $1 | text staff"},
      {kGroup + ":members.posixUserName eq \"alice\"", members + " | text alice"},
      {R"(userName eq "bob")", "(no)"},
      {kGroup + ":posixGroupId eq \"x\"", "(no)"},
  };
  for (const auto& [filter, expected] : rows)
    EXPECT_EQ(show(OptimizeGroupQuery(filter)), expected) << filter;
}

TEST_F(QueryOptimizer, CacheKeys) {
  scim::crud::Sort sort{"userName", "ascending"};
  EXPECT_EQ(getQueryCacheKey("id pr", scim::crud::Pagination{1, 50}, sort),
            "id pr1:50userNameascending");
  EXPECT_EQ(getQueryCacheKey("id pr", std::nullopt, std::nullopt), "id pr");
  EXPECT_NE(getQueryCacheKey("id pr", scim::crud::Pagination{1, 50}, std::nullopt),
            getQueryCacheKey("id pr", scim::crud::Pagination{2, 50}, std::nullopt));
  EXPECT_NE(getQueryCacheKey("id pr", std::nullopt, sort),
            getQueryCacheKey("id pr", std::nullopt, scim::crud::Sort{"userName", "descending"}));
}

// Users whose names differ only in case, quotes and backslashes; converted conditions must
// find exactly the row holding the exact value. A filter keeps escapes as written, so the
// filter with a name as its string finds that row whenever it compiles; a single trailing
// backslash (escaping the closing quote) and the invalid escape \' do not compile.
struct Name {
  std::string text;
  bool compiles;
};
const std::vector<Name> kNames = {
    {"Alice", true},      {"alice", true},     {"O'Brien", true},
    {"o'brien", true},    {"back\\\\", true},  {"back\\", false},
    {"quote\\\\'", true}, {"quote\\'", false}, {"x' OR '1'='1", true},
};

void insertUsers(tools::db::Database& db) {
  int uid = 1000;
  for (const auto& [name, compiles] : kNames) {
    auto inserted = db.Query(
        "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ($1, $2, $3) "
        "RETURNING id",
        {name, std::int64_t{uid}, name});
    ASSERT_TRUE(inserted) << tools::errorText(inserted.error());
    ASSERT_EQ(inserted->size(), 1u);
    ++uid;
  }
}

// The filter that compares `attribute` with `value`, written as a SCIM string (quotes and
// backslashes as they are: the compiler keeps the text between the quotes).
std::string eqFilter(const std::string& attribute, const std::string& value) {
  return attribute + " eq \"" + value + "\"";
}

void expectExactMatches(tools::db::Database& db) {
  for (const auto& [name, compiles] : kNames) {
    for (const std::string& attribute : {std::string("userName"), kUser + ":posixUserName"}) {
      const std::string filter = eqFilter(attribute, name);
      auto condition = OptimizeQuery(filter);
      if (!compiles) {
        EXPECT_FALSE(condition) << filter;
        continue;
      }
      ASSERT_TRUE(condition) << filter;
      auto rows = db.Query("SELECT user_name FROM licensed_users WHERE " + condition->sql,
                           {condition->value});
      ASSERT_TRUE(rows) << tools::errorText(rows.error());
      ASSERT_EQ(rows->size(), 1u) << filter;
      EXPECT_EQ(rows->values[0][0].value_or(""), name);
      auto count = db.Query("SELECT count(*) FROM licensed_users WHERE " + condition->sql,
                            {condition->value});
      ASSERT_TRUE(count);
      EXPECT_EQ(count->values[0][0].value_or(""), "1");
    }
  }
  auto byUid = OptimizeQuery(kUser + ":posixUserId eq \"01002\"");
  ASSERT_TRUE(byUid);
  auto rows = db.Query("SELECT user_name FROM licensed_users WHERE " + byUid->sql, {byUid->value});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->values[0][0].value_or(""), kNames[2].text);
}

void groupsAndMembers(tools::db::Database& db) {
  auto group = db.Query(
      "INSERT INTO groups (gid, name, uuid, display_name) VALUES ($1, $2, $3, $4) RETURNING id",
      {std::int64_t{2000}, std::string("staff"), std::string("u-1"), std::string("Staff")});
  ASSERT_TRUE(group) << tools::errorText(group.error());
  const std::string groupId = *group->values[0][0];
  ASSERT_TRUE(
      db.Query("INSERT INTO groups_licensed_users (user_id, group_id) SELECT id, $1 "
               "FROM licensed_users WHERE user_name = $2",
               {std::stoll(groupId), std::string("O'Brien")}));
  auto duplicate = db.Query(
      "INSERT INTO groups_licensed_users (user_id, group_id) SELECT id, $1 "
      "FROM licensed_users WHERE user_name = $2",
      {std::stoll(groupId), std::string("O'Brien")});
  ASSERT_FALSE(duplicate);
  std::string text = tools::errorText(duplicate.error());
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  EXPECT_NE(text.find("unique constraint"), std::string::npos) << text;
  for (const auto& [filter, found] : std::vector<std::pair<std::string, std::size_t>>{
           {kGroup + ":members.posixUserName eq \"O'Brien\"", 1},
           {kGroup + ":members.posixUserName eq \"o'brien\"", 0},
           {kGroup + ":posixGroupId eq 2000", 1},
           {kGroup + ":posixGroupName eq \"Staff\"", 0},
           {"displayName eq \"Staff\"", 1}}) {
    auto condition = OptimizeGroupQuery(filter);
    ASSERT_TRUE(condition) << filter;
    auto rows = db.Query("SELECT id FROM groups WHERE " + condition->sql, {condition->value});
    ASSERT_TRUE(rows) << filter << ": " << tools::errorText(rows.error());
    EXPECT_EQ(rows->size(), found) << filter;
  }
}

TEST_F(QueryOptimizer, SQLiteFindsExactlyTheRowsWithTheExactValue) {
  testing_support::TempDir dir;
  const std::string file = dir.file("product.sqlite");
  ASSERT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, file), "");
  auto db = tools::db::Database::OpenSQLite(file);
  ASSERT_TRUE(db);
  insertUsers(**db);
  expectExactMatches(**db);
  groupsAndMembers(**db);
}

TEST_F(QueryOptimizer, PostgreSQLFindsExactlyTheRowsWithTheExactValue) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, testDb);
  // Also with backslash escapes in literals switched on: values are bound, never spliced.
  for (const std::string options : {"", " options='-c standard_conforming_strings=off'"}) {
    auto db =
        tools::db::Database::OpenPostgreSQL(testDb.connectionString() + options, server.password);
    ASSERT_TRUE(db);
    if (!options.empty()) {
      auto setting = (*db)->Query("SHOW standard_conforming_strings");
      ASSERT_TRUE(setting) << tools::errorText(setting.error());
      EXPECT_EQ(setting->values[0][0].value_or(""), "off");
      ASSERT_TRUE((*db)->Query("DELETE FROM groups"));
      ASSERT_TRUE((*db)->Query("DELETE FROM licensed_users"));
    }
    insertUsers(**db);
    expectExactMatches(**db);
    groupsAndMembers(**db);
    // The mended case: a value ending in \' finds exactly its row; spliced into the text it
    // would read as another value with backslash escapes on.
    auto condition = OptimizeQuery(R"(userName eq "quote\\'")");
    ASSERT_TRUE(condition);
    auto rows = (*db)->Query("SELECT user_name FROM licensed_users WHERE " + condition->sql,
                             {condition->value});
    ASSERT_TRUE(rows) << tools::errorText(rows.error());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->values[0][0].value_or(""), "quote\\\\'");
  }
}

TEST_F(QueryOptimizer, PostgreSQLTimestampsOfBothKindsReadAlike) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  testDb.run(
      "CREATE TABLE t (tz timestamptz, ts timestamp);"
      "INSERT INTO t VALUES ('2024-05-01 12:20:30.5+02', '2024-05-01 10:20:30.5');");
  auto db = tools::db::Database::OpenPostgreSQL(testDb.connectionString(), server.password);
  ASSERT_TRUE(db);
  auto rows = (*db)->Query("SELECT tz, ts FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->values[0][0], rows->values[0][1]);
  EXPECT_EQ(rows->values[0][0].value_or(""), "2024-05-01T10:20:30.5Z");
}

}  // namespace
}  // namespace idcrest
