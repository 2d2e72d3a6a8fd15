#include <shared_core/system/User.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>
#include <testing/TestSupport.hpp>

#include "system/UserImpl.hpp"

namespace core::system {
namespace {

// ---- filling a body from a lookup function ----------------------------------------------

struct FakeEntry {
  const char* name = "fake";
  const char* gecos = nullptr;
};

// A lookup that answers `result` and, when `entry` is set, fills the record.
User::Impl::GetPasswdFunc<const char*> fakeLookup(int result, const FakeEntry* entry,
                                                  std::vector<std::size_t>* sizes = nullptr) {
  return [=](const char*, struct passwd* record, char*, std::size_t size, struct passwd** found) {
    if (sizes != nullptr)
      sizes->push_back(size);
    *found = nullptr;
    if (entry != nullptr) {
      record->pw_name = const_cast<char*>(entry->name);
      record->pw_uid = 4242;
      record->pw_gid = 4343;
      record->pw_gecos = const_cast<char*>(entry->gecos);
      record->pw_dir = const_cast<char*>("/home/fake");
      record->pw_shell = const_cast<char*>("/bin/fake");
      *found = record;
    }
    return result;
  };
}

TEST(UserPopulate, FullNameIsTheFirstCommentField) {
  struct Row {
    const char* gecos;
    const char* fullName;
  } rows[] = {
      {"Full Name,Room,Tel", "Full Name"},
      {"Just A Name", "Just A Name"},
      {"", ""},
      {",Room", ""},
      {nullptr, ""},
  };
  for (const Row& row : rows) {
    FakeEntry entry{"fake", row.gecos};
    User::Impl body;
    Error error = body.populateUser(fakeLookup(0, &entry), "fake");
    ASSERT_FALSE(error) << error;
    EXPECT_EQ(body.fullName, row.fullName) << (row.gecos ? row.gecos : "(null)");
    EXPECT_EQ(body.userId, 4242u);
    EXPECT_EQ(body.groupId, 4343u);
    EXPECT_EQ(body.homeDirectory.getPath(), "/home/fake");
    EXPECT_EQ(body.shell, "/bin/fake");
  }
}

TEST(UserPopulate, AnEntryFoundCountsWhateverTheNumber) {
  FakeEntry entry;
  User::Impl body;
  EXPECT_FALSE(body.populateUser(fakeLookup(EIO, &entry), "fake"));
  EXPECT_EQ(body.username, "fake");
}

TEST(UserPopulate, FailuresCarryDescriptionAndKey) {
  struct Row {
    int result;
    int code;
    const char* description;
  } rows[] = {
      {EIO, EIO, "Failed password entry database lookup for user"},
      {0, ENOENT, "User not found."},
      {ERANGE, ERANGE, "Password entry too large for max buffer size"},
  };
  for (const Row& row : rows) {
    User::Impl body;
    Error error = body.populateUser(fakeLookup(row.result, nullptr), "who");
    EXPECT_EQ(error.getCode(), row.code) << row.description;
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperty("description"), row.description);
    EXPECT_EQ(error.getProperty("user-value"), "who");
    EXPECT_EQ(body.username, "") << "a failed lookup fills nothing";
  }
}

TEST(UserPopulate, BufferDoublesUpTo64KiBOnRange) {
  std::vector<std::size_t> sizes;
  User::Impl body;
  Error error = body.populateUser(fakeLookup(ERANGE, nullptr, &sizes), "who");
  EXPECT_EQ(error.getCode(), ERANGE);

  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 4096 ? static_cast<std::size_t>(suggested) : 4096;
  std::vector<std::size_t> expected;
  for (; size <= 65536; size *= 2)
    expected.push_back(size);
  EXPECT_EQ(sizes, expected);
}

TEST(UserPopulate, UserIdKeyIsWrittenInDecimal) {
  User::Impl::GetPasswdFunc<uid_t> lookup = [](uid_t, struct passwd*, char*, std::size_t,
                                               struct passwd** found) {
    *found = nullptr;
    return 0;
  };
  User::Impl body;
  Error error = body.populateUser(lookup, static_cast<uid_t>(4000000000u));
  EXPECT_EQ(error.getProperty("user-value"), "4000000000");
}

// ---- values -------------------------------------------------------------------------------

TEST(User, SpecialValues) {
  User empty;
  User alsoEmpty(true);
  User all(false);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isAllUsers());
  EXPECT_FALSE(empty.exists());
  EXPECT_TRUE(alsoEmpty.isEmpty());
  EXPECT_TRUE(all.isAllUsers());
  EXPECT_EQ(all.getUsername(), "*");
  EXPECT_FALSE(all.exists());
  EXPECT_EQ(empty.getUserId(), static_cast<UidType>(-1));
  EXPECT_EQ(all.getGroupId(), static_cast<gid_t>(-1));

  EXPECT_EQ(empty, alsoEmpty);
  EXPECT_EQ(all, User(false));
  EXPECT_NE(empty, all);
}

TEST(User, CopiesAreDeepAndSelfAssignmentKeepsTheValue) {
  User root;
  ASSERT_FALSE(User::getUserById(0, &root));
  User copy(root);
  EXPECT_EQ(copy.getUsername(), root.getUsername());
  copy = User(false);
  EXPECT_EQ(root.getUsername(), "root") << "the original must not share the copy's body";

  User& same = root;
  root = same;
  EXPECT_EQ(root.getUsername(), "root");

  User moved(std::move(copy));
  EXPECT_TRUE(moved.isAllUsers());
  // A moved-from user answers like the empty user and can be assigned again.
  EXPECT_TRUE(copy.isEmpty());  // NOLINT(bugprone-use-after-move)
  User target;
  target = copy;  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(target.isEmpty());
  copy = root;
  EXPECT_EQ(copy.getUsername(), "root");
}

// ---- real accounts ----------------------------------------------------------------------

TEST(UserLookup, FullNameFromAMultiFieldComment) {
  VX_REQUIRE_ACCOUNT("vx-gecos");
  User user;
  ASSERT_FALSE(User::getUserByName("vx-gecos", &user));
  EXPECT_EQ(user.getFullName(), "Full Name");
  EXPECT_EQ(user.getUsername(), "vx-gecos");
  EXPECT_TRUE(user.exists());
  struct passwd* entry = ::getpwnam("vx-gecos");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(user.getUserId(), entry->pw_uid);
  EXPECT_EQ(user.getGroupId(), entry->pw_gid);
  EXPECT_EQ(user.getHomePath().getPath(), entry->pw_dir);
  EXPECT_EQ(user.getShell(), entry->pw_shell);
}

TEST(UserLookup, MissingNameLeavesTheOutputAlone) {
  User user;
  ASSERT_FALSE(User::getUserById(0, &user));
  Error error = User::getUserByName("vx-nobody-such-account", &user);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("description"), "User not found.");
  EXPECT_EQ(error.getProperty("user-value"), "vx-nobody-such-account");
  EXPECT_EQ(user.getUsername(), "root");
}

TEST(UserLookup, MissingUidGivesTheUidInDecimal) {
  // Find an id no account has.
  uid_t uid = 3999999;
  while (::getpwuid(uid) != nullptr)
    ++uid;
  User user(false);
  Error error = User::getUserById(uid, &user);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("user-value"), std::to_string(uid));
  EXPECT_TRUE(user.isAllUsers());
}

TEST(UserLookup, EqualityComparesUserIdsOnly) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  User alice, aliceAgain, bob, current;
  ASSERT_FALSE(User::getUserByName("vx-alice", &alice));
  ASSERT_FALSE(User::getUserById(alice.getUserId(), &aliceAgain));
  ASSERT_FALSE(User::getUserByName("vx-bob", &bob));
  ASSERT_FALSE(User::getCurrentUser(&current));

  EXPECT_EQ(alice, aliceAgain);
  EXPECT_NE(alice, bob);
  EXPECT_NE(alice, User(false));
  EXPECT_NE(User(false), alice);
  EXPECT_NE(alice, User());
  EXPECT_EQ(current.getUserId(), ::geteuid());
  EXPECT_TRUE(alice.exists());
}

// ---- home path from the environment --------------------------------------------------------

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value.empty())
        unsetenv(name);
      else
        setenv(name, value);
    }
  }

 private:
  void remember(const std::string& name) { saved_.emplace_back(name, getenv(name)); }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(UserHomePath, FirstSetVariableNamingAnExistingPathElseHome) {
  testing_support::TempDir dir;
  const std::string a = "VX_HOME_A_" + std::to_string(::getpid());
  const std::string b = "VX_HOME_B_" + std::to_string(::getpid());
  ScopedEnvironment env;
  env.set("HOME", "/home/from-home");
  env.unset(a);

  env.set(b, dir.str());
  EXPECT_EQ(User::getUserHomePath(a + "|" + b).getPath(), dir.str());
  EXPECT_EQ(User::getUserHomePath("|" + b).getPath(), dir.str()) << "an empty name is unset";

  env.set(b, dir.file("missing"));
  EXPECT_EQ(User::getUserHomePath(a + "|" + b).getPath(), "/home/from-home");
  EXPECT_EQ(User::getUserHomePath("").getPath(), "/home/from-home");

  env.unset("HOME");
  EXPECT_TRUE(User::getUserHomePath("").isEmpty());
}

}  // namespace
}  // namespace core::system
