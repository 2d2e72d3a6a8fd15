#include <idcrest/GroupFilter.hpp>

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

using testing::extInt;
using testing::extText;
using testing::groupDoc;
using testing::IdentityRoutes;
using testing::jsonString;
using testing::kFirstFreeFixtureId;
using testing::kFixtureMinimumId;
using testing::outcome;
using testing::storedGroupDoc;
using testing::storedUserDoc;
using testing::ToolLog;
using testing_support::ScopedEnvVar;

const std::string kGroupExtension = kGroupExtensionURN;

TEST(PosixGroupName, DerivedFromTheDisplayName) {
  struct Case {
    std::string displayName;
    std::string expected;
    std::string transformations;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"Data Science Team", "data_science_team",
       "converted to lowercase, replaced spaces with underscores"},
      {"R&D", "r_d", "converted to lowercase, replaced invalid characters with underscores"},
      {"ops  team", "ops_team",
       "replaced spaces with underscores, removed consecutive underscores"},
      {"2024 cohort", "group_2024_cohort",
       "replaced spaces with underscores, added 'group_' prefix"},
      {"-ops", "group_-ops", "added 'group_' prefix"},
      {"_ops", "_ops", ""},
      {std::string(40, 'k'), std::string(32, 'k'), "truncated to 32 characters"},
      {"1abcdefghijklmnopqrstuvwxyz", "group_1abcdefghijklmnopqrstuvwxy",
       "added 'group_' prefix, truncated to 32 characters"},
      // Unicode letters and digits stay, lower-cased; a cut never splits a character.
      {"Équipe Ω", "équipe_ω", "converted to lowercase, replaced spaces with underscores"},
      {"Ünïcödé-Gruppe_٣", "ünïcödé-gruppe_٣", "converted to lowercase"},
      {std::string(31, 'a') + "é", std::string(31, 'a'), "truncated to 32 characters"},
      // A byte that is not UTF-8 counts as one invalid character.
      {"ab\xff"
       "cd",
       "ab_cd", "replaced invalid characters with underscores"},
      {"a.b", "a_b", "replaced invalid characters with underscores"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.displayName);
    ToolLog log;
    EXPECT_EQ(coerceToPosixName(row.displayName), row.expected);
    if (row.transformations.empty()) {
      EXPECT_EQ(log.count({"Auto-generated POSIX group name"}), 0u) << log.all();
    } else {
      EXPECT_EQ(log.count({"INFO Auto-generated POSIX group name [original: " + row.displayName +
                           ", generated: " + row.expected +
                           ", transformations: " + row.transformations + "]"}),
                1u)
          << log.all();
    }
  }
  ToolLog log;
  EXPECT_EQ(coerceToPosixName(""), "group");
  EXPECT_EQ(log.count({"INFO Auto-generating POSIX group name [original: , generated: group, "
                       "reason: empty display name]"}),
            1u)
      << log.all();
}

class GroupIdentityTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    IDCREST_REQUIRE_ENGINE(GetParam());
    VX_REQUIRE_ACCOUNT("vx-idc-a");
    routes_ = std::make_unique<IdentityRoutes>(VX_PRODUCT_DB_FIXTURES, GetParam());
    ASSERT_TRUE(routes_->ready());
  }

  ScopedEnvVar minUid_{"HALVERY_MIN_USER_ID", "61000"};
  ScopedEnvVar minGid_{"HALVERY_MIN_GROUP_ID", "61000"};
  std::unique_ptr<IdentityRoutes> routes_;
};

INSTANTIATE_TEST_SUITE_P(Engines, GroupIdentityTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The minimum does not depend on the engine.
TEST(GroupIdentity, MinimumGidFromTheEnvironment) {
  IdentityRoutes routes(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(routes.ready());
  struct Case {
    const char* value;
    std::int64_t minimum;
  };
  for (const Case& row :
       {Case{"-5", 1000}, Case{"word", 1000}, Case{nullptr, 1000}, Case{"61000", 61000}}) {
    SCOPED_TRACE(row.value ? row.value : "<unset>");
    ScopedEnvVar minimum("HALVERY_MIN_GROUP_ID", row.value);
    ToolLog log;
    auto filter = GroupFilter(routes.stores());
    EXPECT_EQ(filter->minimumGroupId(), row.minimum);
    EXPECT_EQ(filter->nextGroupIdForTest(), row.minimum);
    EXPECT_EQ(log.count({"INFO Using a minimum gid [value: " + std::to_string(row.minimum) + "]"}),
              1u)
        << log.all();
  }
}

TEST_P(GroupIdentityTest, CreateDerivesOrKeepsTheNameAndSearchesFromTheMinimumAfterARestart) {
  auto derived = routes_->createGroup(groupDoc(R"("displayName":"Data Science Team")"));
  ASSERT_TRUE(derived) << outcome(derived);
  EXPECT_EQ(extText(*derived, "posixGroupName"), "data_science_team");
  EXPECT_EQ(extInt(*derived, "posixGroupId"), kFirstFreeFixtureId);
  auto given = routes_->createGroup(
      groupDoc(R"("displayName":"Given")", R"("posixGroupName":"Not A POSIX Name!")"));
  ASSERT_TRUE(given) << outcome(given);
  EXPECT_EQ(extText(*given, "posixGroupName"), "Not A POSIX Name!");
  EXPECT_EQ(extInt(*given, "posixGroupId"), kFirstFreeFixtureId + 1);

  // Stored gids and uids above the candidate are stepped over; after a restart the search
  // starts at the minimum again and steps over everything in use.
  routes_->storeGroup(storedGroupDoc("Direct", kFirstFreeFixtureId + 2, "direct"));
  routes_->storeUser(storedUserDoc("direct", kFirstFreeFixtureId + 3, "direct", "/home/direct"));
  routes_->build();
  EXPECT_EQ(routes_->groupCreateFilter().nextGroupIdForTest(), kFixtureMinimumId);
  auto afterRestart = routes_->createGroup(groupDoc(R"("displayName":"After")"));
  ASSERT_TRUE(afterRestart) << outcome(afterRestart);
  EXPECT_EQ(extInt(*afterRestart, "posixGroupId"), kFirstFreeFixtureId + 4);
}

TEST_P(GroupIdentityTest, CreateChecksIdentities) {
  routes_->storeGroup(storedGroupDoc("Holder", 61010, "holder"));
  routes_->storeGroup(storedGroupDoc("Staff", 61012, "staff"));
  routes_->storeUser(storedUserDoc("bob@example.com", 61011, "bob", "/home/bob"));

  struct Case {
    std::string name;
    std::string core;
    std::string extension;
    std::string expected;  // "gid <n>", "created" or the error text
  };
  const std::vector<Case> cases = {
      {"same-named OS group's gid", R"("displayName":"GA")",
       R"("posixGroupName":"vx-idc-ga","posixGroupId":61001)", "gid 61001"},
      {"OS group lends its gid", R"("displayName":"vx-idc-gb")", "", "gid 61003"},
      {"gid of another OS group", R"("displayName":"Other")", R"("posixGroupId":61001)",
       "uniqueness: group ID 61001 is already taken by 'vx-idc-ga'"},
      // The stored group of the first row has the same display name, so the name passes.
      {"OS group with another gid", R"("displayName":"GA")",
       R"("posixGroupName":"vx-idc-ga","posixGroupId":61005)",
       "conflict: group 'vx-idc-ga' already exists with GID 61001, not 61005"},
      {"gid of another stored group", R"("displayName":"Other")", R"("posixGroupId":61010)",
       "uniqueness: group ID 61010 is already taken by another group"},
      {"gid of a stored user", R"("displayName":"Other")", R"("posixGroupId":61011)",
       "uniqueness: group ID 61011 conflicts with existing user ID"},
      {"name of a stored group", R"("displayName":"Others")", R"("posixGroupName":"staff")",
       "uniqueness: posixGroupName 'staff' is already taken"},
      {"name of a stored user", R"("displayName":"Bob")", "",
       "uniqueness: posixGroupName 'bob' conflicts with existing user"},
      {"no display name", "", R"("posixGroupName":"nameless")",
       "invalidValue: missing required field 'displayName'"},
      {"empty display name", R"("displayName":"")", "",
       "invalidValue: missing required field 'displayName'"},
      {"a system group lends no gid", R"("displayName":"users")", "",
       "uniqueness: group ID 100 is reserved for system groups"},
      {"gid 0 of root's group", R"("displayName":"R")", R"("posixGroupName":"root")",
       "uniqueness: group ID 0 is reserved for system groups"},
      {"a free requested gid", R"("displayName":"Low")", R"("posixGroupId":5001)", "gid 5001"},
      {"a derived name", R"("displayName":"Fresh Team")", "", "created"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::int64_t before = routes_->groupCount();
    auto group = routes_->createGroup(groupDoc(row.core, row.extension));
    if (row.expected == "created" || row.expected.rfind("gid ", 0) == 0) {
      ASSERT_TRUE(group) << outcome(group);
      if (row.expected != "created") {
        EXPECT_EQ("gid " + std::to_string(extInt(*group, "posixGroupId")), row.expected);
      }
      EXPECT_EQ(routes_->groupCount(), before + 1);
    } else {
      EXPECT_EQ(outcome(group), row.expected);
      EXPECT_EQ(routes_->groupCount(), before);
    }
  }
}

TEST_P(GroupIdentityTest, ReplaceAndPatchCheckOnlyWhatChanged) {
  routes_->storeUser(storedUserDoc("bob@example.com", 61011, "bob", "/home/bob"));
  auto team = routes_->createGroup(groupDoc(R"("displayName":"Team")"));
  ASSERT_TRUE(team) << outcome(team);
  const std::string id = team->IdOrEmpty();
  const std::int64_t gid = extInt(*team, "posixGroupId");
  // A stored user taking the group's POSIX name afterwards: only a name check would see it.
  routes_->storeUser(storedUserDoc("team", 61020, "team", "/home/team"));

  auto renamed = routes_->replaceGroup(id, groupDoc(R"("displayName":"Team Renamed")"));
  ASSERT_TRUE(renamed) << outcome(renamed);
  EXPECT_EQ(extText(*renamed, "posixGroupName"), "team");
  EXPECT_EQ(extInt(*renamed, "posixGroupId"), gid);
  auto patched = routes_->patchGroup(id, "replace", "displayName", R"("Team Again")");
  ASSERT_TRUE(patched) << outcome(patched);

  struct Case {
    std::string name;
    std::string core;
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gid of another OS group", R"("displayName":"Team")", R"("posixGroupId":61003)",
       "uniqueness: group ID 61003 is already taken by 'vx-idc-gb'"},
      {"name of an OS group with another gid", R"("displayName":"Team")",
       R"("posixGroupName":"vx-idc-gb")",
       "uniqueness: group 'vx-idc-gb' already exists with groupId 61003"},
      {"name of a stored user", R"("displayName":"Team")", R"("posixGroupName":"bob")",
       "uniqueness: posixGroupName 'bob' conflicts with existing user"},
      {"no display name", "", "", "invalidValue: missing required field 'displayName'"},
      {"root's group", R"("displayName":"Team")", R"("posixGroupId":0,"posixGroupName":"root")",
       "uniqueness: group ID 0 is reserved for system groups"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(routes_->replaceGroup(id, groupDoc(row.core, row.extension))), row.expected);
    auto stored = routes_->stores().GroupStore->Get({}, id, std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(extInt(*stored, "posixGroupId"), gid);
    EXPECT_EQ(extText(*stored, "posixGroupName"), "team");
  }
  EXPECT_EQ(
      outcome(routes_->patchGroup(id, "replace", kGroupExtension + ":posixGroupName", R"("bob")")),
      "uniqueness: posixGroupName 'bob' conflicts with existing user");

  auto moved = routes_->replaceGroup(
      id, groupDoc(R"("displayName":"Team")", R"("posixGroupId":61030,"posixGroupName":"crew")"));
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_EQ(extInt(*moved, "posixGroupId"), 61030);
  EXPECT_EQ(extText(*moved, "posixGroupName"), "crew");
}

TEST_P(GroupIdentityTest, QuotesAndBackslashesInNames) {
  const std::string odd = "g\"\\h";
  routes_->storeGroup(storedGroupDoc("Odd", 61040, odd));
  routes_->storeUser(storedUserDoc("\\u", 61041, "\\u", "/home/\\u"));
  struct Case {
    std::string display;
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Other", R"("posixGroupName":)" + jsonString(odd),
       "uniqueness: posixGroupName '" + odd + "' is already taken"},
      {"U", R"("posixGroupName":"\\u")",
       "uniqueness: posixGroupName '\\u' conflicts with existing user"},
      {"Near", R"("posixGroupName":"g\"\\")", "ok"},
      {"Sly", R"("posixGroupName":"x\" or displayName pr or displayName eq \"")", "ok"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(outcome(routes_->createGroup(
                  groupDoc(R"("displayName":)" + jsonString(row.display), row.extension))),
              row.expected);
  }
}

TEST_P(GroupIdentityTest, ValidationFilterLeavesIdentitiesToTheGroupFilter) {
  routes_->storeGroup(storedGroupDoc("Held", 61050, "held"));
  namespace filter = scim::service::filter;
  const auto validation =
      filter::ByPropertyToByResource(filter::ValidationFilter(routes_->stores().GroupStore));
  struct Case {
    std::string extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("posixGroupName":"held")", "uniqueness: posixGroupName 'held' is already taken"},
      {R"("posixGroupId":61050)", "uniqueness: group ID 61050 is already taken by another group"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.extension);
    const std::string twin = groupDoc(R"("id":"7","displayName":"Twin")", row.extension);
    scim::prop::Resource resource = testing::groupFromJson(twin);
    const core::Error validated = validation->Filter({}, resource);
    EXPECT_FALSE(validated) << tools::errorText(validated);
    EXPECT_EQ(outcome(routes_->createGroup(twin)), row.expected);
  }
}

TEST_P(GroupIdentityTest, ParallelCreatesGetDistinctGids) {
  constexpr int kCreates = 20;
  testing::expectDistinctIdsInParallel(
      kCreates,
      [&](int i) {
        return routes_->createGroup(
            testing::groupDoc(R"("displayName":"Parallel )" + std::to_string(i) + R"(")"));
      },
      "posixGroupId", kFirstFreeFixtureId);
  EXPECT_EQ(routes_->groupCount(), kCreates);
}

}  // namespace
}  // namespace idcrest
