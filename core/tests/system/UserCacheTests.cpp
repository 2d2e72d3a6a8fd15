/*
 * Pins down how long a cached user is answered, when it is read again and what a failed lookup
 * leaves behind. Tests change real accounts with the system's tools, unknown to the cache, and
 * then look them up by name or id: an old full name reveals a cached answer, a new one a fresh
 * read. A fake clock crosses the expiry without waiting, and captured log lines tell which path
 * ran. Tests that create accounts need root.
 */
#include <core/system/UserCache.hpp>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <core/system/Group.hpp>

#include <testing/LogCapture.hpp>
#include "CacheTestSupport.hpp"

namespace core::system {
namespace {

using core::testing::FakeCacheClock;
using core::testing::groupIdOf;
using core::testing::runAccountTool;
using core::testing::TemporaryAccounts;
using test_support::LogCapture;

class UserCacheTest : public ::testing::Test {
 protected:
  // Clearing before and after each test keeps cached groups from passing between these tests and
  // others in the process.
  void SetUp() override { group::tests::clearGroupCache(); }
  void TearDown() override { group::tests::clearGroupCache(); }
};

TEST_F(UserCacheTest, UserFoundByNameIsAnsweredByIdUntilItExpires) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  FakeCacheClock clock;
  const std::string name = accounts.addUser("u");

  User byName;
  ASSERT_FALSE(getUserFromUsername(name, &byName));
  EXPECT_EQ(name, byName.getUsername());
  // Only the system's record changes here, so an empty full name from now on means that the answer
  // came from the cache.
  runAccountTool("usermod -c Changed " + name);

  // 299 and 300 lie on either side of the expiry: the entry stored at the start still answers at
  // 299 and is read again at 300.
  clock.set(299);
  User byId;
  ASSERT_FALSE(getUserFromUserId(byName.getUserId(), &byId));
  EXPECT_EQ(name, byId.getUsername());
  EXPECT_EQ("", byId.getFullName());
  ASSERT_FALSE(getUserFromUsername(name, &byName));
  EXPECT_EQ("", byName.getFullName());

  clock.set(300);
  ASSERT_FALSE(getUserFromUserId(byName.getUserId(), &byId));
  EXPECT_EQ("Changed", byId.getFullName());
  // The id lookup refreshed the name entry too.
  runAccountTool("usermod -c Again " + name);
  // The clock still stands at 300. Seeing "Changed" rather than "Again" shows that this lookup
  // used the entry just refreshed by id.
  ASSERT_FALSE(getUserFromUsername(name, &byName));
  EXPECT_EQ("Changed", byName.getFullName());
}

TEST_F(UserCacheTest, MissingUserIsFoundOnceCreatedAndFailuresLeaveTheDestination) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  LogCapture log;
  const std::string name = core::testing::uniqueAccountName("late");

  User user;
  // The destination starts out as root, so a failed lookup that wrote to it would be noticed.
  ASSERT_FALSE(User::getUserByName("root", &user));
  Error error = getUserFromUsername(name, &user);
  ASSERT_TRUE(error);
  EXPECT_EQ("root", user.getUsername());
  EXPECT_EQ(0u, user.getUserId());
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG,
                           "Error from getUserFromIdentifier during: 'Adding' user: " + name));

  runAccountTool("useradd --no-create-home --user-group " + name);
  accounts.adoptUser(name);
  // Success right after the failure shows that a missing user is not remembered as missing.
  ASSERT_FALSE(getUserFromUsername(name, &user));
  EXPECT_EQ(name, user.getUsername());

  User byId;
  ASSERT_FALSE(User::getUserByName("root", &byId));
  // This id is above 2147483647, the signed 32-bit limit, so the expected log text also shows that
  // it is printed as unsigned.
  error = getUserFromUserId(4000000000u, &byId);
  ASSERT_TRUE(error);
  EXPECT_EQ("root", byId.getUsername());
  EXPECT_TRUE(
      log.contains(log::LogLevel::DEBUG, "Error from getUserFromIdentifier for: 4000000000: "));
}

TEST_F(UserCacheTest, StaleEntryIsNeverReturnedWhenTheUserIsGone) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  FakeCacheClock clock;
  LogCapture log;
  const std::string name = accounts.addUser("u");
  User user;
  ASSERT_FALSE(getUserFromUsername(name, &user));
  const UidType id = user.getUserId();
  runAccountTool("userdel " + name);

  clock.set(299);
  // Before the expiry a deleted user is still answered from the cache.
  EXPECT_FALSE(getUserFromUserId(id, &user));
  clock.set(301);
  // The expired entry must not serve as a fallback when reading it again fails. The log says
  // 'Updating' where a name that was never cached gives 'Adding'.
  EXPECT_TRUE(getUserFromUsername(name, &user));
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG,
                           "Error from getUserFromIdentifier during: 'Updating' user: " + name));
  // Tests running beside this one may create an account that is given the
  // freed id, so the lookup may succeed; it must never answer with the old name.
  User byId;
  if (!getUserFromUserId(id, &byId)) {
    EXPECT_NE(name, byId.getUsername());
  }
}

TEST_F(UserCacheTest, RemovedUserIsReadAgainByNameAndByIdWithItsGroups) {
  VX_REQUIRE_ROOT();
  TemporaryAccounts accounts;
  FakeCacheClock clock;
  LogCapture log;
  const std::string extra = accounts.addGroup("g");
  const std::string name = accounts.addUser("u", {extra});

  User user;
  ASSERT_FALSE(getUserFromUsername(name, &user));
  // This first query gives the group cache a list that includes the extra group, which the removal
  // below then has to drop.
  std::vector<gid_t> ids = group::userGroupIds(user);
  ASSERT_NE(ids.end(), std::find(ids.begin(), ids.end(), groupIdOf(extra)));

  runAccountTool("usermod -c First " + name);
  runAccountTool("gpasswd -d " + name + " " + extra);
  // No clock.set is called in this test, so the fresh name and group list can only come from the
  // explicit removal.
  removeUserFromCache(name);
  ASSERT_FALSE(getUserFromUsername(name, &user));
  EXPECT_EQ("First", user.getFullName());
  ids = group::userGroupIds(user);
  EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), groupIdOf(extra)));
  EXPECT_TRUE(log.contains(log::LogLevel::DEBUG, "Removed user: " + name + " from group cache"));

  runAccountTool("usermod -c Second " + name);
  // The lookups above filled the cache again. Removing by name must drop the entry found by id as
  // well, or "First" would come back.
  removeUserFromCache(name);
  ASSERT_FALSE(getUserFromUserId(user.getUserId(), &user));
  EXPECT_EQ("Second", user.getFullName());
}

TEST_F(UserCacheTest, RemovingAnUnknownUserLogsAfterTheGroupCache) {
  LogCapture log;
  const std::string name = "vx-nobody-" + std::to_string(::getpid());
  // Nothing has been cached under this name, yet both removal messages are expected.
  removeUserFromCache(name);

  std::vector<LogCapture::Line> lines = log.lines();
  auto groupLine = std::find_if(lines.begin(), lines.end(), [&](const LogCapture::Line& line) {
    return line.second.find("Removed user: " + name + " from group cache") != std::string::npos;
  });
  auto userLine = std::find_if(lines.begin(), lines.end(), [&](const LogCapture::Line& line) {
    return line.second.find("Removed user: " + name + " from cache - (now: ") != std::string::npos;
  });
  ASSERT_NE(lines.end(), groupLine);
  ASSERT_NE(lines.end(), userLine);
  // Distances from the start of the log give the order: the group cache is cleared before the user
  // entry.
  EXPECT_LT(groupLine - lines.begin(), userLine - lines.begin());
}

}  // namespace
}  // namespace core::system
