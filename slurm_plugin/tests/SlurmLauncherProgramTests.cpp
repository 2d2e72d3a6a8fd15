// The plugin program as the launcher starts it: its command line and its exit codes.

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace {

class SlurmLauncherProgram : public ::testing::Test {
 protected:
  test_support::ChildResult run(const std::vector<std::string>& arguments) {
    // A process that changed its effective user cannot be inspected by the leak checker.
    return test_support::runChild(VX_SLURM_LAUNCHER, arguments,
                                  {{"VEXMOOR_CONFIG_DIR", dir_.str()},
                                   {"VX_LOG_DIR", dir_.file("logs")},
                                   {"LSAN_OPTIONS", "detect_leaks=0"}});
  }

  testing_support::TempDir dir_;
};

TEST_F(SlurmLauncherProgram, HelpListsTheCommonThenTheSlurmOptionsThenTheDeadline) {
  const test_support::ChildResult result = run({"--help"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string dir = dir_.str();
  const std::vector<std::string> inOrder = {
      // The options every plugin shares.
      "--plugin-name arg",
      "--scratch-path arg",
      "--server-user arg",
      "--plugin-metrics-interval-seconds arg (=60)",
      // The Slurm options in their order, with their defaults.
      "--max-output-stream-seconds arg (=30)",
      "--max-output-file-wait-seconds arg (=30)",
      "--slurm-service-user arg",
      "--profile-config arg (=" + dir + "/launcher.slurm.profiles.conf)",
      "--resource-profile-config arg (=" + dir + "/launcher.slurm.resources.conf)",
      "--user-storage-path arg",
      "--slurm-bin-path arg",
      "--unprivileged arg (=0)",
      "--drastel-path arg (=/usr/lib/vexmoor-server/bin/drastel)",
      "--verbose-debug-logs arg (=0)",
      "--enable-gpus arg (=0)",
      "--gpu-types arg",
      "--default-gpu-brand arg",
      "--enable-gres arg (=0)",
      "--constraints arg",
      "--allow-requeue arg (=0)",
      "--persist-env-vars arg (=1)",
      "--slurm-update-interval arg (=5)",
      "--singularity-exe arg (=singularity)",
      "--resource-limit-mode arg (=last-match)",
      "--singularity-image-directory-mode arg (=last-match)",
      "--profile-merge-fields arg",
      "--slurm-command-timeout-seconds arg (=120)",
  };
  std::size_t at = 0;
  for (const std::string& option : inOrder) {
    const std::size_t found = result.out.find(option, at);
    ASSERT_NE(found, std::string::npos) << option << "\n" << result.out;
    at = found;
  }
  // The help wraps its lines anywhere, even inside a name: compared without white space.
  const auto withoutSpace = [](std::string text) {
    std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
    return text;
  };
  EXPECT_NE(withoutSpace(result.out)
                .find(withoutSpace("Supported values: allowed-partitions, resource-profiles, "
                                   "singularity-image-directory.")),
            std::string::npos)
      << result.out;
}

TEST_F(SlurmLauncherProgram, ExitCodes) {
  const std::string scratch = "--scratch-path=" + dir_.file("scratch");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* stderrText;
  } cases[] = {
      {"no service user", {scratch}, 22, "Slurm Service User is not specified"},
      {"bad mode",
       {scratch, "--slurm-service-user=u", "--resource-limit-mode=MIN"},
       22,
       "Invalid resource-limit-mode 'MIN'"},
      {"unknown option",
       {scratch, "--slurm-service-user=u", "--no-such-option=1"},
       1,
       "no-such-option"},
      {"version", {"--version"}, 0, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const test_support::ChildResult result = run(row.arguments);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(row.stderrText), std::string::npos)
        << result.out << result.err;
  }
}

// With good options the start-up steps that exist succeed and the program ends with 0.
TEST_F(SlurmLauncherProgram, GoodOptionsStartAndEnd) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  const test_support::ChildResult result =
      run({"--scratch-path=" + dir_.file("scratch"), "--server-user=vx-bob",
           "--slurm-service-user=vx-bob", "--heartbeat-interval-seconds=0"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.err.find("Using resource-limit-mode: last-match"), std::string::npos)
      << result.err;
}

}  // namespace
