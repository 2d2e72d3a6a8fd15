#include <idcrest/UserFilter.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ScopedEnv.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "IdentityTestSupport.hpp"

namespace idcrest {
namespace {

using scim::prop::Resource;
using testing::extInt;
using testing::extText;
using testing::flagAt;
using testing::IdentityRoutes;
using testing::jsonString;
using testing::outcome;
using testing::ToolLog;
using testing::userDoc;
using testing_support::ScopedEnvVar;

using testing::hostCrypt;
using testing::kFirstFreeFixtureId;
using testing::kFixtureMinimumId;
using testing::storedGroupDoc;
using testing::storedUserDoc;

const std::string kUserExtension = kUserExtensionURN;

// The routes over one engine, with the minimum uid and gid in the fixtures' range and the
// home root given per test.
class UserIdentityTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    IDCREST_REQUIRE_ENGINE(GetParam());
    VX_REQUIRE_ACCOUNT("vx-idc-a");
    VX_REQUIRE_ACCOUNT("vx-idc-b");
    routes_ = std::make_unique<IdentityRoutes>(VX_PRODUCT_DB_FIXTURES, GetParam());
    ASSERT_TRUE(routes_->ready());
  }

  ScopedEnvVar minUid_{"HALVERY_MIN_USER_ID", "61000"};
  ScopedEnvVar minGid_{"HALVERY_MIN_GROUP_ID", "61000"};
  ScopedEnvVar homeRoot_{"HALVERY_IDCREST_HOME_DIR_ROOT", nullptr};
  std::unique_ptr<IdentityRoutes> routes_;
};

INSTANTIATE_TEST_SUITE_P(Engines, UserIdentityTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(UserIdentityTest, CreateFillsDefaultsAndHashesThePassword) {
  auto user = routes_->createUser(userDoc(R"("userName":"user1@example.com")"));
  ASSERT_TRUE(user) << outcome(user);
  EXPECT_EQ(extText(*user, "posixUserName"), "user1");
  EXPECT_EQ(extText(*user, "homeDirectory"), "/home/user1");
  EXPECT_EQ(extInt(*user, "posixUserId"), kFirstFreeFixtureId);
  EXPECT_EQ(flagAt(*user, {"active"}), "false");
  EXPECT_EQ(flagAt(*user, {kUserExtension, "locked"}), "true");
  EXPECT_EQ(flagAt(*user, {kUserExtension, "admin"}), "false");
  // No password is no shadowPassword, rather than an empty one that filters would find.
  EXPECT_EQ(extText(*user, "shadowPassword"), "<none>");

  for (const std::string password : {"s3cret", ""}) {
    SCOPED_TRACE("password '" + password + "'");
    const std::string name = "pw" + std::to_string(password.size());
    auto withPassword = routes_->createUser(userDoc(
        R"("userName":")" + name + R"(","active":true,"password":)" + jsonString(password)));
    ASSERT_TRUE(withPassword) << outcome(withPassword);
    const std::string hash = extText(*withPassword, "shadowPassword");
    EXPECT_EQ(hash.size(), 106u) << hash;
    EXPECT_EQ(hash.rfind("$6$", 0), 0u);
    EXPECT_EQ(hash[19], '$');
    EXPECT_EQ(hostCrypt(password, hash), hash);
    EXPECT_EQ(flagAt(*withPassword, {kUserExtension, "locked"}), "false");

    // A replace without a password keeps the stored hash; one with a password makes anew.
    const std::string id = withPassword->IdOrEmpty();
    auto kept = routes_->replaceUser(
        id, userDoc(R"("userName":")" + name + R"(","active":true,"displayName":"D")"));
    ASSERT_TRUE(kept) << outcome(kept);
    EXPECT_EQ(extText(*kept, "shadowPassword"), hash);
    auto stored = routes_->stores().UserStore->Get({}, id, std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(extText(*stored, "shadowPassword"), hash);
    auto renewed = routes_->patchUser(id, "replace", "password", R"("other")");
    ASSERT_TRUE(renewed) << outcome(renewed);
    const std::string newHash = extText(*renewed, "shadowPassword");
    EXPECT_NE(newHash, hash);
    EXPECT_EQ(hostCrypt("other", newHash), newHash);
  }
}

// The minimum does not depend on the engine.
TEST(UserIdentity, MinimumUidFromTheEnvironment) {
  IdentityRoutes routes(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(routes.ready());
  struct Case {
    const char* value;
    std::int64_t minimum;
  };
  for (const Case& row : {Case{"-5", 1000}, Case{"word", 1000}, Case{nullptr, 1000}, Case{"", 1000},
                          Case{"61000", 61000}, Case{"12x", 1000}}) {
    SCOPED_TRACE(row.value ? row.value : "<unset>");
    ScopedEnvVar minimum("HALVERY_MIN_USER_ID", row.value);
    ToolLog log;
    auto filter = UserFilter(routes.stores());
    EXPECT_EQ(filter->minimumUserId(), row.minimum);
    EXPECT_EQ(filter->nextUserIdForTest(), row.minimum);
    EXPECT_EQ(log.count({"INFO Using a minimum uid [value: " + std::to_string(row.minimum) + "]"}),
              1u)
        << log.all();
  }
}

TEST_P(UserIdentityTest, SearchSkipsOsAndStoredIdsAndStartsAboveTheHighestStoredUid) {
  auto first = routes_->createUser(userDoc(R"("userName":"first")"));
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(extInt(*first, "posixUserId"), kFirstFreeFixtureId);

  // Ids stored after the start, past the filters, are stepped over too.
  routes_->storeUser(storedUserDoc("direct", kFirstFreeFixtureId + 1, "direct", "/home/direct"));
  routes_->storeGroup(storedGroupDoc("Direct", kFirstFreeFixtureId + 2, "directgroup"));
  auto second = routes_->createUser(userDoc(R"("userName":"second")"));
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(extInt(*second, "posixUserId"), kFirstFreeFixtureId + 3);

  // After a restart the search starts above the highest stored uid.
  routes_->storeUser(storedUserDoc("high", 61500, "high", "/home/high"));
  routes_->build();
  EXPECT_EQ(routes_->userCreateFilter().nextUserIdForTest(), 61501);
  auto third = routes_->createUser(userDoc(R"("userName":"third")"));
  ASSERT_TRUE(third) << outcome(third);
  EXPECT_EQ(extInt(*third, "posixUserId"), 61501);

  // A minimum above every stored uid wins.
  ScopedEnvVar higher("HALVERY_MIN_USER_ID", "62000");
  routes_->build();
  EXPECT_EQ(routes_->userCreateFilter().nextUserIdForTest(), 62000);
}

// Each row is one create against the same stored users and groups; a refused create stores
// nothing.
TEST_P(UserIdentityTest, CreateChecksIdentities) {
  ScopedEnvVar root("HALVERY_IDCREST_HOME_DIR_ROOT", "/h");
  routes_->build();
  routes_->storeUser(storedUserDoc("holder", 61010, "holder", "/h/holder"));
  routes_->storeUser(storedUserDoc("bob@example.com", 61011, "bob", "/h/bob"));
  routes_->storeGroup(storedGroupDoc("Staff", 61020, "staff"));
  routes_->storeGroup(storedGroupDoc("Holds 61001", 61001, "g61001"));
  routes_->storeGroup(storedGroupDoc("Holds 61002", 61002, "g61002"));

  struct Case {
    std::string name;
    std::string userName;
    std::string extension;  // members of the user extension
    std::string expected;   // "uid <n>", "created" (any uid) or the error text
  };
  const std::vector<Case> cases = {
      {"same-named OS account's uid, no store checks", "vx-idc-b", R"("posixUserId":61002)",
       "uid 61002"},
      {"OS account lends its uid", "vx-idc-a", "", "uid 61000"},
      {"uid of another OS account", "someone", R"("posixUserId":61000)",
       "uniqueness: user ID 61000 is already taken by 'vx-idc-a'"},
      {"OS account with another uid", "x", R"("posixUserName":"vx-idc-a","posixUserId":61005)",
       "conflict: user 'vx-idc-a' already exists with ID 61000, not 61005"},
      {"uid of another stored user", "other", R"("posixUserId":61010)",
       "uniqueness: user ID 61010 is already taken by another user"},
      {"uid of a stored group", "other", R"("posixUserId":61001)",
       "uniqueness: user ID 61001 conflicts with existing group ID"},
      {"POSIX name of a stored user", "robert", R"("posixUserName":"bob")",
       "uniqueness: posixUserName 'bob' is already taken"},
      {"POSIX name of a stored group", "staff", "",
       "uniqueness: posixUserName 'staff' conflicts with existing group"},
      {"home of another stored user", "bobby", R"("homeDirectory":"/h/bob")",
       "uniqueness: homeDirectory '/h/bob' is already taken"},
      {"a free requested uid, below the minimum", "low", R"("posixUserId":5000)", "uid 5000"},
      {"root", "root", "", "uniqueness: user ID 0 is reserved for system accounts"},
      {"a system account lends no uid", "d", R"("posixUserName":"daemon")",
       "uniqueness: user ID 1 is reserved for system accounts"},
      {"its own uid is reserved too", "d2", R"("posixUserName":"daemon","posixUserId":1)",
       "uniqueness: user ID 1 is reserved for system accounts"},
      {"home outside the root", "e1", R"("homeDirectory":"/etc/x")",
       "invalidValue: homeDirectory '/etc/x' must lie under '/h'"},
      {"home leaving the root", "e2", R"("homeDirectory":"/h/../etc")",
       "invalidValue: homeDirectory '/h/../etc' must lie under '/h'"},
      {"relative home", "e3", R"("homeDirectory":"rel")",
       "invalidValue: homeDirectory 'rel' must lie under '/h'"},
      {"the root itself", "e4", R"("homeDirectory":"/h")",
       "invalidValue: homeDirectory '/h' must lie under '/h'"},
      {"default home of a name with ..", "e5", R"("posixUserName":"../x")",
       "invalidValue: homeDirectory '/h/../x' must lie under '/h'"},
      {"a nested home", "nested", R"("homeDirectory":"/h/a/b")", "created"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::int64_t before = routes_->userCount();
    auto user =
        routes_->createUser(userDoc(R"("userName":)" + jsonString(row.userName), row.extension));
    if (row.expected == "created" || row.expected.rfind("uid ", 0) == 0) {
      ASSERT_TRUE(user) << outcome(user);
      if (row.expected != "created") {
        EXPECT_EQ("uid " + std::to_string(extInt(*user, "posixUserId")), row.expected);
      }
      EXPECT_EQ(routes_->userCount(), before + 1);
    } else {
      EXPECT_EQ(outcome(user), row.expected);
      EXPECT_EQ(routes_->userCount(), before);
    }
  }
}

TEST_P(UserIdentityTest, RefusedCreateHandsOutNoUid) {
  routes_->storeUser(storedUserDoc("bob", 61011, "bob", "/home/bob"));
  routes_->build();
  routes_->userCreateFilter().setNextUserIdForTest(kFixtureMinimumId);
  // The uid is handed out inside the store's write, which a refused create never reaches.
  auto refused =
      routes_->createUser(userDoc(R"("userName":"late")", R"("homeDirectory":"/home/bob")"));
  EXPECT_EQ(outcome(refused), "uniqueness: homeDirectory '/home/bob' is already taken");
  EXPECT_EQ(routes_->userCreateFilter().nextUserIdForTest(), kFixtureMinimumId);
  auto next = routes_->createUser(userDoc(R"("userName":"late")"));
  ASSERT_TRUE(next) << outcome(next);
  EXPECT_EQ(extInt(*next, "posixUserId"), kFirstFreeFixtureId);
  EXPECT_EQ(routes_->userCreateFilter().nextUserIdForTest(), kFirstFreeFixtureId + 1);
  EXPECT_EQ(routes_->userCount(), 2);

  // Started near the top, the search runs out.
  routes_->storeUser(storedUserDoc("top1", 2147483646, "top1", "/home/top1"));
  routes_->storeGroup(storedGroupDoc("Top", 2147483647, "top"));
  routes_->userCreateFilter().setNextUserIdForTest(2147483645);
  auto last = routes_->createUser(userDoc(R"("userName":"last")"));
  ASSERT_TRUE(last) << outcome(last);
  EXPECT_EQ(extInt(*last, "posixUserId"), 2147483645);
  auto none = routes_->createUser(userDoc(R"("userName":"none")"));
  EXPECT_EQ(outcome(none), "uniqueness: no user IDs remaining, max is 2147483647");
}

TEST_P(UserIdentityTest, ReplaceAndPatchKeepLockAndCheckChangedIdentities) {
  routes_->storeUser(storedUserDoc("bob@example.com", 61011, "bob", "/home/bob"));
  auto carol = routes_->createUser(userDoc(R"("userName":"carol")"));
  ASSERT_TRUE(carol) << outcome(carol);
  const std::string id = carol->IdOrEmpty();
  const std::int64_t uid = extInt(*carol, "posixUserId");
  EXPECT_EQ(flagAt(*carol, {kUserExtension, "locked"}), "true");

  auto active = routes_->replaceUser(id, userDoc(R"("userName":"carol","active":true)"));
  ASSERT_TRUE(active) << outcome(active);
  EXPECT_EQ(flagAt(*active, {kUserExtension, "locked"}), "false");
  EXPECT_EQ(extInt(*active, "posixUserId"), uid);
  EXPECT_EQ(extText(*active, "homeDirectory"), "/home/carol");
  auto inactive = routes_->patchUser(id, "replace", "active", "false");
  ASSERT_TRUE(inactive) << outcome(inactive);
  EXPECT_EQ(flagAt(*inactive, {kUserExtension, "locked"}), "true");
  auto again = routes_->patchUser(id, "replace", "active", "true");
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ(flagAt(*again, {kUserExtension, "locked"}), "false");

  struct Case {
    std::string name;
    std::string core;       // after "userName":"carol"
    std::string extension;  // members of the user extension
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no active", "", "", "internal: active is not a bool"},
      {"uid of another OS account", R"(,"active":true)", R"("posixUserId":61000)",
       "uniqueness: user ID 61000 is already taken by 'vx-idc-a'"},
      {"name of an OS account with another uid", R"(,"active":true)",
       R"("posixUserName":"vx-idc-b")",
       "uniqueness: user 'vx-idc-b' already exists with userId 61002"},
      {"name of a stored user with another userName", R"(,"active":true)",
       R"("posixUserName":"bob")", "uniqueness: user 'bob' already exists"},
      {"home of a stored user", R"(,"active":true)", R"("homeDirectory":"/home/bob")",
       "uniqueness: homeDirectory '/home/bob' is already taken"},
      {"root's uid and name", R"(,"active":true)", R"("posixUserId":0,"posixUserName":"root")",
       "uniqueness: user ID 0 is reserved for system accounts"},
      {"home outside the root", R"(,"active":true)", R"("homeDirectory":"/etc/x")",
       "invalidValue: homeDirectory '/etc/x' must lie under '/home'"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto replaced =
        routes_->replaceUser(id, userDoc(R"("userName":"carol")" + row.core, row.extension));
    EXPECT_EQ(outcome(replaced), row.expected);
    auto stored = routes_->stores().UserStore->Get({}, id, std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(extInt(*stored, "posixUserId"), uid);
    EXPECT_EQ(extText(*stored, "posixUserName"), "carol");
    EXPECT_EQ(extText(*stored, "homeDirectory"), "/home/carol");
  }
  auto patched = routes_->patchUser(id, "replace", kUserExtension + ":posixUserId", "61000");
  EXPECT_EQ(outcome(patched), "uniqueness: user ID 61000 is already taken by 'vx-idc-a'");

  // A changed uid is checked only against the OS accounts; a new home below the root passes.
  auto moved =
      routes_->replaceUser(id, userDoc(R"("userName":"carol","active":true)",
                                       R"("posixUserId":61030,"homeDirectory":"/home/c/carol")"));
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_EQ(extInt(*moved, "posixUserId"), 61030);
}

// Names holding quotes and backslashes are compared whole and never reshape a check's filter.
TEST_P(UserIdentityTest, QuotesAndBackslashesInNames) {
  const std::string odd = "q\"\\x";
  routes_->storeUser(storedUserDoc(odd + "@example.com", 61040, odd, "/home/" + odd));
  routes_->storeUser(storedUserDoc("lead@example.com", 61041, "\"lead", "/home/\"lead"));
  routes_->storeUser(storedUserDoc("\"self", 61042, "\"self", "/home/\"self"));

  struct Case {
    std::string userName;
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a", R"("posixUserName":)" + jsonString(odd),
       "uniqueness: posixUserName '" + odd + "' is already taken"},
      {"b", R"("homeDirectory":)" + jsonString("/home/" + odd),
       "uniqueness: homeDirectory '/home/" + odd + "' is already taken"},
      {"c", R"("posixUserName":"\"lead")", "uniqueness: posixUserName '\"lead' is already taken"},
      {"d", R"("posixUserName":"q\"\\")", "ok"},
      {"e", R"("posixUserName":"x\" or userName pr or userName eq \"")", "ok"},
      {"f", R"("homeDirectory":"/home/y\" or userName pr or userName eq \"")", "ok"},
      // The same POSIX name and userName: a userName already stored, refused as any other
      // (the quote no longer hides it from the uniqueness check).
      {"\"self", R"("posixUserName":"\"self","posixUserId":61042)",
       "uniqueness: value of 'userName' is not unique"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.userName);
    auto user =
        routes_->createUser(userDoc(R"("userName":)" + jsonString(row.userName), row.extension));
    EXPECT_EQ(outcome(user), row.expected);
  }
}

// The engine's validation filter leaves the identity attributes to the user filter.
TEST_P(UserIdentityTest, ValidationFilterLeavesIdentitiesToTheUserFilter) {
  routes_->storeUser(storedUserDoc("dave@example.com", 61050, "dave", "/home/dave"));
  namespace filter = scim::service::filter;
  const auto validation =
      filter::ByPropertyToByResource(filter::ValidationFilter(routes_->stores().UserStore));
  struct Case {
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("posixUserName":"dave")", "uniqueness: posixUserName 'dave' is already taken"},
      {R"("posixUserId":61050)", "uniqueness: user ID 61050 is already taken by another user"},
      {R"("homeDirectory":"/home/dave")",
       "uniqueness: homeDirectory '/home/dave' is already taken"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.extension);
    const std::string twin = userDoc(R"("id":"7","userName":"twin","active":true)", row.extension);
    Resource resource = testing::userFromJson(twin);
    const core::Error validated = validation->Filter({}, resource);
    EXPECT_FALSE(validated) << tools::errorText(validated);
    EXPECT_EQ(outcome(routes_->createUser(twin)), row.expected);
  }
}

// Concurrent creates never get the same uid from the search.
TEST_P(UserIdentityTest, ParallelCreatesGetDistinctUids) {
  constexpr int kCreates = 20;
  testing::expectDistinctIdsInParallel(
      kCreates,
      [&](int i) {
        return routes_->createUser(
            testing::userDoc(R"("userName":"par)" + std::to_string(i) + R"(")"));
      },
      "posixUserId", kFirstFreeFixtureId);
  EXPECT_EQ(routes_->userCount(), kCreates);
}

}  // namespace
}  // namespace idcrest
