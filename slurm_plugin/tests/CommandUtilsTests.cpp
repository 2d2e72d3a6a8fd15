// Programs run as users through the real sandbox helper stand-in and the test accounts.

#include <slurm_plugin/CommandUtils.hpp>

#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/HostInfo.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/SlurmCommand.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

// The variables of an `env` output, without the PATH the process spawning always adds and the
// PWD the shell sets.
std::vector<std::string> givenVariables(const std::string& envOutput) {
  std::vector<std::string> result;
  for (const std::string& line : lines(envOutput)) {
    if (line.rfind("PATH=", 0) != 0 && line.rfind("PWD=", 0) != 0)
      result.push_back(line);
  }
  return result;
}

class UserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_FIXTURE_ACCOUNTS();
    process_spawning::setDrastelPath(VX_DRASTEL);
    ASSERT_NO_FATAL_FAILURE(test::setOptions({"--slurm-service-user=vx-bob"}));
  }

  // Runs `command` as `user` with `environment` and returns what it printed.
  std::string runUserCommand(const SlurmCommand& command, const std::string& user,
                             const core::system::Options& environment) {
    test_support::Recorder recorder;
    {
      test_support::IoThreads io(2);
      core::system::AsioProcessSupervisor supervisor(io.context());
      const core::Error error =
          commandUtils_.runUserCommand(supervisor, command, user, std::string(), environment,
                                       recorder.callbacks(), nullptr, false);
      EXPECT_FALSE(error) << error.asString();
      if (!error) {
        EXPECT_EQ(recorder.waitForExit(), std::optional<int>(0)) << recorder.stderrText;
      }
    }
    return recorder.stdoutText;
  }

  CommandUtils commandUtils_;
};

TEST_F(UserCommands, RunAsUser) {
  EXPECT_EQ(commandUtils_.getRunAsUser("*"), "vx-bob");
  EXPECT_EQ(commandUtils_.getRunAsUser("vx-alice"), "vx-alice");
  EXPECT_EQ(commandUtils_.getRunAsUser(""), "");
}

// The synchronous run as all users is a run as the service user, with only the variables the
// plugin passes on: SLURM_CONF when the plugin had it, and no HOME of its own.
TEST_F(UserCommands, ProcessAsAllUsersRunsAsTheServiceUser) {
  for (const char* slurmConf : {"/srv/cluster/slurm.conf", ""}) {
    SCOPED_TRACE(slurmConf);
    const testing_support::ChildResult child = testing_support::runInChild([&]() {
      if (*slurmConf != '\0')
        ::setenv("SLURM_CONF", slurmConf, 1);
      else
        ::unsetenv("SLURM_CONF");
      core::system::ProcessResult id;
      core::system::ProcessResult env;
      if (commandUtils_.runProcess("id", "*", {"-un"}, &id, true) ||
          commandUtils_.runProcess("env", "*", {}, &env, true))
        return 1;
      std::fprintf(stderr, "%s--\n%s", id.stdoutText.c_str(), env.stdoutText.c_str());
      return id.exitCode == 0 && env.exitCode == 0 ? 0 : 2;
    });
    ASSERT_EQ(child.exitCode, 0) << child.stderrText;
    const std::vector<std::string> output = lines(child.stderrText);
    ASSERT_GE(output.size(), 2u) << child.stderrText;
    EXPECT_EQ(output[0], "vx-bob");
    const std::vector<std::string> environment =
        givenVariables(child.stderrText.substr(child.stderrText.find("--\n") + 3));
    if (*slurmConf != '\0')
      EXPECT_EQ(environment, std::vector<std::string>{std::string("SLURM_CONF=") + slurmConf});
    else
      EXPECT_TRUE(environment.empty()) << child.stderrText;
  }
}

TEST_F(UserCommands, HomeFirstThenThePassedOnVariables) {
  const char* const kConf = "SLURM_CONF=/srv/cluster/slurm.conf";
  const struct {
    const char* name;
    bool passOn;
    core::system::Options environment;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", true, {}, {"HOME=/home/vx-alice", kConf}},
      {"empty, nothing passed on", false, {}, {"HOME=/home/vx-alice"}},
      {"own variables first", true, {{"A", "1"}}, {"A=1", "HOME=/home/vx-alice", kConf}},
      {"a given HOME unchanged", false, {{"HOME", "/given"}}, {"HOME=/given"}},
      {"a given HOME kept in place",
       true,
       {{"HOME", "/given"}, {"B", "2"}},
       {"HOME=/given", "B=2", kConf}},
  };
  // The shell the sandbox helper starts rebuilds the environment in an order of its own for
  // what it runs; the environment it was given, in order, is its own /proc entry.
  test::ToolDir tools;
  tools.addTool("environ", "tr '\\0' '\\n' </proc/$PPID/environ; exit 0");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The passed-on variables are taken once, from the plugin's environment at its start.
    const testing_support::ChildResult child = testing_support::runInChild([&]() {
      if (row.passOn)
        ::setenv("SLURM_CONF", "/srv/cluster/slurm.conf", 1);
      else
        ::unsetenv("SLURM_CONF");
      test::setOptions({"--slurm-service-user=vx-bob", "--slurm-bin-path=" + tools.path()});
      const std::string output =
          runUserCommand(SlurmCommand("environ"), "vx-alice", row.environment);
      std::fprintf(stderr, "%s", output.c_str());
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_EQ(child.exitCode, 0) << child.stderrText;
    EXPECT_EQ(givenVariables(child.stderrText), row.expected);
  }
}

TEST_F(UserCommands, ToolsRunAsTheirUser) {
  EXPECT_EQ(runUserCommand(SlurmCommand("id", {"-un"}), "vx-alice", {}), "vx-alice\n");
  EXPECT_EQ(runUserCommand(SlurmCommand("id", {"-un"}), "*", {}), "vx-bob\n");
  // The command's input reaches the tool's standard input.
  EXPECT_EQ(runUserCommand(SlurmCommand("cat", {}, "line 1\nline 2\n"), "vx-alice", {}),
            "line 1\nline 2\n");
}

TEST_F(UserCommands, MissingHomeDirectoryIsReportedUnloggedAndTheToolStillRuns) {
  VX_REQUIRE_ACCOUNT("vx-gecos");
  const std::string host = core::system::getHostname();
  test_support::LogCapture log;
  core::FilePath home("/unchanged");
  const core::Error error = commandUtils_.getUserHomeDir("vx-gecos", &home);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 2);
  EXPECT_EQ(error.getProperty("description"),
            "Unable to find or access home directory for user vx-gecos at /home/vx-gecos on "
            "host " +
                host);
  EXPECT_EQ(home.getPath(), "/unchanged");
  EXPECT_TRUE(log.empty());

  // The tool runs, with the given variables and no "HOME" (SLURM_CONF may be passed on too).
  const std::vector<std::string> variables =
      givenVariables(runUserCommand(SlurmCommand("env"), "vx-gecos", {{"A", "1"}}));
  EXPECT_EQ(std::count(variables.begin(), variables.end(), "A=1"), 1);
  for (const std::string& variable : variables)
    EXPECT_NE(variable.rfind("HOME=", 0), 0u) << variable;
  for (const auto& [level, line] : log.lines())
    EXPECT_GT(static_cast<int>(level), static_cast<int>(LogLevel::WARNING)) << line;

  ASSERT_FALSE(commandUtils_.getUserHomeDir("vx-alice", &home));
  EXPECT_EQ(home.getPath(), "/home/vx-alice");
}

TEST_F(UserCommands, UnknownUserIsLogged) {
  const std::string host = core::system::getHostname();
  test_support::LogCapture log;
  core::FilePath home;
  const core::Error error = commandUtils_.getUserHomeDir("vx-no-such-user", &home);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("description"),
            "Unable to locate user with name vx-no-such-user on host " + host);
  EXPECT_EQ(log.count(LogLevel::ERROR,
                      {"Unable to locate user with name vx-no-such-user on host " + host}),
            1u);
  EXPECT_TRUE(home.isEmpty());
}

}  // namespace
}  // namespace job_launcher::impls::slurm
