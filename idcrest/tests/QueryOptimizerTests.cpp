#include <idcrest/QueryOptimizer.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <idcrest/Schemas.hpp>
#include <scim/LowerCase.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>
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

// The SQLite condition on a text column, as the tables below expect it.
std::string folded(const std::string& column) {
  return "(lower(" + column + ") = $1 OR length(CAST(" + column + " AS BLOB)) <> length(" + column +
         "))";
}

TEST_F(QueryOptimizer, UserFilters) {
  const std::string name = folded("user_name");
  const std::vector<std::pair<std::string, std::string>> rows = {
      // Texts go in as the evaluator reads them: escapes decoded, then in lower case.
      {R"(userName eq "O'Brien")", name + " | text o'brien"},
      {R"(userName eq "bob")", name + " | text bob"},
      {R"(userName eq "a\"b")", name + " | text a\"b"},
      {R"(userName eq "back\\")", name + " | text back\\"},
      {R"(userName eq "\u0041lice")", name + " | text alice"},
      {"userName eq \"\xc3\x84rger\"", name + " | text \xc3\xa4rger"},
      {R"(userName eq "back\")", "(no)"},
      {R"(userName eq "quote\'")", "(no)"},
      {R"(userName eq "bob" and active eq true)", "(no)"},
      {R"(userName EQ "bob")", "(no)"},
      {R"(username eq "bob")", "(no)"},
      {R"(userName ne "bob")", "(no)"},
      {R"(not (userName eq "bob"))", "(no)"},
      // Parentheses around the one comparison leave it the whole filter.
      {R"((userName eq "bob"))", name + " | text bob"},
      {R"((userName eq "bob") or (userName eq "x"))", "(no)"},
      {R"(userName eq)", "(no)"},
      {R"(userName eq 5)", "(no)"},
      {R"(displayName eq "bob")", "(no)"},
      // Integers exactly as the evaluator takes them; a quoted one is no integer there.
      {kUser + ":posixUserId eq 0042", "user_id = $1 | int 42"},
      {kUser + ":posixUserId eq 1001", "user_id = $1 | int 1001"},
      {kUser + ":posixUserId eq -7", "user_id = $1 | int -7"},
      {kUser + ":posixUserId eq +5", "user_id = $1 | int 5"},
      {kUser + ":posixUserId eq \"0042\"", "(no)"},
      {kUser + ":posixUserId eq 1001.5", "(no)"},
      {kUser + ":posixUserId eq 9223372036854775808", "(no)"},
      {kUser + ":posixUserId eq \"1 OR 1=1\"", "(no)"},
      {kUser + ":posixUserName eq \"Alice\"", folded("posix_name") + " | text alice"},
  };
  for (const auto& [filter, expected] : rows)
    EXPECT_EQ(show(OptimizeQuery(filter)), expected) << filter;
  // PostgreSQL folds in the "C" collation, whatever the database's locale.
  EXPECT_EQ(show(OptimizeQuery(R"(userName eq "Bob")", tools::db::Provider::PostgreSQL)),
            "(lower(user_name COLLATE \"C\") = $1 OR octet_length(user_name) <> "
            "char_length(user_name)) | text bob");
}

TEST_F(QueryOptimizer, GroupFilters) {
  const std::string members =
      "id IN (SELECT glu.group_id FROM groups_licensed_users glu JOIN licensed_users lu ON "
      "glu.user_id = lu.id WHERE " +
      folded("lu.posix_name") + ")";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"(displayName eq "Staff")", folded("display_name") + " | text staff"},
      {kGroup + ":posixGroupId eq 2000", "gid = $1 | int 2000"},
      {kGroup + ":posixGroupName eq \"staff\"", folded("name") + " | text staff"},
      {kGroup + ":members.posixUserName eq \"Alice\"", members + " | text alice"},
      {R"(userName eq "bob")", "(no)"},
      {kGroup + ":posixGroupId eq \"x\"", "(no)"},
  };
  for (const auto& [filter, expected] : rows)
    EXPECT_EQ(show(OptimizeGroupQuery(filter)), expected) << filter;
}

TEST_F(QueryOptimizer, CacheKeysCannotCollide) {
  using scim::crud::Pagination;
  using scim::crud::Projection;
  using scim::crud::Sort;
  const std::string uid = kUser + ":posixUserId eq ";
  struct Query {
    std::string filter;
    std::optional<Pagination> page;
    std::optional<Sort> sort;
    std::optional<Projection> projection;
    bool root;
  };
  // Pairs whose pieces run together alike when joined without separators.
  const std::vector<std::pair<Query, Query>> pairs = {
      {{uid + "20001", Pagination{1, 5}, {}, {}, false},
       {uid + "2000", Pagination{11, 5}, {}, {}, false}},
      {{"a", {}, Sort{"bc", ""}, {}, false}, {"ab", {}, Sort{"c", ""}, {}, false}},
      {{"a", {}, Sort{"userName", "ascending"}, {}, false},
       {"a", {}, Sort{"userNameascending", ""}, {}, false}},
      {{"id pr", Pagination{1, 50}, {}, {}, false}, {"id pr1:50", {}, {}, {}, false}},
      {{"id pr", Pagination{1, 50}, {}, {}, false}, {"id pr", Pagination{2, 50}, {}, {}, false}},
      {{"id pr", {}, Sort{"userName", "ascending"}, {}, false},
       {"id pr", {}, Sort{"userName", "descending"}, {}, false}},
      {{"id pr", {}, {}, Projection{{"userName", "emails"}, {}}, false},
       {"id pr", {}, {}, Projection{{"userNameemails"}, {}}, false}},
      {{"id pr", {}, {}, Projection{{"emails"}, {}}, false},
       {"id pr", {}, {}, Projection{{}, {"emails"}}, false}},
      {{"id pr", {}, {}, {}, false}, {"id pr", {}, {}, {}, true}},
      {{"r1", {}, {}, {}, false}, {"", {}, {}, {}, true}},
  };
  const auto key = [](const Query& q) {
    return getQueryCacheKey(q.filter, q.page, q.sort, q.projection, q.root);
  };
  for (const auto& [a, b] : pairs)
    EXPECT_NE(key(a), key(b)) << key(a);
  // A count and a listing of one filter are cached apart.
  EXPECT_NE(getCountCacheKey("id pr"), getQueryCacheKey("id pr", std::nullopt, std::nullopt));
  EXPECT_NE(getCountCacheKey("id pr", false), getCountCacheKey("id pr", true));
}

// Users whose names differ in case, in quotes and backslashes, or hold letters beyond ASCII;
// a condition selects every row the SCIM comparison is true for, the ASCII rows exactly and
// every other row for the store to decide, and no value reaches the statement's text.
const std::vector<std::string> kNames = {"Alice",
                                         "alice",
                                         "O'Brien",
                                         "o'brien",
                                         "back\\\\",
                                         "back\\",
                                         "quote\\'",
                                         "x' OR '1'='1",
                                         "\xc3\x84rger",
                                         "\xc3\xa4RGER",
                                         "\xe2\x84\xaa"
                                         "elvin"};

void insertUsers(tools::db::Database& db) {
  int uid = 1000;
  for (const std::string& name : kNames) {
    auto inserted = db.Query(
        "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ($1, $2, $3) "
        "RETURNING id",
        {name, std::int64_t{uid}, name});
    ASSERT_TRUE(inserted) << tools::errorText(inserted.error());
    ASSERT_EQ(inserted->size(), 1u);
    ++uid;
  }
}

bool ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void expectEveryMatch(tools::db::Database& db) {
  for (const std::string& name : kNames) {
    for (const std::string& attribute : {std::string("userName"), kUser + ":posixUserName"}) {
      const std::string filter = attribute + " eq " + scim::crud::expr::QuoteFilterString(name);
      auto condition = OptimizeQuery(filter, db.provider());
      ASSERT_TRUE(condition) << filter;
      auto rows = db.Query("SELECT user_name FROM licensed_users WHERE " + condition->sql,
                           {condition->value});
      ASSERT_TRUE(rows) << tools::errorText(rows.error());
      std::set<std::string> selected;
      for (const auto& row : rows->values)
        selected.insert(row[0].value_or(""));
      for (const std::string& stored : kNames) {
        const bool same = scim::spec::lowerCase(stored) == scim::spec::lowerCase(name);
        if (same || !ascii(stored))
          EXPECT_EQ(selected.count(stored), 1u) << filter << " must select " << stored;
        else
          EXPECT_EQ(selected.count(stored), 0u) << filter << " selects " << stored;
      }
    }
  }
  auto byUid = OptimizeQuery(kUser + ":posixUserId eq 01002", db.provider());
  ASSERT_TRUE(byUid);
  auto rows = db.Query("SELECT user_name FROM licensed_users WHERE " + byUid->sql, {byUid->value});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->values[0][0].value_or(""), kNames[2]);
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
           {kGroup + ":members.posixUserName eq \"o'brien\"", 1},
           {kGroup + ":members.posixUserName eq \"alice\"", 0},
           {kGroup + ":posixGroupId eq 2000", 1},
           {kGroup + ":posixGroupName eq \"Staff\"", 1},
           {"displayName eq \"STAFF\"", 1}}) {
    auto condition = OptimizeGroupQuery(filter, db.provider());
    ASSERT_TRUE(condition) << filter;
    auto rows = db.Query("SELECT id FROM groups WHERE " + condition->sql, {condition->value});
    ASSERT_TRUE(rows) << filter << ": " << tools::errorText(rows.error());
    EXPECT_EQ(rows->size(), found) << filter;
  }
}

TEST_F(QueryOptimizer, SQLiteSelectsEveryRowThatMayMatch) {
  testing_support::TempDir dir;
  const std::string file = dir.file("product.sqlite");
  ASSERT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, file), "");
  auto db = tools::db::Database::OpenSQLite(file);
  ASSERT_TRUE(db);
  insertUsers(**db);
  expectEveryMatch(**db);
  groupsAndMembers(**db);
}

TEST_F(QueryOptimizer, PostgreSQLSelectsEveryRowThatMayMatch) {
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
    expectEveryMatch(**db);
    groupsAndMembers(**db);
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
