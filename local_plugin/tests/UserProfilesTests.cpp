// User profiles read from real files and answered for the accounts of scripts/test-fixtures:
// vx-alice (primary group vx-alice, also in vx-staff) and vx-bob (in neither).

#include <local_plugin/UserProfiles.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/UserCache.hpp>
#include <shared_core/FilePath.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::local {
namespace {

using testing_support::TempDir;

core::system::User account(const char* name) {
  core::system::User user;
  EXPECT_FALSE(core::system::getUserFromUsername(name, &user)) << name;
  return user;
}

// One entry of a resource-profile list, for a profile that sets only its CPUs.
// A profile that gives only "cpus": it sets no memory limit.
std::string profileJson(const std::string& name, const std::string& cpus) {
  return R"({"name":")" + name + R"(","displayName":")" + name +
         R"(","limits":[{"type":"cpuCount","value":")" + cpus + R"("}]})";
}

const std::string kCustomJson = R"({"name":"custom","displayName":"Custom"})";

// --- Profiles of real users -----------------------------------------------------------

class UserProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ACCOUNT("vx-alice");
    VX_REQUIRE_ACCOUNT("vx-bob");
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  // A profile loaded from `text`; a failed load fails the test.
  std::shared_ptr<UserProfiles> load(const std::string& text) {
    auto profiles = std::make_shared<UserProfiles>();
    const core::Error error = profiles->load(write("profiles.conf", text));
    EXPECT_FALSE(error) << error.asString();
    return profiles;
  }

  // Runs `body` in a child whose options were read with `mode` (the rule is process-wide and
  // read once) and answers what the body reported.
  std::string inMode(const char* mode, const std::function<std::string()>& body) {
    const core::testing::ChildResult child = core::testing::runInChild([&](int out) {
      // No launcher.local.conf: the test's directory holds none.
      ::setenv("VEXMOOR_CONFIG_DIR", dir_.str().c_str(), 1);
      std::string program = "vexmoor-local-launcher";
      std::string drastel = std::string("--drastel-path=") + VX_DRASTEL;
      std::string modeOption = std::string("--resource-limit-mode=") + mode;
      char* argv[] = {program.data(), drastel.data(), modeOption.data(), nullptr};
      std::ostringstream messages;
      if (Options::getInstance().read(3, argv, messages).exit())
        return 90;
      core::testing::writeText(out, body());
      return 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.output;
    return child.output;
  }

  TempDir dir_;
};

// [*] 4, [@vx-staff] 8 and a section of vx-alice that does not set max-cpus.
TEST_F(UserProfilesTest, WorkedExampleInEachMode) {
  const std::string withUser =
      "[*]\nmax-cpus=4\n[@vx-staff]\nmax-cpus=8\n[vx-alice]\ndefault-cpus=1\n";
  const std::string withoutUser = "[*]\nmax-cpus=4\n[@vx-staff]\nmax-cpus=8\n";
  const struct {
    const char* mode;
    const char* expected;  // alice, alice without her section, bob
  } cases[] = {{"last-match", "8 8 4"}, {"min", "4 4 4"}, {"max", "0 8 4"}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.mode);
    const std::string report = inMode(row.mode, [&] {
      const auto alice = account("vx-alice");
      std::ostringstream text;
      text << load(withUser)->cpuCount(alice) << " " << load(withoutUser)->cpuCount(alice) << " "
           << load(withUser)->cpuCount(account("vx-bob"));
      return text.str();
    });
    EXPECT_EQ(report, row.expected);
  }
}

TEST_F(UserProfilesTest, MinimumAndNegativeMemory) {
  const std::string report = inMode("min", [&] {
    const auto alice = account("vx-alice");
    auto plain =
        load("[*]\nmax-mem-mb=0\n[@vx-staff]\nmax-mem-mb=2048\n[vx-alice]\nmax-mem-mb=1024\n");
    auto negative =
        load("[*]\nmax-mem-mb=0\n[@vx-staff]\nmax-mem-mb=-1\n[vx-alice]\nmax-mem-mb=1024\n");
    std::ostringstream text;
    text << plain->memoryMb(alice) << " " << plain->isMemoryMbNegative(alice) << " "
         << negative->memoryMb(alice) << " " << negative->isMemoryMbNegative(alice) << " "
         << negative->isCpuCountNegative(alice);
    return text.str();
  });
  EXPECT_EQ(report, "1024 0 -1 1 0");
}

// In max mode a matching group section that sets only default-cpus lifts the limit.
TEST_F(UserProfilesTest, MaxModeGroupSectionWithoutTheKey) {
  const std::string report = inMode("max", [&] {
    std::ostringstream text;
    text << load("[*]\nmax-cpus=4\n[@vx-staff]\ndefault-cpus=2\n")->cpuCount(account("vx-alice"));
    return text.str();
  });
  EXPECT_EQ(report, "0");
}

// vx-alice matches both [@vx-alice] (her primary group) and [@vx-staff]; file order decides.
TEST_F(UserProfilesTest, LastMatchFollowsTheFileOrderOfGroups) {
  const auto alice = account("vx-alice");
  EXPECT_EQ(load("[@vx-staff]\nmax-cpus=2\n[@vx-alice]\nmax-cpus=6\n")->cpuCount(alice), 6);
  EXPECT_EQ(load("[@vx-alice]\nmax-cpus=6\n[@vx-staff]\nmax-cpus=2\n")->cpuCount(alice), 2);
}

TEST_F(UserProfilesTest, MostSpecificDefaultWins) {
  auto profiles = load(
      "[vx-alice]\ndefault-cpus=3\ndefault-mem-mb=512\n"
      "[*]\ndefault-cpus=1\ndefault-mem-mb=256\n"
      "[@vx-staff]\ndefault-cpus=2\n");
  EXPECT_EQ(profiles->defaultCpuCount(account("vx-alice")), 3);
  EXPECT_EQ(profiles->defaultMemory(account("vx-alice")), 512);
  EXPECT_EQ(profiles->defaultCpuCount(account("vx-bob")), 1);
  EXPECT_EQ(profiles->defaultMemory(account("vx-bob")), 256);
}

TEST_F(UserProfilesTest, NoFileGivesTheDefaults) {
  UserProfiles profiles;
  ASSERT_FALSE(profiles.load(dir_.file("absent.conf")));
  ASSERT_FALSE(profiles.load(""));
  const auto bob = account("vx-bob");
  EXPECT_EQ(profiles.defaultCpuCount(bob), 0);
  EXPECT_EQ(profiles.defaultMemory(bob), 0);
  EXPECT_EQ(profiles.cpuCount(bob), 0);
  EXPECT_EQ(profiles.memoryMb(bob), 0);
  EXPECT_TRUE(profiles.hasResourceProfile(bob, "custom"));
  EXPECT_TRUE(profiles.hasResourceProfile(bob, "anything"));
  EXPECT_TRUE(profiles.placementConstraints(bob).empty());

  ResourceProfiles resources;
  ASSERT_FALSE(resources.load(
      core::FilePath(write("resources.conf", "[small]\ncpus=1\n[large]\ncpus=2\n"))));
  EXPECT_EQ(
      profiles.resourceProfiles(bob, resources).write(),
      "[" + profileJson("small", "1") + "," + profileJson("large", "2") + "," + kCustomJson + "]");
}

TEST_F(UserProfilesTest, ResourceProfileNames) {
  auto profiles = load(
      "[*]\nallow-custom-resources=0\nresource-profiles=small,,large\n"
      "[vx-alice]\nallow-custom-resources=1\nresource-profiles=small, large\n");
  const auto alice = account("vx-alice");
  const auto bob = account("vx-bob");
  const struct {
    const core::system::User& user;
    const char* profile;
    bool allowed;
  } cases[] = {
      {bob, "small", true},    {bob, "large", true},    {bob, "medium", false},
      {bob, "", false},        {bob, "custom", false},  {alice, "small", true},
      {alice, "large", false}, {alice, " large", true}, {alice, "custom", true},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(profiles->hasResourceProfile(row.user, row.profile), row.allowed)
        << row.user.getUsername() << " '" << row.profile << "'";
  }

  ResourceProfiles resources;
  ASSERT_FALSE(resources.load(core::FilePath(
      write("resources.conf", "[small]\ncpus=1\n[medium]\ncpus=2\n[large]\ncpus=3\n"))));
  // Only the allowed profiles, in the resource file's order; the custom entry only when allowed.
  EXPECT_EQ(profiles->resourceProfiles(bob, resources).write(),
            "[" + profileJson("small", "1") + "," + profileJson("large", "3") + "]");
  EXPECT_EQ(profiles->resourceProfiles(alice, resources).write(),
            "[" + profileJson("small", "1") + "," + kCustomJson + "]");
}

// Booleans are written 1 or 0: the word is an invalid value, logged, and the default answers.
TEST_F(UserProfilesTest, InvalidValuesAreLoggedAndTheQueryAnswers) {
  auto profiles = load("[*]\nallow-custom-resources=true\nmax-cpus=4\n[vx-bob]\nmax-cpus=many\n");
  const auto bob = account("vx-bob");
  test_support::LogCapture log;
  EXPECT_TRUE(profiles->hasResourceProfile(bob, "custom"));
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR,
                      {"Invalid value 'true' for param allow-custom-resources"}),
            1u);
  // The entries read before the bad one still count, and the error names the user.
  EXPECT_EQ(profiles->cpuCount(bob), 4);
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR,
                      {"Invalid value 'many' for param max-cpus", "User: vx-bob"}),
            1u);
}

TEST_F(UserProfilesTest, PlacementConstraints) {
  const std::string message =
      "Placement constraints must be in the form key1[:value1],key2[:value2],... where missing "
      "values represent a constraint with an open-ended value.";
  UserProfiles refused;
  const core::Error error =
      refused.load(write("profiles.conf", "[*]\nplacement-constraints=zone:\n"));
  ASSERT_TRUE(error);
  EXPECT_NE(error.getProperty("description").find(message), std::string::npos) << error.asString();
  EXPECT_NE(error.getProperty("description").find(dir_.file("profiles.conf")), std::string::npos)
      << error.asString();

  auto profiles =
      load("[*]\nplacement-constraints=zone\n[vx-alice]\nplacement-constraints=b:2,a:1,a:1\n");
  const std::set<PlacementConstraint> open = profiles->placementConstraints(account("vx-bob"));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.begin()->name, "zone");
  EXPECT_EQ(open.begin()->value, "");
  std::vector<std::string> texts;
  for (const PlacementConstraint& constraint : profiles->placementConstraints(account("vx-alice")))
    texts.push_back(constraint.name + ":" + constraint.value);
  EXPECT_EQ(texts, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(UserProfilesTest, UnknownKeysFailTheLoad) {
  UserProfiles profiles;
  const core::Error error = profiles.load(write("profiles.conf", "[*]\nmax-gpus=1\n"));
  ASSERT_TRUE(error);
  EXPECT_NE(error.getProperty("description").find("max-gpus"), std::string::npos)
      << error.asString();
}

TEST_F(UserProfilesTest, UnreadableFileIsRefused) {
  VX_REQUIRE_ROOT();
  const std::string path = write("profiles.conf", "[*]\nmax-cpus=1\n");
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string expected =
      "User profiles configuration file exists but is not accessible to the launcher process: " +
      path;
  const int status = core::testing::runAsUser("vx-bob", [&] {
    UserProfiles profiles;
    const core::Error error = profiles.load(path);
    if (!error)
      return 1;
    if (error.getCode() != EACCES)
      return 2;
    return error.getProperty("description") == expected ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

// --- Both files together ----------------------------------------------------------------

TEST_F(UserProfilesTest, BothFilesLoadTogether) {
  const std::string resources = write("resources.conf", "[small]\ncpus=1\n");
  const std::string users = write("profiles.conf", "[*]\nmax-cpus=2\n");
  auto loaded = loadAndValidateProfiles(resources, users, false);
  ASSERT_TRUE(loaded) << loaded.error().asString();
  EXPECT_EQ(loaded->first->profileOrder, (std::vector<std::string>{"small"}));
  EXPECT_EQ(loaded->second->cpuCount(account("vx-bob")), 2);

  // Neither file: defaults.
  auto none = loadAndValidateProfiles(dir_.file("absent-1"), dir_.file("absent-2"), true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first->profileOrder.empty());
}

TEST_F(UserProfilesTest, BrokenFilesGiveOneLoadError) {
  const std::string goodResources = write("good-resources.conf", "[small]\ncpus=1\n");
  const std::string goodUsers = write("good-profiles.conf", "[*]\n");
  const std::string badResources = write("bad-resources.conf", "[small]\nbogus=1\n");
  const std::string badUsers = write("bad-profiles.conf", "[*]\nbogus=2\n");
  const std::string resourceText =
      ResourceProfiles().load(core::FilePath(badResources)).getProperty("description");
  const std::string userText = UserProfiles().load(badUsers).getProperty("description");
  ASSERT_FALSE(resourceText.empty());
  ASSERT_FALSE(userText.empty());

  const struct {
    const std::string& resources;
    const std::string& users;
    std::string message;
  } cases[] = {
      {badResources, badUsers,
       "Error loading resource profiles: " + resourceText +
           "\nError loading user profiles: " + userText + "\n"},
      {badResources, goodUsers, "Error loading resource profiles: " + resourceText + "\n"},
      {goodResources, badUsers, "Error loading user profiles: " + userText + "\n"},
  };
  for (const auto& row : cases) {
    test_support::LogCapture log;
    auto loaded = loadAndValidateProfiles(row.resources, row.users, false);
    ASSERT_FALSE(loaded) << row.message;
    EXPECT_EQ(loaded.error().getCode(), EINVAL);
    EXPECT_EQ(loaded.error().getMessage(), row.message);
    EXPECT_EQ(loaded.error().getProperty("errorType"), "Load");
    // Each failed file is logged as well.
    EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {"bogus"}),
              &row.resources == &badResources && &row.users == &badUsers ? 2u : 1u);
  }
}

}  // namespace
}  // namespace job_launcher::impls::local
