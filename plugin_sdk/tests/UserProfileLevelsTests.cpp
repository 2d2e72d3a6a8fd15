// Which sections of a user-profiles file apply to a user, with real accounts and groups.

#include <plugin_sdk/UserProfileLevels.hpp>
#include <plugin_sdk/UserProfilesFile.hpp>

#include <shared_core/system/User.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

core::ConfigProfile profileWithSections(const std::string& text) {
  core::ConfigProfile profile;
  profile.addSections({{0, "*"}, {1, "@"}, {2, ""}});
  profile.addParams("max-cpus", 0.0);
  EXPECT_FALSE(profile.parseString(text));
  return profile;
}

TEST(UserProfileLevels, LevelsFollowTheFilesGroupOrder) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  core::system::User alice;
  ASSERT_FALSE(core::system::User::getUserByName("vx-alice", &alice));

  // vx-staff is a supplementary group, vx-alice the primary one; vx-other is not alice's.
  const core::ConfigProfile profile = profileWithSections(
      "[*]\nmax-cpus=1\n[@vx-staff]\nmax-cpus=2\n[@vx-other]\nmax-cpus=3\n"
      "[@vx-alice]\nmax-cpus=4\n[vx-alice]\nmax-cpus=5\n");
  const auto groups = getUserGroups(profile, alice);
  EXPECT_EQ(groups, (std::vector<std::string>{"vx-staff", "vx-alice"}));
  EXPECT_EQ(
      getProfileLevels(groups, "vx-alice"),
      (core::ConfigProfile::LevelList{{0, ""}, {2, "vx-alice"}, {1, "vx-staff"}, {1, "vx-alice"}}));
}

TEST(UserProfileLevels, NoGroupSections) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  core::system::User alice;
  ASSERT_FALSE(core::system::User::getUserByName("vx-alice", &alice));
  const core::ConfigProfile profile = profileWithSections("[*]\nmax-cpus=1\n");
  EXPECT_TRUE(getUserGroups(profile, alice).empty());
  EXPECT_EQ(getProfileLevels({}, "u"), (core::ConfigProfile::LevelList{{0, ""}, {2, "u"}}));
}

TEST(UserProfileLevels, UnknownGroupIsLoggedAndSkipped) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  core::system::User alice;
  ASSERT_FALSE(core::system::User::getUserByName("vx-alice", &alice));
  const core::ConfigProfile profile =
      profileWithSections("[@vx-no-such-group]\nmax-cpus=1\n[@vx-staff]\nmax-cpus=2\n");
  test_support::LogCapture log;
  EXPECT_EQ(getUserGroups(profile, alice), (std::vector<std::string>{"vx-staff"}));
  int errors = 0;
  for (const auto& [level, line] : log.lines()) {
    if (level == core::log::LogLevel::ERROR) {
      ++errors;
      EXPECT_NE(line.find("Cannot query group information for group vx-no-such-group"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(errors, 1);
}

// The lists of names that profile values hold.
TEST(UserProfileLists, SplitAtCommas) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {",,", {}},
      {"a", {"a"}},
      {"a,,b", {"a", "b"}},
      {",a,b,", {"a", "b"}},
      {"small, large", {"small", " large"}},
      {" a , b", {" a ", " b"}},
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const auto& row : cases)
    EXPECT_EQ(splitProfileList(row.text), row.names) << "'" << row.text << "'";
}

}  // namespace
}  // namespace job_launcher::impls
