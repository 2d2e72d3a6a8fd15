/*
 * Checks lookups of groups by name and by id, and the list of group ids of a user, against
 * accounts that exist on the host. The lookups share one cache that outlives a test, so the
 * fixture empties it before and after. The expiry tests look something up, change the account
 * database behind the cache, then look again at 299 and at 300 on a fake clock. Captured debug
 * lines show whether an entry was added or updated where the returned value alone cannot tell.
 */
#include <core/system/Group.hpp>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>
#include <testing/TestSupport.hpp>

#include <core/system/UserCache.hpp>

#include <testing/LogCapture.hpp>
#include "CacheTestSupport.hpp"

namespace core::system::group {
namespace {

using core::testing::FakeCacheClock;
using core::testing::groupIdOf;
using core::testing::TemporaryAccounts;
using test_support::LogCapture;

bool contains(const std::vector<gid_t>& ids, gid_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class GroupCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { tests::clearGroupCache(); }
  // nullptr puts the real group list call back. Doing it here covers tests that install a stub and
  // then leave early through a failed ASSERT, so the stub does not reach the next test.
  void TearDown() override {
    tests::setGroupListFunctionForTest(nullptr);
    tests::clearGroupCache();
  }
};

TEST_F(GroupCacheTest, UserInManyGroupsGetsEveryGroupIdAndGroup) {
  VX_REQUIRE_ACCOUNT("vx-many");
  User user;
  ASSERT_FALSE(getUserFromUsername("vx-many", &user));

  std::vector<gid_t> ids = userGroupIds(user);
  // 150 numbered groups plus the primary group. The size is large enough to show that a long list
  // is not cut short.
  ASSERT_EQ(151u, ids.size());
  EXPECT_TRUE(contains(ids, user.getGroupId()));
  EXPECT_TRUE(contains(ids, groupIdOf("vx-m001")));
  EXPECT_TRUE(contains(ids, groupIdOf("vx-m150")));

  Group first;
  first.groupId = 7;
  first.name = "already-there";
  // The vector starts with one element to show that userGroups appends: 1 + 151 gives the 152
  // checked below.
  std::vector<Group> groups{first};
  ASSERT_FALSE(userGroups("vx-many", &groups));
  ASSERT_EQ(152u, groups.size());
  EXPECT_EQ("already-there", groups[0].name);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The groups come in the same order as the ids, shifted by the one element that was there
    // before.
    EXPECT_EQ(ids[i], groups[i + 1].groupId) << "group " << i;
    EXPECT_EQ(groupIdOf(groups[i + 1].name), ids[i]) << groups[i + 1].name;
  }
  auto m042 = std::find_if(groups.begin(), groups.end(),
                           [](const Group& group) { return group.name == "vx-m042"; });
  // Must stop the test on failure, because the next line dereferences the iterator.
  ASSERT_NE(groups.end(), m042);
  EXPECT_EQ(std::vector<std::string>{"vx-many"}, m042->members);
}

// The group list a test wants: the primary group and a gid that has no group entry.
int groupListWithUnknownId(const char*, gid_t group, gid_t* groups, int* count) {
  // Follows the getgrouplist convention: with too little room, store the needed count and return
  // -1. A caller offering room for 1 is told 2 and has to call again; nothing is written to the
  // array before that.
  if (*count < 2) {
    *count = 2;
    return -1;
  }
  groups[0] = group;
  groups[1] = 3994242;
  *count = 2;
  return 2;
}

TEST_F(GroupCacheTest, UnresolvableIdBecomesPlaceholderGroup) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  // If the host knew this gid, the lookup would succeed and no placeholder would be made.
  if (::getgrgid(3994242) != nullptr)
    GTEST_SKIP() << "gid 3994242 has a group entry on this host";
  tests::setGroupListFunctionForTest(&groupListWithUnknownId);
  LogCapture log;

  std::vector<Group> groups;
  ASSERT_FALSE(userGroups("vx-bob", &groups));
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(groupIdOf("vx-bob"), groups[0].groupId);
  EXPECT_EQ("vx-bob", groups[0].name);
  EXPECT_EQ(3994242u, groups[1].groupId);
  EXPECT_EQ("_qdw_group_3994242", groups[1].name);
  EXPECT_TRUE(groups[1].members.empty());
  // The count covers only ids without an entry, so it is 1 although the user has two groups.
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG,
                           "Using placeholder names and missing members for: 1 groups for user: "
                           "vx-bob. Last group id: 3994242"));
}

TEST_F(GroupCacheTest, UnknownUserAppendsNothing) {
  Group first;
  first.name = "kept";
  std::vector<Group> groups{first};
  const std::string name = "vx-nobody-" + std::to_string(::getpid());

  User unused;
  // The expected error comes from a direct user lookup, not from a constant, so the test holds
  // whatever code the host reports for an unknown user.
  Error expected = User::getUserByName(name, &unused);
  ASSERT_TRUE(expected);
  Error error = userGroups(name, &groups);
  EXPECT_TRUE(error);
  EXPECT_EQ(expected.getCode(), error.getCode());
  EXPECT_EQ(expected.getName(), error.getName());
  ASSERT_EQ(1u, groups.size());
  EXPECT_EQ("kept", groups[0].name);
}

TEST_F(GroupCacheTest, RenamedGroupIsAnsweredFromCacheUntilItExpires) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  FakeCacheClock clock;
  LogCapture log;
  const std::string oldName = accounts.addGroup("g");
  const std::string newName = oldName + "n";
  // Read before the rename, since the old name no longer resolves afterwards.
  const gid_t id = groupIdOf(oldName);

  Group group;
  ASSERT_FALSE(groupFromName(oldName, &group));
  EXPECT_EQ(id, group.groupId);
  accounts.renameGroup(oldName, newName);

  // Found by name, answered by id from the cache: still the old name.
  clock.set(299);
  Group byId;
  ASSERT_FALSE(groupFromId(id, &byId));
  EXPECT_EQ(oldName, byId.name);
  Group again;
  ASSERT_FALSE(groupFromName(oldName, &again));
  EXPECT_EQ(id, again.groupId);

  // The entry stored before the clock was first set is still served at 299 and is looked up afresh
  // at 300.
  clock.set(300);
  Group untouched;
  untouched.name = "as passed";
  Error error = groupFromName(oldName, &untouched);
  ASSERT_TRUE(error);
  // A name without a group is reported as EACCES with the name attached, and the caller's object
  // keeps its old contents.
  EXPECT_EQ(EACCES, error.getCode());
  EXPECT_EQ(oldName, error.getProperty("group-value"));
  EXPECT_EQ("as passed", untouched.name);
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG,
                           "Error from groupFromName during: 'Updating' group: " + oldName));

  // The failed refresh by name does not block the id: the same expired entry is now replaced with
  // the new name, logged as an update and not as an addition.
  ASSERT_FALSE(groupFromId(id, &byId));
  EXPECT_EQ(newName, byId.name);
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG,
                           "Updating to group cache with: " + newName + ":" + std::to_string(id)));
}

TEST_F(GroupCacheTest, GroupFoundByIdIsAnsweredByName) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  FakeCacheClock clock;
  const std::string oldName = accounts.addGroup("g");
  const gid_t id = groupIdOf(oldName);

  Group group;
  ASSERT_FALSE(groupFromId(id, &group));
  accounts.renameGroup(oldName, oldName + "n");
  Group byName;
  // The database no longer has the old name, so only the entry stored by the id lookup can answer
  // this.
  ASSERT_FALSE(groupFromName(oldName, &byName));
  EXPECT_EQ(id, byName.groupId);
}

TEST_F(GroupCacheTest, CachedGroupIdsKeepRemovedMembershipUntilExpiry) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  FakeCacheClock clock;
  LogCapture log;
  const std::string g1 = accounts.addGroup("a");
  const std::string g2 = accounts.addGroup("b");
  const std::string name = accounts.addUser("u", {g1, g2});
  User user;
  ASSERT_FALSE(User::getUserByName(name, &user));

  std::vector<gid_t> ids = userGroupIds(user);
  // The primary group plus the two supplementary ones.
  EXPECT_EQ(3u, ids.size());
  EXPECT_TRUE(contains(ids, user.getGroupId()));
  EXPECT_TRUE(contains(ids, groupIdOf(g1)));
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG, "Adding group list for user: " + name));

  core::testing::runAccountTool("gpasswd -d " + name + " " + g1);
  clock.set(299);
  // Only the membership was removed, not the group, so groupIdOf still resolves g1 and the stale
  // list still holds it.
  EXPECT_TRUE(contains(userGroupIds(user), groupIdOf(g1)));

  clock.set(300);
  ids = userGroupIds(user);
  EXPECT_FALSE(contains(ids, groupIdOf(g1)));
  EXPECT_TRUE(contains(ids, groupIdOf(g2)));
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG, "Updating group list for user: " + name));
  // The refreshed list has the primary group and g2.
  EXPECT_TRUE(
      log.contains(log::LogLevel::DEBUG, "Finished group list for user: " + name + " with: 2"));
}

// Groups digits in threes with a comma, as many national locales do.
struct GroupingPunctuation : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // Each char is a group size, and the last one repeats, so 99999 would print as 99,999 through a
  // stream using this locale.
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(GroupCacheTest, FailuresAreNeverCachedAndNameTheKey) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  const std::string name = core::testing::uniqueAccountName("late");

  Group group;
  group.name = "as passed";
  // No fake clock here: the second lookup follows at once, so a remembered failure would still be
  // in force and would hide the new group.
  Error error = groupFromName(name, &group);
  ASSERT_TRUE(error);
  EXPECT_EQ(13, error.getCode());
  EXPECT_EQ("system", error.getName());
  EXPECT_EQ(name, error.getProperty("group-value"));
  EXPECT_EQ("as passed", group.name);

  // Made after the failed lookup: found at once.
  core::testing::runAccountTool("groupadd " + name);
  accounts.adoptGroup(name);
  ASSERT_FALSE(groupFromName(name, &group));
  EXPECT_EQ(groupIdOf(name), group.groupId);

  // The skip returns from the test, so it has to come before the global locale is switched.
  if (::getgrgid(99999) != nullptr)
    GTEST_SKIP() << "gid 99999 has a group entry on this host";
  // The locale owns the facet and deletes it with its last copy, so the bare new needs no delete.
  std::locale saved =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
  error = groupFromId(99999, &group);
  // Restored before the assertions, so that a failing one cannot leave the grouping locale in
  // place for later tests.
  std::locale::global(saved);
  ASSERT_TRUE(error);
  EXPECT_EQ(13, error.getCode());
  // An id formatted through the global locale would read 99,999 here.
  EXPECT_EQ("99999", error.getProperty("group-value"));
  // The failed id lookup left the result of the earlier successful one in place.
  EXPECT_EQ(name, group.name);
}

std::atomic<int> stuckCalls{0};

// A group list call that fails without saying how many groups there are.
int stuckGroupList(const char*, gid_t, gid_t*, int*) {
  ++stuckCalls;
  // The count is left alone, so the caller learns no larger size to retry with; errno is what the
  // log line must show.
  errno = EIO;
  return -1;
}

TEST_F(GroupCacheTest, GroupListWithoutProgressGivesOnlyThePrimaryGroupAndIsNotCached) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  tests::setGroupListFunctionForTest(&stuckGroupList);
  // The counter is global and would carry over if the test is repeated in one process.
  stuckCalls = 0;
  LogCapture log;
  User user;
  ASSERT_FALSE(User::getUserByName("vx-alice", &user));

  EXPECT_EQ(std::vector<gid_t>{user.getGroupId()}, userGroupIds(user));
  EXPECT_TRUE(log.contains(log::LogLevel::ERROR,
                           "Error retrieving groups for: vx-alice errno: " + std::to_string(EIO)));
  EXPECT_EQ(std::vector<gid_t>{user.getGroupId()}, userGroupIds(user));
  // Two requests made exactly two calls: neither retried the stuck call, and the second was not
  // answered from a cached fallback.
  EXPECT_EQ(2, stuckCalls.load());

  // Once the call works again, the full list comes back.
  tests::setGroupListFunctionForTest(nullptr);
  EXPECT_TRUE(contains(userGroupIds(user), groupIdOf("vx-staff")));
}

TEST_F(GroupCacheTest, ClearedCacheAsksTheDatabaseAgain) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  LogCapture log;
  Group group;
  ASSERT_FALSE(groupFromName("vx-staff", &group));
  // Without this, the id lookup below would be answered from the entry the name lookup just
  // stored.
  tests::clearGroupCache();
  ASSERT_FALSE(groupFromId(group.groupId, &group));
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG, "Adding to group cache with: vx-staff:"));
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG, "Adding to group cache with name: vx-staff:" +
                                                     std::to_string(group.groupId) +
                                                     " to cache (size: 1)"));
}

}  // namespace
}  // namespace core::system::group
