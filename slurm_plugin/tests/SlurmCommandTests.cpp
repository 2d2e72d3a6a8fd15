/*
 * Checks how Slurm command lines are put together, without starting a tool. One group of tests
 * reads the shared descriptors and extends a copy of one, as a caller does before a run. The other
 * sets the plugin's options and compares tool paths and the printable description of a command.
 * The options outlive the call that sets them, so each of those tests sets its own before it asks
 * for a path.
 */
#include <slurm_plugin/SlurmCommand.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using Arguments = std::vector<std::string>;

TEST(SlurmCommandTable, DescriptorsAsRun) {
  const struct {
    const SlurmCommand& command;
    const char* tool;
    Arguments arguments;
  } cases[] = {
      {SlurmCommand::sbatchCommand(), "sbatch", {"--ntasks=1", "--nodes=1", "--parsable"}},
      {SlurmCommand::scontrolCommand(), "scontrol", {"--oneliner"}},
      {SlurmCommand::sinfoCommand(), "sinfo", {"--noheader", "--format=%P"}},
      {SlurmCommand::squeueCommand(), "squeue", {"--noheader", "--state=all"}},
      {SlurmCommand::sstatCommand(),
       "sstat",
       {"--noheader", "--format=AveCpu,AveVMSize,AveRSS", "--parsable2"}},
      {SlurmCommand::srunCommand(), "srun", {"--ntasks=1", "--nodes=1"}},
      {SlurmCommand::scancelCommand(), "scancel", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(row.command.tool(), row.tool);
    EXPECT_EQ(row.command.arguments(), row.arguments);
    // A descriptor carries no standard input; a caller adds a script to its own copy.
    EXPECT_TRUE(row.command.input().empty());
  }
}

TEST(SlurmCommandTable, ACopyChangesNothingInTheTable) {
  // Held by value, so the job ID and the script below go into the copy's own containers. In the
  // shared descriptor, "123" would become an argument of every later scancel.
  SlurmCommand copy = SlurmCommand::scancelCommand();
  copy.arguments().push_back("123");
  copy.input() = "script";
  EXPECT_TRUE(SlurmCommand::scancelCommand().arguments().empty());
  EXPECT_TRUE(SlurmCommand::scancelCommand().input().empty());
  EXPECT_EQ(SlurmCommand::scancelCommand().arguments(), SlurmCommand::scancelCommand().arguments());
  EXPECT_EQ(copy.arguments(), Arguments{"123"});
}

TEST(SlurmCommandTable, ArgumentTexts) {
  EXPECT_EQ(slurmArgJobName(), "--job-name");
  EXPECT_EQ(slurmArgSrunJobName(), "--job-name");
  // The texts are equal but the objects are not: the addresses are compared to keep the two
  // arguments separate.
  EXPECT_NE(&slurmArgJobName(), &slurmArgSrunJobName());
  EXPECT_EQ(keyValueArgument(slurmArgImmediate(), "30"), "--immediate=30");
  // An empty value keeps the equals sign.
  EXPECT_EQ(keyValueArgument(slurmArgState(), ""), "--state=");
}

TEST(SlurmCommandDescription, ToolPathArgumentsAndTheInputsLengthOnly) {
  ASSERT_NO_FATAL_FAILURE(test::setOptions({"--slurm-service-user=u"}));
  SlurmCommand withArgument = SlurmCommand::scancelCommand();
  withArgument.arguments().push_back("A");
  SlurmCommand script = SlurmCommand::sbatchCommand();
  // The first line has 10 bytes and the second 20, newlines included, which gives the 30 in the
  // expected text. The token itself must not show up there.
  script.input() = "#!/bin/sh\nexport TOKEN=secret\n";
  const SlurmCommand onlyInput("cat", {}, "abc");
  const SlurmCommand emptyFirst("tool", {"", "b"});
  const struct {
    const SlurmCommand& command;
    const char* description;
  } cases[] = {
      {SlurmCommand::sinfoCommand(), "sinfo with arguments [--noheader, --format=%P]"},
      {withArgument, "scancel with arguments [A]"},
      {SlurmCommand::scancelCommand(), "scancel"},
      {script, "sbatch with arguments [--ntasks=1, --nodes=1, --parsable] and input of 30 bytes"},
      {onlyInput, "cat with input of 3 bytes"},
      // An empty first argument adds no separator before the next.
      {emptyFirst, "tool with arguments [b]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(describeSlurmCommand(row.command), row.description);
  }
}

TEST(SlurmCommandDescription, ToolsUnderTheBinPath) {
  const struct {
    const char* binPath;
    const char* path;
  } cases[] = {
      {"", "sinfo"},
      {"/opt/slurm/bin", "/opt/slurm/bin/sinfo"},
      {"/opt/slurm/bin/", "/opt/slurm/bin/sinfo"},
  };
  // A trailing slash on the directory must not be doubled: "/opt/slurm/bin/" and "/opt/slurm/bin"
  // both lead to "/opt/slurm/bin/sinfo".
  for (const auto& row : cases) {
    SCOPED_TRACE(row.binPath);
    // The empty path is the option's default: the command line cannot give an empty value.
    std::vector<std::string> arguments = {"--slurm-service-user=u"};
    if (*row.binPath != '\0')
      arguments.push_back(std::string("--slurm-bin-path=") + row.binPath);
    ASSERT_NO_FATAL_FAILURE(test::setOptions(arguments));
    EXPECT_EQ(slurmToolPath("sinfo"), row.path);
    // The description has to name the same resolved path, so that it shows which tool is run.
    EXPECT_EQ(describeSlurmCommand(SlurmCommand::sinfoCommand()),
              std::string(row.path) + " with arguments [--noheader, --format=%P]");
  }
  // An absolute tool name stays as it is.
  EXPECT_EQ(slurmToolPath("/usr/bin/sinfo"), "/usr/bin/sinfo");
}

}  // namespace
}  // namespace job_launcher::impls::slurm
