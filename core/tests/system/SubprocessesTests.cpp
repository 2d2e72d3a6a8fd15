/*
 * Holds independent ways of reading process facts against each other: children through procfs and
 * pgrep, working directories through procfs and lsof. The tests query real processes and poll
 * first where a child still has to change its name or directory. A log capture opened just before
 * a query shows whether an empty answer came quietly or as a reported failure.
 */
#include <core/system/Subprocesses.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>
#include <testing/SpawnedProcess.hpp>

namespace core::system {
namespace {

using core::testing::sleepCopy;
using core::testing::SpawnedProcess;
using core::testing::waitUntil;
using testing_support::TempDir;

using core::testing::inOwnGroup;

using Children = std::vector<std::pair<PidType, std::string>>;

// Orders the pairs by pid, so that lists from two sources compare equal whatever order each one
// reports.
Children sorted(const std::vector<SubprocInfo>& list) {
  Children children;
  for (const SubprocInfo& info : list)
    children.emplace_back(info.pid, info.exe);
  std::sort(children.begin(), children.end());
  return children;
}

// Forks a child and reaps it, which leaves a number that did name a process but no longer does. It
// stays free only until the system hands it out again.
pid_t pidNotRunning() {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(Subprocesses, ProcFsAndPgrepAgreeOnTwoChildren) {
  TempDir dir;
  const std::string first = sleepCopy(dir.path(), "vxfirst");
  const std::string second = sleepCopy(dir.path(), "vxsecond");
  // The single quotes protect the paths from the shell, and the final wait keeps it alive as the
  // parent of both background jobs.
  SpawnedProcess shell("/bin/sh", {"-c", "'" + first + "' 100 & '" + second + "' 100 & wait"},
                       inOwnGroup());

  ASSERT_TRUE(waitUntil([&]() {
    Children names = sorted(getSubprocessesViaProcFs(shell.pid()));
    // Between fork and exec a child still carries the shell's name, so a count of two is not
    // enough.
    return names.size() == 2 && names[0].second != "sh" && names[1].second != "sh";
  }));
  const Children fromProc = sorted(getSubprocesses(shell.pid()));
  ASSERT_EQ(fromProc.size(), 2u);
  std::vector<std::string> names{fromProc[0].second, fromProc[1].second};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vxfirst", "vxsecond"}));

  test_support::LogCapture capture;
  EXPECT_EQ(sorted(getSubprocessesViaPgrep(shell.pid())), fromProc);
  EXPECT_TRUE(capture.empty());
}

TEST(Subprocesses, ProcFsKeepsNamesWithSpacesAndParentheses) {
  TempDir dir;
  // The name holds ") (" on purpose: a parser that stopped at the first ')' of the stat line would
  // report just "a".
  const std::string program = sleepCopy(dir.path(), "a) (b c");
  SpawnedProcess shell("/bin/sh", {"-c", "'" + program + "' 100 & wait"}, inOwnGroup());
  std::vector<SubprocInfo> children;
  ASSERT_TRUE(waitUntil([&]() {
    children = getSubprocessesViaProcFs(shell.pid());
    return children.size() == 1 && children[0].exe == "a) (b c";
  }));
}

TEST(Subprocesses, NoChildrenIsAnEmptyAnswerFromBoth) {
  SpawnedProcess leaf("/bin/sleep", {"100"});
  test_support::LogCapture capture;
  EXPECT_TRUE(getSubprocessesViaProcFs(leaf.pid()).empty());
  EXPECT_TRUE(getSubprocessesViaPgrep(leaf.pid()).empty());
  EXPECT_TRUE(capture.empty()) << "pgrep's exit status 1 is no failure";
}

TEST(Subprocesses, WorkingDirectoryFromProcAndLsofAgree) {
  TempDir dir;
  const std::filesystem::path work = dir.path() / "work dir";
  std::filesystem::create_directory(work);
  SpawnedProcess::Options options;
  options.workingDirectory = work.string();
  SpawnedProcess child("/bin/sleep", {"100"}, options);

  // Polling allows for a child that has not yet entered its directory.
  ASSERT_TRUE(waitUntil([&]() { return currentWorkingDir(child.pid()).getPath() == work; }));
  FilePath fromLsof;
  ASSERT_FALSE(currentWorkingDirViaLsof(child.pid(), &fromLsof));
  EXPECT_EQ(fromLsof.getPath(), work.string());
  EXPECT_EQ(currentWorkingDirViaLsof(child.pid()).getPath(), work.string());
  EXPECT_EQ(currentWorkingDirViaProcFs(child.pid()).getPath(), work.string());

  // A removed directory leaves a dangling link: the empty path.
  std::filesystem::remove(work);
  EXPECT_TRUE(currentWorkingDirViaProcFs(child.pid()).isEmpty());
}

TEST(Subprocesses, LsofFailureNamesTheExitCode) {
  const pid_t gone = pidNotRunning();
  // A path is filled in beforehand so that the emptying can be seen.
  FilePath cwd("/left/over");
  Error error = currentWorkingDirViaLsof(gone, &cwd);
  EXPECT_EQ(error.getName(), "UnknownError");
  EXPECT_EQ(error.getCode(), 1);
  EXPECT_EQ(error.getMessage(), "Failed to run lsof - exited with code 1");
  EXPECT_TRUE(cwd.isEmpty()) << "the destination is emptied first";

  test_support::LogCapture capture;
  // The form without a destination has no Error to return, so the failure shows up as a log line
  // and an empty path.
  EXPECT_TRUE(currentWorkingDirViaLsof(gone).isEmpty());
  EXPECT_TRUE(capture.contains(log::LogLevel::ERROR, "Failed to run lsof"));
  EXPECT_TRUE(currentWorkingDirViaProcFs(gone).isEmpty());
}

}  // namespace
}  // namespace core::system
