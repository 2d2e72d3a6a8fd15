/*
 * Checks reading, listing and signalling processes against real ones started by the tests, and the
 * stat parsing and tree building against literal data. A test with live processes starts them,
 * polls until /proc shows the state it needs, and only then makes the call under test, because a
 * new child still looks like its parent until it has executed its program. Zombies serve as
 * processes whose record cannot be read. Tests that search by name derive the name from their
 * temporary directory, so other processes on the host do not match.
 */
#include <core/system/ProcessInfo.hpp>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>
#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/SpawnedProcess.hpp>
#include "system/ProcStat.hpp"

namespace core::system {
namespace {

using core::testing::sleepCopy;
using core::testing::SpawnedProcess;
using core::testing::waitUntil;
using testing_support::TempDir;

// Waits until `pid` has executed its program (its record shows `exe`) and sleeps.
bool waitForSleeping(pid_t pid, const std::string& exe) {
  // The name has to match as well as the state: before the exec the child can already be asleep
  // while still showing the old program. A failed read counts as not yet and is tried again.
  return waitUntil([&]() {
    ProcessInfo info;
    return !processInfo(pid, &info) && info.exe == exe && info.state == "S";
  });
}

// A command name no other process has: the stem and the random part of the test's own
// temporary directory, short enough that no tool sees it truncated.
std::string uniqueName(const std::string& stem, const TempDir& dir) {
  // With a four-character stem the result has ten characters, and the kernel keeps fifteen of a
  // command name, so one more letter still fits. The directory name must have at least six
  // characters, or the subtraction wraps and substr throws.
  const std::string random = dir.path().filename().string();
  return stem + random.substr(random.size() - 6);
}

using core::testing::inOwnGroup;

// Keeps the order of the records, which the callers rely on when they compare whole lists or
// positions.
std::vector<pid_t> pidsOf(const std::vector<ProcessInfo>& infos) {
  std::vector<pid_t> pids;
  for (const ProcessInfo& info : infos)
    pids.push_back(info.pid);
  return pids;
}

TEST(ProcessInfo, NameWithSpacesAndParenthesesFromExecA) {
  // The exec replaces bash under the same pid and gives sleep a first argument of our choosing.
  // The expected exe is that word and not "sleep", so it comes from the command line and not from
  // the kernel's command name.
  SpawnedProcess child("/bin/bash", {"-c", "exec -a 'x (y) z' sleep 100"});
  ASSERT_TRUE(waitForSleeping(child.pid(), "x (y) z"));

  ProcessInfo info;
  // The last argument asks for the user name to be filled in; without it the name stays empty, as
  // the next test checks.
  ASSERT_FALSE(processInfo(child.pid(), &info, true));
  EXPECT_EQ(info.pid, child.pid());
  EXPECT_EQ(info.exe, "x (y) z");
  EXPECT_EQ(info.ppid, ::getpid());
  EXPECT_EQ(info.pgrp, ::getpgrp());
  EXPECT_EQ(info.state, "S");
  ASSERT_TRUE(info.uid.has_value());
  EXPECT_EQ(*info.uid, ::geteuid());
  EXPECT_EQ(info.username, ::getpwuid(::geteuid())->pw_name);
  // The command line ends in NUL: the last argument is empty.
  EXPECT_EQ(info.arguments, (std::vector<std::string>{"100", ""}));
}

TEST(ProcessInfo, CommandNameWithUnbalancedParentheses) {
  TempDir dir;
  // The stat line then contains "(a) (b)", and a reader that stops at the first closing
  // parenthesis would shift every field after it.
  const std::string program = sleepCopy(dir.path(), "a) (b");
  SpawnedProcess::Options options;
  // In a group of its own the child's pgrp is its own pid while its ppid is the test process, so
  // swapping these two neighbouring fields would be noticed.
  options.ownProcessGroup = true;
  SpawnedProcess child(program, {"100"}, options);
  ASSERT_TRUE(waitForSleeping(child.pid(), "a) (b"));

  ProcessInfo info;
  ASSERT_FALSE(processInfo(child.pid(), &info));
  EXPECT_EQ(info.state, "S");
  EXPECT_EQ(info.ppid, ::getpid());
  EXPECT_EQ(info.pgrp, child.pid());
  // Only the last component of an absolute first word.
  EXPECT_EQ(info.exe, "a) (b");
  EXPECT_TRUE(info.username.empty()) << "names only when asked";
}

TEST(ProcessInfo, UnreadableProcessesGiveErrorsAndLeaveTheRecord) {
  const pid_t zombie = ::fork();
  if (zombie == 0)
    ::_exit(0);
  ASSERT_GT(zombie, 0);
  // The child stays a zombie until it is waited for below, so once Z has been seen the state
  // cannot change under the test.
  ASSERT_TRUE(waitUntil([&]() {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find(") Z ") != std::string::npos;
  }));

  // Filled with recognisable values, because a failed read must leave the caller's record
  // untouched and not half overwritten.
  ProcessInfo before;
  before.pid = 42;
  before.exe = "kept";
  before.arguments = {"a"};
  before.uid = 7;

  ProcessInfo info = before;
  Error error = processInfo(zombie, &info);
  EXPECT_EQ(error.getCode(), EPROTO) << "a zombie has an empty command line";
  EXPECT_EQ(info.pid, 42);
  EXPECT_EQ(info.exe, "kept");
  EXPECT_EQ(info.arguments, before.arguments);
  EXPECT_EQ(info.uid, before.uid);

  int status = 0;
  // Reaping removes the process from /proc, which turns the same call's error from EPROTO into
  // ENOENT.
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
  error = processInfo(zombie, &info);
  EXPECT_EQ(error.getCode(), ENOENT) << "the pid is gone";
  EXPECT_EQ(info.exe, "kept");
}

TEST(ProcessInfo, ListingByNameMatchesExactlyAndSkipsUnreadable) {
  TempDir dir;
  const std::string name = uniqueName("vxs-", dir);
  SpawnedProcess exact(sleepCopy(dir.path(), name), {"100"});
  // One letter longer than the name searched for, so matching by prefix or substring would return
  // two processes.
  SpawnedProcess longer(sleepCopy(dir.path(), name + "x"), {"100"});
  ASSERT_TRUE(waitForSleeping(exact.pid(), name));
  ASSERT_TRUE(waitForSleeping(longer.pid(), name + "x"));

  // An unreadable process (a zombie child) in the listing.
  const pid_t zombie = ::fork();
  if (zombie == 0)
    ::_exit(0);
  ASSERT_TRUE(waitUntil([&]() {
    ProcessInfo info;
    return processInfo(zombie, &info).getCode() == EPROTO;
  }));

  std::vector<ProcessInfo> found{ProcessInfo()};  // cleared by the call
  {
    test_support::LogCapture capture;
    // The third argument of this overload decides whether unreadable processes are logged (false)
    // or passed over silently (true). The call succeeds either way and leaves them out.
    ASSERT_FALSE(processInfo(name, &found, false));
    // The first letter is left off so that either capitalisation of the system's message matches.
    EXPECT_TRUE(capture.contains(log::LogLevel::ERROR, "rotocol error"))
        << "the zombie's EPROTO is logged";
  }
  EXPECT_EQ(pidsOf(found), std::vector<pid_t>{exact.pid()});

  {
    // A separate capture in its own block, so the error logged by the previous call cannot disturb
    // the check for silence.
    test_support::LogCapture capture;
    ASSERT_FALSE(processInfo(name, &found, true));
    EXPECT_TRUE(capture.empty());
  }
  EXPECT_EQ(pidsOf(found), std::vector<pid_t>{exact.pid()});

  // The filter narrows; an empty name lists everything, the test process included.
  ASSERT_FALSE(processInfo("", &found, true,
                           [&](const ProcessInfo& info) { return info.pid == longer.pid(); }));
  EXPECT_EQ(pidsOf(found), std::vector<pid_t>{longer.pid()});
  ASSERT_FALSE(processInfo("", &found, true));
  EXPECT_NE(std::find(pidsOf(found).begin(), pidsOf(found).end(), ::getpid()), pidsOf(found).end());

  // A filter that throws ends the scan with what was gathered so far, and success.
  {
    // The first record the filter sees already throws. The caller still gets success, and the log
    // is the only trace of the exception.
    test_support::LogCapture capture;
    EXPECT_FALSE(processInfo("", &found, true, [](const ProcessInfo&) -> bool {
      throw std::runtime_error("filter broke");
    }));
    EXPECT_TRUE(capture.contains(log::LogLevel::ERROR, "Unexpected exception: filter broke"));
  }

  // Reaps the zombie so that it does not stay in the process table for the tests that follow.
  int status = 0;
  ::waitpid(zombie, &status, 0);
}

TEST(ProcessInfo, ChildProcessesOfAShell) {
  TempDir dir;
  const std::string program = sleepCopy(dir.path(), "a) (b");
  // The single quotes keep the shell from interpreting the parentheses and space in the program's
  // path. The final wait keeps bash alive as the parent; if it ended, its children would be handed
  // to another process.
  const std::string script = "exec -a 'x (y) z' sleep 100 & '" + program + "' 100 & wait";
  SpawnedProcess shell("/bin/bash", {"-c", script}, inOwnGroup());

  std::vector<ProcessInfo> children;
  // Right after the fork the two background children still show as bash, so the names are polled
  // until both have executed their programs. The list is cleared on each round because
  // getChildProcesses appends.
  ASSERT_TRUE(waitUntil([&]() {
    children.clear();
    if (getChildProcesses(shell.pid(), &children))
      return false;
    std::set<std::string> names;
    for (const ProcessInfo& child : children)
      names.insert(child.exe);
    return names == std::set<std::string>{"x (y) z", "a) (b"};
  }));
  for (const ProcessInfo& child : children)
    EXPECT_EQ(child.ppid, shell.pid());

  // The test process sees them too, one generation further down, after the shell.
  std::vector<ProcessInfo> mine;
  ASSERT_FALSE(getChildProcesses(&mine, true));
  std::vector<pid_t> minePids = pidsOf(mine);
  auto shellAt = std::find(minePids.begin(), minePids.end(), shell.pid());
  ASSERT_NE(shellAt, minePids.end());
  for (const ProcessInfo& child : children) {
    auto at = std::find(minePids.begin(), minePids.end(), child.pid);
    ASSERT_NE(at, minePids.end());
    EXPECT_GT(at, shellAt) << "parents come before their children";
  }

  ASSERT_FALSE(terminateChildProcesses(shell.pid(), SIGKILL));
  // This holds whether the shell is still there or has ended after its children, since a pid that
  // is no longer running also gives success and no records.
  EXPECT_TRUE(waitUntil([&]() {
    std::vector<ProcessInfo> left;
    return !getChildProcesses(shell.pid(), &left) && left.empty();
  }));
}

TEST(ProcessInfo, ChildProcessesEdgeCases) {
  EXPECT_EQ(getChildProcesses(::getpid(), nullptr).getCode(), EINVAL);

  pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  // One record beforehand tells the outcomes apart: clearing the list would leave 0 and adding
  // something would leave 2.
  std::vector<ProcessInfo> children{ProcessInfo()};
  EXPECT_FALSE(getChildProcesses(gone, &children));
  EXPECT_EQ(children.size(), 1u) << "appends nothing for a pid not running";
}

TEST(ProcessInfo, DescentStopsAfterOneHundredGenerations) {
  TempDir dir;
  // Each level backgrounds the next and waits, so no shell replaces itself with its child.
  const std::string script = dir.file("chain.sh");
  // The last generation creates this file just before it becomes sleep, so its existence means
  // that the whole chain is standing.
  const std::string ready = dir.file("ready");
  {
    std::ofstream out(script);
    out << "n=$1\n"
        << "if [ \"$n\" -gt 0 ]; then /bin/sh \"$0\" $((n - 1)) & wait\n"
        << "else touch '" << ready << "'; exec sleep 1000; fi\n";
  }
  // The argument counts down by one per shell until it reaches 0, which makes the chain clearly
  // longer than the limit of one hundred.
  SpawnedProcess chain("/bin/sh", {script, "149"}, inOwnGroup());
  ASSERT_TRUE(waitUntil([&]() { return std::filesystem::exists(ready); }));

  std::vector<ProcessInfo> all;
  ASSERT_FALSE(getChildProcesses(chain.pid(), &all));
  // 150 shells and the sleep below the first shell: 150 generations, 100 listed.
  EXPECT_EQ(all.size(), 100u);
  // Following the ppid from record to record shows that the hundred listed are the nearest
  // generations, with none left out between them.
  pid_t parent = chain.pid();
  for (const ProcessInfo& info : all) {
    EXPECT_EQ(info.ppid, parent) << "one process per generation, in order";
    parent = info.pid;
  }

  // The same limit has to hold for a walk over a tree built from a full listing, starting at depth
  // 0.
  std::vector<ProcessInfo> everything;
  ASSERT_FALSE(processInfo("", &everything, true));
  std::vector<ProcessInfo> descendants;
  ProcessTree tree;
  createProcessTree(everything, &tree);
  collectDescendants(tree.at(chain.pid()), &descendants, 0);
  EXPECT_EQ(descendants.size(), 100u);

  ASSERT_FALSE(terminateChildProcesses(chain.pid(), SIGKILL));
}

TEST(ProcessInfo, TerminateLogsAFailedKillAndSignalsTheRest) {
  VX_REQUIRE_ROOT();
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Copied at once because getpwnam returns a pointer to storage that a later lookup may
  // overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  // The forked child starts one sleep as root, becomes nobody, starts a second sleep, and
  // signals both: the first kill fails (EPERM), the second still happens.
  auto result = core::testing::runInChild([&](int out) {
    const pid_t rootSleep = ::fork();
    if (rootSleep == 0) {
      ::close(out);
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Groups and group id go first: once setresuid has given up root, neither of those calls would
    // be permitted. Each step of the child has its own exit code, so the number alone tells where
    // it stopped.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      return 2;
    const pid_t ownSleep = ::fork();
    if (ownSleep == 0) {
      ::close(out);
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!waitForSleeping(rootSleep, "sleep") || !waitForSleeping(ownSleep, "sleep"))
      return 3;
    // The parent needs this pid to clean up, since the child can no longer signal a process owned
    // by root.
    core::testing::writeText(out, std::to_string(rootSleep));

    test_support::LogCapture capture;
    // The call reports success although one kill failed; the failure appears only in the log, with
    // the pid in the message.
    if (terminateChildProcesses(SIGKILL))
      return 4;
    if (!capture.contains(log::LogLevel::ERROR, std::to_string(rootSleep)))
      return 5;
    int status = 0;
    // The child's own sleep must have died from the signal itself, which shows that the loop went
    // on after the failed kill.
    if (::waitpid(ownSleep, &status, 0) != ownSleep || !WIFSIGNALED(status) ||
        WTERMSIG(status) != SIGKILL)
      return 6;
    return 0;
  });
  // If the child stopped before writing the pid, atoi gives 0. The test for a positive value
  // matters then, because kill with pid 0 signals the caller's whole process group.
  const pid_t rootSleep = std::atoi(result.output.c_str());
  if (rootSleep > 0)
    ::kill(rootSleep, SIGKILL);
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ProcessInfo, CreationTimeLiesAroundTheStart) {
  // Taken just before and just after the start, so the true creation time lies between the two.
  const auto t0 = boost::posix_time::microsec_clock::universal_time();
  SpawnedProcess child("/bin/sleep", {"100"});
  const auto t1 = boost::posix_time::microsec_clock::universal_time();

  ProcessInfo info;
  ASSERT_TRUE(waitUntil([&]() { return !processInfo(child.pid(), &info); }));
  boost::posix_time::ptime created;
  ASSERT_FALSE(info.creationTime(&created));
  // The answer counts from the boot time the kernel recorded; a wall clock that was stepped
  // since the boot (common in virtual machines) moves every answer by that step, and the
  // recorded boot time is itself cut to whole seconds. Both are allowed for on top of the
  // second of slack.
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  long long bootTime = 0;
  {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      // The prefix has six characters including the space, so the number starts at index 6. The
      // space keeps a longer key from matching.
      if (line.rfind("btime ", 0) == 0)
        bootTime = std::stoll(line.substr(6));
    }
  }
  const double now =
      (boost::posix_time::microsec_clock::universal_time() - boost::posix_time::from_time_t(0))
          .total_microseconds() /
      1e6;
  // With the clock at 1700001000, an uptime of 1000 and a recorded boot time of 1700000000 the
  // difference is 0, leaving 1000 ms. A clock stepped by 5 seconds gives 6000 ms.
  const auto drift = boost::posix_time::milliseconds(
      static_cast<long>(std::abs(now - uptime - static_cast<double>(bootTime)) * 1000) + 1000);
  EXPECT_GE(created, t0 - boost::posix_time::seconds(1) - drift);
  EXPECT_LE(created, t1 + boost::posix_time::seconds(1) + drift);
  EXPECT_EQ(created.time_of_day().fractional_seconds(), 0) << "whole seconds";

  // 12345 ticks at 100 per second are 123.45 seconds after boot: the fraction is dropped.
  EXPECT_EQ(detail::creationSeconds(1700000000, 12345, 100), 1700000123);

  // The time is worked out from the live process and not from the record, so a fully filled copy
  // fails too once the process has ended.
  child.stop();
  ProcessInfo gone = info;
  EXPECT_EQ(gone.creationTime(&created).getName(), "system");
}

TEST(ProcessInfo, Username) {
  // A stored name wins over the uid: looking up uid 0 would have given root.
  ProcessInfo named;
  named.username = "given";
  named.uid = 0;
  EXPECT_EQ(named.getUsername(), "given");

  ProcessInfo root;
  root.uid = 0;
  EXPECT_EQ(root.getUsername(), "root");
  root.pid = 17;
  std::ostringstream text;
  text << root;
  EXPECT_EQ(text.str(), "17 - root");

  // Guarded because a host may have an account with this uid. Without one, the name is built from
  // the number instead of failing.
  if (::getpwuid(3991234) == nullptr) {
    ProcessInfo orphan;
    orphan.uid = 3991234;
    EXPECT_EQ(orphan.getUsername(), "__user_3991234");
  }

  // With neither a name nor a uid there is nothing to build from, so the result is empty and the
  // log says why.
  test_support::LogCapture capture;
  EXPECT_EQ(ProcessInfo().getUsername(), "");
  EXPECT_TRUE(capture.contains(log::LogLevel::ERROR, "No uid or username for ProcessInfo"));
}

TEST(ProcessInfo, PidsByName) {
  TempDir dir;
  const std::string name = uniqueName("vxp-", dir);
  SpawnedProcess child(sleepCopy(dir.path(), name), {"100"});
  ASSERT_TRUE(waitForSleeping(child.pid(), name));

  // The 1 put in beforehand must stay in front. A caller that reuses a vector has to clear it
  // first, as is done further down.
  std::vector<pid_t> pids{1};
  ASSERT_FALSE(pidsByName(name, &pids));
  EXPECT_EQ(pids, (std::vector<pid_t>{1, child.pid()})) << "appended";

  // A hostile name reaches pidof as one literal word: nothing else runs.
  const std::string marker = dir.file("x");
  pids.clear();
  // The apostrophe would end a single-quoted word, and the two substitutions would then each
  // create the marker file. Finding no process is a success with an empty list.
  ASSERT_FALSE(pidsByName("it's $(touch " + marker + ")`touch " + marker + "`", &pids));
  EXPECT_TRUE(pids.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessInfo, StatFieldSplitting) {
  // The command name runs from the first opening to the last closing parenthesis and stays one
  // field with its parentheses, so "12 (x (y) z) S 1 2" gives five fields. The rest is split at
  // runs of spaces and the newline is dropped. In ")odd(" the closing one comes first, so the line
  // is split like plain words.
  struct Row {
    std::string line;
    std::vector<std::string> fields;
  } rows[] = {
      {"12 (sleep) S 1 12 0\n", {"12", "(sleep)", "S", "1", "12", "0"}},
      {"12 (a) (b) R  3   4", {"12", "(a) (b)", "R", "3", "4"}},
      {"12 (x (y) z) S 1 2", {"12", "(x (y) z)", "S", "1", "2"}},
      {"1 2 3", {"1", "2", "3"}},
      {"7 )odd( Z 1 1", {"7", ")odd(", "Z", "1", "1"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(detail::splitStatFields(row.line), row.fields) << row.line;
}

TEST(ProcessInfo, ProcessTreeLinksFirstRecordsInPidOrder) {
  auto record = [](pid_t pid, int ppid, const std::string& exe) {
    ProcessInfo info;
    info.pid = pid;
    info.ppid = ppid;
    info.exe = exe;
    return info;
  };
  // The records are out of pid order on purpose, pid 20 occurs twice, and the parent of 40 is not
  // in the list.
  const std::vector<ProcessInfo> processes = {
      record(30, 10, "c"),         record(10, 1, "root"),    record(20, 10, "b"),
      record(20, 10, "duplicate"), record(40, 99, "orphan"), record(50, 20, "grandchild")};
  ProcessTree tree;
  createProcessTree(processes, &tree);

  // Six records give five nodes because the second record of pid 20 is dropped.
  ASSERT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree.at(20)->process->exe, "b") << "the first record of a pid wins";
  ASSERT_EQ(tree.at(10)->children.size(), 2u);
  EXPECT_EQ(tree.at(10)->children[0]->process->pid, 20) << "children in ascending pid order";
  EXPECT_EQ(tree.at(10)->children[1]->process->pid, 30);
  // The orphan still has a node of its own in the tree; it is just not linked below any other.
  for (const auto& [pid, node] : tree) {
    for (const auto& child : node->children)
      EXPECT_NE(child->process->pid, 40) << "an orphan is nobody's child";
  }

  std::vector<ProcessInfo> descendants;
  collectDescendants(tree.at(10), &descendants, 0);
  std::vector<std::string> order;
  for (const ProcessInfo& info : descendants)
    order.push_back(info.exe);
  // The starting node is not part of its own descendants. Pid 50 comes before pid 30 because the
  // branch below 20 is finished first.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "grandchild", "c"})) << "depth first";
}

}  // namespace
}  // namespace core::system
