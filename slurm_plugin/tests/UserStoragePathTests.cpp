// The user storage path option expanded for the fixture account vx-alice, whose home is
// looked up in the system's account database.

#include <slurm_plugin/UserStoragePath.hpp>

#include <pwd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/CommandUtils.hpp>

namespace job_launcher::impls::slurm {
namespace {

std::string homeOf(const char* user) {
  const struct passwd* account = ::getpwnam(user);
  return account != nullptr ? account->pw_dir : std::string();
}

TEST(SlurmUserStoragePath, OptionExpansions) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  const std::string home = homeOf("vx-alice");
  const struct {
    const char* option;
    std::string expected;
  } cases[] = {
      {"/scratch/{USER}/jobs", "/scratch/vx-alice/jobs"},
      {"~/out/{HOME}", home + "/out/{HOME}"},
      {"{HOME}/out", home + "/out"},
      {"{HOME}/{HOME}", home + "/" + home},
      {"out/{USER}", "out/vx-alice"},
      {"~{USER}", home + "vx-alice"},
      {"/a/~/{USER}{USER}", "/a/~/vx-alicevx-alice"},
  };
  for (const auto& row : cases) {
    std::string path = "unset";
    const core::Error error = formatUserStoragePath("vx-alice", row.option, CommandUtils(), &path);
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(path, row.expected) << row.option;
  }
}

TEST(SlurmUserStoragePath, EmptyOptionIsUnderTheDataDirectoryAndNotCreated) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  const testing_support::ScopedEnvVar product("VEXMOOR_DATA_HOME", nullptr);
  const testing_support::ScopedEnvVar xdg("XDG_DATA_HOME", nullptr);
  const std::string home = homeOf("vx-alice");
  const std::filesystem::path dataDir = home + "/.local/share/vexmoor";
  const bool existed = std::filesystem::exists(dataDir);

  std::string path;
  ASSERT_FALSE(formatUserStoragePath("vx-alice", "", CommandUtils(), &path));
  EXPECT_EQ(path, dataDir.string() + "/launcher");
  EXPECT_EQ(std::filesystem::exists(dataDir), existed);

  // The product's own variable names the data directory outright.
  const testing_support::ScopedEnvVar named("VEXMOOR_DATA_HOME", "/srv/data");
  ASSERT_FALSE(formatUserStoragePath("vx-alice", "", CommandUtils(), &path));
  EXPECT_EQ(path, "/srv/data/launcher");
}

TEST(SlurmUserStoragePath, UnknownUserIsLoggedAndReturned) {
  test_support::LogCapture log;
  std::string path = "unchanged";
  const core::Error error =
      formatUserStoragePath("vx-no-such-user", "/scratch/{USER}", CommandUtils(), &path);
  EXPECT_TRUE(error);
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(
      log.contains(core::log::LogLevel::ERROR, "Unable to locate user with name vx-no-such-user"));
}

}  // namespace
}  // namespace job_launcher::impls::slurm
