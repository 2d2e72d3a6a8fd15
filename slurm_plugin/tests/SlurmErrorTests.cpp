/*
 * Pins down the plugin's error codes, their texts, and the choice of a code from what a failed
 * tool printed and how it exited. The category turns a number into a fixed text; slurmCommandError
 * picks the number and may add the tool's own output to that text. Whole messages are compared, so
 * a change of wording shows up here.
 */
#include <slurm_plugin/SlurmError.hpp>

#include <string>

#include <gtest/gtest.h>

namespace job_launcher::impls::slurm {
namespace {

TEST(SlurmErrorCategory, NameAndTexts) {
  EXPECT_STREQ(slurmErrorCategory().name(), "slurm");
  // Error codes compare their categories by identity, so both calls must give one object, or equal
  // Slurm errors would not match.
  EXPECT_EQ(&slurmErrorCategory(), &slurmErrorCategory());
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {1, "Failed to parse response from Slurm command"},
      {2, "Requested job could not be found"},
      {3, "An invalid response was received from Slurm"},
      {4, "An invalid request was received from the user"},
      {5, "Slurm response was truncated"},
      {6, ""},
      {7, "Slurm command exited due to an unknown error"},
      {8, "Slurm command could not be found"},
      {9, "Slurm's record of the job cannot be trusted"},
      {10, ""},
      {-1, ""},
  };
  // Numbers without a text, such as the gap at 6 and the out-of-range 10 and -1, give an empty
  // string.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(slurmErrorCategory().message(row.code), row.text);
  }
  const core::Error error(slurmErrorCode(SlurmErrorCode::JobNotFound), ERROR_LOCATION);
  EXPECT_EQ(error.getName(), "slurm");
  EXPECT_EQ(error.getCode(), 2);
  EXPECT_EQ(error.getMessage(), "Requested job could not be found");
}

// The node configuration text decides first, even with exit code 127. Code 8 needs both 127 and a
// known "not found" text: "No such file or directory" gives 8 with 127 but 7 with 2. Everything
// else is 7.
TEST(SlurmCommandError, ClassifiesTheToolsErrorOutput) {
  // Follows the tool's output unchanged, so a newline at the end of that output stays in the
  // middle of the message.
  const std::string notFoundTail =
      " - the shell could not execute the command (exit status 127), most likely because the "
      "Slurm CLI tools are missing or not executable on this host. Check slurm-bin-path in "
      "launcher.slurm.conf if set (and that its filesystem is mounted), or PATH otherwise; other "
      "causes such as a broken symlink or missing loader are possible.";
  const struct {
    const char* name;
    std::string errorOutput;
    int exitCode;
    int code;
    std::string message;
  } cases[] = {
      {"node configuration",
       "sbatch: error: Batch job submission failed: Requested node configuration is not "
       "available\n",
       1, 4, "An invalid request was received from the user"},
      {"node configuration whatever the exit code", "Requested node configuration is not available",
       127, 4, "An invalid request was received from the user"},
      {"shell found no tool", "sh: 1: sinfo: not found\n", 127, 8,
       "Slurm command could not be found: sh: 1: sinfo: not found\n" + notFoundTail},
      {"no such file", "/opt/x/sinfo: No such file or directory", 127, 8,
       "Slurm command could not be found: /opt/x/sinfo: No such file or directory" + notFoundTail},
      {"no such file but another exit code", "No such file or directory", 2, 7,
       "Slurm command exited due to an unknown error: No such file or directory"},
      {"127 without a known text", "permission denied", 127, 7,
       "Slurm command exited due to an unknown error: permission denied"},
      {"127 and nothing printed", "", 127, 7, "Slurm command exited due to an unknown error"},
      {"plain failure", "T", 1, 7, "Slurm command exited due to an unknown error: T"},
      {"nothing printed", "", 1, 7, "Slurm command exited due to an unknown error"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const core::Error error = slurmCommandError(row.errorOutput, row.exitCode, ERROR_LOCATION);
    EXPECT_EQ(error.getName(), "slurm");
    EXPECT_EQ(error.getCode(), row.code);
    // With no error output the message ends after the fixed text, without a colon.
    EXPECT_EQ(error.getMessage(), row.message);
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
