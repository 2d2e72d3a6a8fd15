// The index of identities as the service runs it (through the store manager): it follows what
// another process writes into the tables (on SQLite by the change counter, read from the
// header of a rollback-journal database and with PRAGMA data_version from a write-ahead-log
// one; on PostgreSQL by the notification sent here by hand, or by comparing snapshots), it
// takes the stores' own writes without reading the tables again, and the uniqueness checks of
// creates see what others stored.

#include <chrono>

#include <gtest/gtest.h>

#include <idcrest/StoreManager.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>
#include <tools_common/Errors.hpp>

#include "PgSnapshot.hpp"
#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

using namespace std::chrono_literals;
using scim::prop::Resource;

const scim::db::Context kDirectoryContext;

std::string directoryUserJson(const std::string& name, std::int64_t uid) {
  return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":")" + name +
         R"(",")" + kUserExtensionURN + R"(":{"posixUserId":)" + std::to_string(uid) +
         R"(,"posixUserName":")" + name + R"(","homeDirectory":"/home/)" + name + R"("}})";
}

class DirectoryFollows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string engine = GetParam() == "postgresql" ? "postgresql" : "sqlite";
    IDCREST_REQUIRE_ENGINE(engine);
    RegisterSchemas();
    tables_ = std::make_unique<testing::ProductTables>(VX_PRODUCT_DB_FIXTURES, engine);
    ASSERT_TRUE(tables_->ready());
    if (GetParam() == "sqlite_wal") {
      EXPECT_EQ(tables_->scalar("PRAGMA journal_mode = WAL;"), "wal");
    }
    auto manager = NewStoreManager(testing::optionsFor(*tables_));
    ASSERT_TRUE(manager) << tools::errorText(manager.error());
    manager_ = std::move(*manager);
    if (tables_->pg() != nullptr) {
      ASSERT_TRUE(
          testing_support::waitUntil([&] { return testing::listening(*tables_->pg()); }, 60s));
    }
  }

  // What another process writes: on PostgreSQL with the notification the product's tables
  // send.
  void foreign(const std::string& statement) {
    tables_->exec(statement + (tables_->pg() != nullptr ? " NOTIFY licensed_users_updated;" : ""));
  }

  std::int64_t usersNamed(const std::string& name) {
    auto counted = manager_->UserStore->Count(kDirectoryContext, "userName eq \"" + name + "\"");
    EXPECT_TRUE(counted) << tools::errorText(counted.error());
    return counted ? *counted : -1;
  }

  // The count once it is `wanted` (notifications arrive a moment after the commit).
  std::int64_t eventually(const std::string& name, std::int64_t wanted) {
    std::int64_t last = -1;
    testing_support::waitUntil([&] { return (last = usersNamed(name)) == wanted; }, 60s);
    return last;
  }

  std::unique_ptr<testing::ProductTables> tables_;
  std::unique_ptr<StoreManager> manager_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DirectoryFollows,
                         ::testing::Values("sqlite", "sqlite_wal", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(DirectoryFollows, WritesOfAnotherProcessAndItsOwn) {
  Directory& directory = *manager_->Directory;
  EXPECT_EQ(usersNamed("nobody"), 0);
  const std::uint64_t first = directory.RebuildsForTest();
  EXPECT_EQ(first, 1u);

  // The stores' own writes: taken as they commit, never by reading the tables again.
  for (int i = 0; i < 5; ++i) {
    Resource user = testing::userFromJson(directoryUserJson("own" + std::to_string(i), 3000 + i));
    ASSERT_FALSE(manager_->UserStore->Insert(kDirectoryContext, user));
    EXPECT_EQ(usersNamed("OWN" + std::to_string(i)), 1);
  }
  Resource group = testing::groupFromJson(
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"Crew",")" +
      std::string(kGroupExtensionURN) + R"(":{"posixGroupId":4000,"posixGroupName":"crew"}})");
  ASSERT_FALSE(manager_->GroupStore->Insert(kDirectoryContext, group));
  EXPECT_EQ(*manager_->GroupStore->Count(kDirectoryContext, "displayName eq \"crew\""), 1);
  // On PostgreSQL a commit anywhere on the server (another test's) between two writes makes
  // the index unproven, and it is read again: a server of the test's own shows the same
  // (StoreManagerRestart).
  if (tables_->pg() == nullptr) {
    EXPECT_EQ(directory.RebuildsForTest(), first);
  }

  // Another process adds, renames and removes a user.
  foreign(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('outsider', 3100, "
      "'outsider');");
  EXPECT_EQ(eventually("OUTSIDER", 1), 1);
  foreign("UPDATE licensed_users SET user_name = 'renamed' WHERE user_name = 'outsider';");
  EXPECT_EQ(eventually("renamed", 1), 1);
  EXPECT_EQ(usersNamed("outsider"), 0);
  // A create of that name meets it.
  Resource clash = testing::userFromJson(directoryUserJson("Renamed", 3200));
  EXPECT_EQ(tools::errorText(manager_->UserStore->Insert(kDirectoryContext, clash)),
            "uniqueness: user with userName Renamed, posixUserName Renamed, or homeDirectory "
            "/home/Renamed already exists");
  foreign("DELETE FROM licensed_users WHERE user_name = 'renamed';");
  EXPECT_EQ(eventually("renamed", 0), 0);
  EXPECT_GT(directory.RebuildsForTest(), first);

  // A foreign write between two of the stores' own is not lost behind them.
  Resource before = testing::userFromJson(directoryUserJson("before", 3300));
  ASSERT_FALSE(manager_->UserStore->Insert(kDirectoryContext, before));
  foreign(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('between', 3301, "
      "'between');");
  Resource after = testing::userFromJson(directoryUserJson("after", 3302));
  ASSERT_FALSE(manager_->UserStore->Insert(kDirectoryContext, after));
  EXPECT_EQ(eventually("between", 1), 1);
  EXPECT_EQ(usersNamed("before") + usersNamed("after"), 2);
}

// While a reading of the identities is put off, look-ups are answered from the content as it
// was; those answers are not kept in the caches past the reading that brings the change in.
TEST_P(DirectoryFollows, AnswersGivenWhileBehindAreNotKept) {
  EXPECT_EQ(usersNamed("late"), 0);
  manager_->Directory->PutOffReadingsForTest(1h);
  foreign(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('late', 3400, "
      "'late');");
  EXPECT_EQ(eventually("late", 1), 1);
}

// When a later snapshot sees exactly the commits of an earlier one, and what an own commit
// makes of a snapshot. "xmin:xmax:in,progress" as the server writes them.
TEST(PgSnapshot, SameCommitsAndOwnCommits) {
  EXPECT_FALSE(pg::parseSnapshot(""));
  EXPECT_FALSE(pg::parseSnapshot("5:4:"));
  EXPECT_FALSE(pg::parseSnapshot("5:9:3"));
  EXPECT_FALSE(pg::parseSnapshot("5:9:6,"));
  EXPECT_FALSE(pg::parseSnapshot("5:9:x"));
  const auto parsed = pg::parseSnapshot("5:9:8,6");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->xmax, 9u);
  EXPECT_EQ(parsed->inProgress, (std::vector<std::uint64_t>{6, 8}));

  struct Case {
    const char* earlier;
    const char* later;
    bool same;
  } cases[] = {
      {"10:10:", "10:10:", true},
      {"10:10:", "10:12:10,11", true},  // handed out, still in progress
      {"10:10:", "10:12:10", false},    // 11 committed (or ended)
      {"10:10:", "12:12:", false},      // both ended
      {"8:10:8", "8:10:8", true},
      {"8:10:8", "9:10:", false},  // 8 ended since
      {"8:10:8,9", "8:11:8,9,10", true},
      {"8:10:", "8:9:", false},  // no later than the earlier one
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.earlier) + " then " + row.later);
    EXPECT_EQ(pg::sameCommits(*pg::parseSnapshot(row.earlier), *pg::parseSnapshot(row.later)),
              row.same);
  }

  // What ended between two snapshots.
  struct Between {
    const char* earlier;
    const char* later;
    std::vector<std::uint64_t> ended;
  } betweens[] = {
      {"10:10:", "10:10:", {}},
      {"10:10:", "10:13:10,12", {11}},
      {"8:10:8,9", "9:12:9", {8, 10, 11}},
  };
  for (const Between& row : betweens) {
    SCOPED_TRACE(std::string(row.earlier) + " then " + row.later);
    EXPECT_EQ(pg::committedBetween(*pg::parseSnapshot(row.earlier), *pg::parseSnapshot(row.later)),
              row.ended);
  }

  // The own transaction 12 committed after 10:10:, with 10 and 11 handed out between.
  const auto own = pg::withOwnCommit(*pg::parseSnapshot("10:10:"), 12);
  ASSERT_TRUE(own);
  EXPECT_TRUE(pg::sameCommits(*own, *pg::parseSnapshot("10:13:10,11")));
  EXPECT_FALSE(pg::sameCommits(*own, *pg::parseSnapshot("11:13:11")));
  EXPECT_TRUE(pg::sameCommits(*own, *pg::parseSnapshot("10:14:10,11,13")));
  EXPECT_FALSE(pg::withOwnCommit(*pg::parseSnapshot("10:10:"), 9));
  EXPECT_FALSE(pg::withOwnCommit(*pg::parseSnapshot("8:10:8"), 8));
  EXPECT_FALSE(pg::withOwnCommit(*pg::parseSnapshot("10:10:"), 10 + 65));
}

}  // namespace
}  // namespace idcrest
