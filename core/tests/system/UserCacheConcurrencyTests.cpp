/*
 * Runs sixteen reader threads against one thread that keeps removing the same accounts from the
 * cache, and counts answers that fail or don't fit together. The expected ids are read before any
 * thread starts. Threads report through an atomic counter, which is checked after all of them are
 * joined.
 */
#include <core/system/UserCache.hpp>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <core/system/Group.hpp>

namespace core::system {
namespace {

struct Account {
  std::string name;
  UidType userId;
  gid_t groupId;
};

TEST(UserCacheConcurrencyTest, LookupsStayCompleteWhileUsersAreForgotten) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  std::vector<Account> accounts;
  for (const char* name : {"root", "vx-alice", "vx-bob"}) {
    struct passwd* entry = ::getpwnam(name);
    ASSERT_NE(nullptr, entry);
    // The fields are copied at once because getpwnam may reuse its storage on the next call.
    accounts.push_back({name, entry->pw_uid, entry->pw_gid});
  }
  struct group* staffEntry = ::getgrnam("vx-staff");
  ASSERT_NE(nullptr, staffEntry);
  const gid_t staff = staffEntry->gr_gid;

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread forgetter([&] {
    while (!stop.load()) {
      for (const Account& account : accounts)
        removeUserFromCache(account.name);
    }
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Adding t staggers the readers: with three accounts, reader 0 starts at root, reader 1 at
        // vx-alice and reader 2 at vx-bob.
        const Account& account = accounts[static_cast<std::size_t>(i + t) % accounts.size()];
        User byName;
        // The ids are compared only if the lookup succeeded, as || stops at the first true
        // operand.
        if (getUserFromUsername(account.name, &byName) || byName.getUserId() != account.userId ||
            byName.getGroupId() != account.groupId)
          ++wrong;
        User byId;
        if (getUserFromUserId(account.userId, &byId) || byId.getUsername() != account.name)
          ++wrong;
        std::vector<gid_t> ids = group::userGroupIds(byName);
        if (std::find(ids.begin(), ids.end(), account.groupId) == ids.end())
          ++wrong;
        if (account.name == "vx-alice" && std::find(ids.begin(), ids.end(), staff) == ids.end())
          ++wrong;
        group::Group group;
        if (group::groupFromName("vx-staff", &group) || group.groupId != staff ||
            std::find(group.members.begin(), group.members.end(), "vx-alice") ==
                group.members.end())
          ++wrong;
        if (group::groupFromId(staff, &group) || group.name != "vx-staff")
          ++wrong;
      }
    });
  }
  for (std::thread& reader : readers)
    reader.join();
  // The flag is set after the readers finish, so removals go on for as long as there are lookups.
  // Both joins are required, since destroying a joinable thread terminates the program.
  stop = true;
  forgetter.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
}  // namespace core::system
