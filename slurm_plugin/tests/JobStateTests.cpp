/*
 * Checks how a Slurm job description is translated into the launcher's status and status message.
 * State, reason, exit code and node list go in as text fields; JobState::toJobStatus returns the
 * two strings, and JobState::setJobStatus must put the same values on a job. A table fixes the
 * expected results, a second one the failures, which have to leave the outputs untouched. Seeded
 * random descriptions then check the same contract on input no table lists.
 */
#include <slurm_plugin/JobState.hpp>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_sdk/Job.hpp>

namespace job_launcher::impls::slurm {
namespace {

// The exit code has the form "code:signal" and can change the status for the same state. A failed
// job with "1:0" ended by itself and is "Finished", while "0:9" means a signal and gives "Failed".
// A cancelled job is "Killed" if a nonzero part or a node name shows that it ran, otherwise
// "Canceled"; "x:0", an empty node list and "(null)" do not count as such signs.
TEST(SlurmJobState, StatesReasonsAndExitCodes) {
  const struct {
    const char* state;
    const char* reason;
    const char* exitCode;  // nullptr: no field
    const char* status;
    // A reason other than "None" is added to the state's own text after " - ", or stands alone if
    // the state has none, as in "Reason: Resources".
    const char* message;
    // The default lets rows without a node list simply leave it out.
    const char* nodes = nullptr;  // nullptr: no field
  } cases[] = {
      {"PD", "Resources", "0:0", "Pending", "Reason: Resources"},
      {"PENDING", "None", "0:0", "Pending", ""},
      {"RUNNING", "None", "0:0", "Running", ""},
      {"R", "None", nullptr, "Running", ""},
      {"CG", "None", "0:0", "Running", "Completing"},
      {"COMPLETING", "None", "0:0", "Running", "Completing "},
      {"CG", "x", "0:0", "Running", "Completing - Reason: x"},
      {"TIMEOUT", "TimeLimit", "0:15", "Failed",
       "Terminated due to time limit - Reason: TimeLimit"},
      {"TO", "None", "0:15", "Failed", "Terminated due to time limit"},
      {"FAILED", "NonZeroExitCode", "1:0", "Finished", "Reason: NonZeroExitCode"},
      {"F", "None", "0:9", "Failed", ""},
      {"F", "None", "1", "Failed", ""},
      {"OUT_OF_MEMORY", "OutOfMemory", "0:125", "Failed",
       "Terminated due to an out of memory error - Reason: OutOfMemory"},
      {"OOM", "None", "0:0", "Finished", "Terminated due to an out of memory error"},
      {"CANCELLED", "None", "0:0", "Canceled", ""},
      {"CA", "None", "0:15", "Killed", ""},
      {"CANCELLED", "None", "2:0", "Killed", ""},
      {"CANCELLED", "None", "x:0", "Canceled", ""},
      {"CANCELLED", "None", nullptr, "Canceled", ""},
      // Cancelled while suspended, Slurm may keep no exit status: the nodes tell it ran.
      {"CANCELLED", "None", "0:0", "Killed", "", "vm"},
      {"CA", "None", nullptr, "Killed", "", "vm"},
      {"CANCELLED", "JobHeldUser", "0:0", "Canceled", "Reason: JobHeldUser", ""},
      {"CANCELLED", "None", "0:0", "Canceled", "", "(null)"},
      {"COMPLETED", "None", "0:0", "Finished", "", "vm"},
      {"COMPLETED", "None", "0:0", "Finished", ""},
      {"CD", "None", "3:0", "Finished", ""},
      {"BF", "None", "0:0", "Finished", "Failed to launch job"},
      {"BOOT_FAIL", "None", "0:1", "Failed", "Failed to launch job"},
      {"CF", "None", "0:0", "Pending", "Configuring resources"},
      {"CONFIGURING", "None", "0:0", "Pending", "Configuring resources"},
      {"DL", "None", "0:9", "Failed", "Terminated due to job deadline"},
      {"DEADLINE", "None", "0:9", "Failed", "Terminated due to job deadline"},
      {"NF", "None", "0:9", "Failed", "Terminated due to node failure"},
      {"NODE_FAIL", "None", "0:9", "Failed", "Terminated due to node failure"},
      {"PR", "None", "0:9", "Failed", "Job was preempted"},
      {"PREEMPTED", "None", "0:9", "Failed", "Job was preempted"},
      {"RD", "None", "0:0", "Pending", "Job is on hold"},
      {"RESV_DEL_HOLD", "None", "0:0", "Pending", "Job is on hold"},
      {"SI", "None", "0:0", "Running", "Job is being signaled"},
      {"SIGNALING", "None", "0:0", "Running", "Job is being signaled"},
      {"ST", "None", "0:0", "Suspended", "Job is stopped and CPUs are retained"},
      {"STOPPED", "None", "0:0", "Suspended", "Job is stopped and CPUs are retained"},
      {"S", "None", "0:0", "Suspended", "Job is stopped and CPUs have been released"},
      {"SUSPENDED", "None", "0:0", "Suspended", "Job is stopped and CPUs have been released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.reason + " " + (c.exitCode ? c.exitCode : "-") +
                 " " + (c.nodes ? c.nodes : "-"));
    JobDesc job = {{JobField::JobState, c.state}, {JobField::Reason, c.reason}};
    if (c.exitCode != nullptr)
      job[JobField::ExitCode] = c.exitCode;
    if (c.nodes != nullptr)
      job[JobField::NodeList] = c.nodes;
    // Starting from "old" shows that both strings are replaced, also where the expected message is
    // empty.
    std::string status = "old";
    std::string message = "old";
    const core::Error error = JobState::toJobStatus(job, &status, &message);
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);

    const auto launcherJob = std::make_shared<Job>();
    EXPECT_FALSE(JobState::setJobStatus(job, launcherJob));
    EXPECT_EQ(launcherJob->status, c.status);
    EXPECT_EQ(launcherJob->statusMessage, c.message);
  }
}

TEST(SlurmJobState, UnknownStatesAndMissingFieldsChangeNothing) {
  const struct {
    // Code 1 stands for a state that is not recognised and 3 for a missing state or reason. States
    // are compared exactly, so lower case or a leading space is enough to make one unknown.
    JobDesc job;
    int code;
  } cases[] = {
      {{{"JobState", "REQUEUED"}, {"Reason", "None"}}, 1},
      {{{"JobState", "running"}, {"Reason", "None"}}, 1},
      {{{"JobState", " RUNNING"}, {"Reason", "None"}}, 1},
      {{{"JobState", "RUNNING"}}, 3},
      {{{"Reason", "None"}}, 3},
      {{}, 3},
  };
  for (const auto& c : cases) {
    std::string status = "old";
    std::string message = "old message";
    const core::Error error = JobState::toJobStatus(c.job, &status, &message);
    EXPECT_EQ(error.getName(), "slurm");
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(status, "old");
    EXPECT_EQ(message, "old message");
  }
}

// Seeded random descriptions: known and mangled states, random reasons and exit codes. The
// translation never crashes, fails only with its own two codes, and changes nothing then.
TEST(SlurmJobState, RandomDescriptions) {
  // The empty text and "ca" are deliberately no valid states, so the failing path is reached
  // through this list too.
  const std::vector<std::string> states = {"CA", "CANCELLED", "F",  "FAILED", "TO", "OOM",
                                           "R",  "PD",        "CG", "S",      "",   "ca"};
  const std::string alphabet = "0123456789:-+ xN\n";
  // A fixed seed repeats the same descriptions on every run with the same library, so a failure
  // can be reproduced.
  std::mt19937 random(1218);
  // Gives a number from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap around to the
  // largest value.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Builds 0 to length characters. About a quarter may be any byte, the others come from the
  // alphabet of digits and separators, which often resembles an exit code.
  const auto text = [&](std::size_t length) {
    std::string value;
    for (std::size_t i = pick(length + 1); i > 0; --i)
      value += pick(4) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
    return value;
  };
  for (int round = 0; round < 5000; ++round) {
    JobDesc job;
    // Each field is sometimes left out: state and reason in about one round of ten, the exit code
    // in one of five. That mixes missing fields with malformed ones.
    if (pick(10) != 0)
      job[JobField::JobState] = pick(5) == 0 ? text(8) : states[pick(states.size())];
    if (pick(10) != 0)
      job[JobField::Reason] = pick(2) ? "None" : text(20);
    if (pick(5) != 0)
      job[JobField::ExitCode] = text(12);
    std::string status = "old";
    std::string message = "old";
    const core::Error error = JobState::toJobStatus(job, &status, &message);
    if (error) {
      EXPECT_EQ(error.getName(), "slurm");
      EXPECT_TRUE(error.getCode() == 1 || error.getCode() == 3) << error.getCode();
      // Joining the two strings checks in one comparison that neither was changed.
      EXPECT_EQ(status + message, "oldold");
    } else {
      EXPECT_TRUE(status == "Pending" || status == "Running" || status == "Suspended" ||
                  status == "Failed" || status == "Finished" || status == "Killed" ||
                  status == "Canceled")
          << status;
    }
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
