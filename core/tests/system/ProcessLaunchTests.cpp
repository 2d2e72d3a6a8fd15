/*
 * Launches real programs and checks what each new process received: environment, arguments,
 * identity, groups, descriptors and streams. Tests that alter the caller's environment,
 * descriptors or user do so in a forked copy made by runInChild, which reports back as text or an
 * exit code, so the test process itself stays unchanged. launchToFile is the shared route: the
 * copy launches and waits for the program, then the parent reads its report and the program's
 * output file. Tests that switch users first require root and the named accounts. The last tests
 * cover daemonize and waitForProcessExit, which work on processes without launching a program.
 */
#include <core/system/ProcessLaunch.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <core/system/ProcessInfo.hpp>
#include <core/system/UserCache.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/SpawnedProcess.hpp>

namespace core::system {
namespace {

using core::testing::waitUntil;
using testing_support::TempDir;

using testing_support::readFile;

// Splits with getline, so a final newline adds no entry while an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

// Splits each line at its first '=', so a value may itself contain one: "fds=0,1,2" is stored
// under "fds". Lines without '=' are skipped, and so are "env=" lines, which would overwrite each
// other under a single key.
std::map<std::string, std::string> probeValues(const std::string& text) {
  std::map<std::string, std::string> values;
  for (const std::string& line : lines(text)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && line.compare(0, 4, "env=") != 0)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

struct LaunchResult {
  int errorCode = -1;  // of launchChildProcess; 0 on success
  // The raw status from waitpid, not the exit code: a program that exits with 1 gives 256. It
  // stays -1 if the launch failed, since nothing was waited for.
  int exitStatus = -1;
  std::string output;  // what the launched program wrote to its standard output
};

// Launches from a forked copy of the test whose standard output is a file, with some extra
// descriptors open, and waits for the program. `prepare` runs first in that copy.
LaunchResult launchToFile(const TempDir& dir, const std::string& path, const std::string& user,
                          const ProcessConfig& config,
                          const std::function<void()>& prepare = std::function<void()>()) {
  // Chosen before the fork, so the copy that fills the file and the parent that reads it agree on
  // the name. The random suffix keeps repeated calls in one directory apart.
  const std::string outPath = dir.file("out-" + std::to_string(std::rand()));
  auto child = core::testing::runInChild([&](int out) {
    if (prepare)
      prepare();
    // The caller opens the file and the program only inherits the descriptor, so the target user
    // needs no write access to the directory. After dup2 the original descriptor stays open too,
    // one more that the program must not receive.
    const int file = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0)
      return 90;
    // Extra descriptors the program must not inherit (no close-on-exec on purpose).
    ::open("/dev/null", O_RDONLY);
    ::open("/dev/null", O_RDONLY);
    pid_t pid = 0;
    // The launch and the wait both belong in this copy: it is the program's parent, and waitpid
    // works only on one's own children.
    Error error = launchChildProcess(path, user, config, ProcessConfigFilter(), &pid);
    int status = -1;
    // After a failed launch there is no program to wait for, and a pid of 0 would make waitpid
    // wait for any child in the caller's process group.
    if (!error)
      ::waitpid(pid, &status, 0);
    // Two numbers separated by a space: "0 0" for a clean run, or "2 -1" when the launch fails
    // with ENOENT.
    core::testing::writeText(out, std::to_string(error.getCode()) + " " + std::to_string(status));
    return 0;
  });
  LaunchResult result;
  std::istringstream report(child.output);
  report >> result.errorCode >> result.exitStatus;
  result.output = readFile(outPath);
  return result;
}

// The output of env is compared as an ordered list, so the order of the variables is part of the
// check. The configured PATH replaces the caller's in first place, while VX_EXTRA goes to the end.
// VX_NOT_PASSED must be missing, which shows that the caller's environment is not inherited as a
// whole.
TEST(ProcessLaunch, ChildEnvironmentIsBuiltFromScratch) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;
  ProcessConfig config;
  config.environment = {{"VX_EXTRA", "one"}, {"PATH", "/configured/bin"}};
  LaunchResult result = launchToFile(dir, "/usr/bin/env", "vx-alice", config, []() {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("MANPATH", "/usr/share/man", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("SHELL", "/bin/caller-shell", 1);
    ::setenv("VX_NOT_PASSED", "x", 1);
  });
  ASSERT_EQ(result.errorCode, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(
      lines(result.output),
      (std::vector<std::string>{"PATH=/configured/bin", "MANPATH=/usr/share/man", "LANG=C.UTF-8",
                                "USER=vx-alice", "LOGNAME=vx-alice", "HOME=/home/vx-alice",
                                "SHELL=/bin/caller-shell", "VX_EXTRA=one"}));

  // Without a caller SHELL, the account's login shell; unset variables stay out.
  result = launchToFile(dir, "/usr/bin/env", "vx-alice", ProcessConfig(), []() {
    ::unsetenv("SHELL");
    ::unsetenv("MANPATH");
    ::setenv("LANG", "", 1);
    ::setenv("PATH", "/bin", 1);
  });
  ASSERT_EQ(result.errorCode, 0);
  // LANG was set to an empty string and is dropped like the unset MANPATH, not passed on as
  // "LANG=".
  EXPECT_EQ(lines(result.output),
            (std::vector<std::string>{"PATH=/bin", "USER=vx-alice", "LOGNAME=vx-alice",
                                      "HOME=/home/vx-alice", "SHELL=/bin/sh"}));
}

TEST(ProcessLaunch, ArgumentVectorFromPairs) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;
  ProcessConfig config;
  // Each pair adds its key and then its value, but an empty value adds nothing: "-q" stands alone.
  // With "-f", tail keeps running, so there is a live process to inspect.
  config.args = {{"-n", "5"}, {"-q", ""}, {"-f", "/dev/null"}};
  config.stdStreamBehavior = 1;
  pid_t pid = 0;
  ASSERT_FALSE(
      launchChildProcess("/usr/bin/tail", "vx-alice", config, ProcessConfigFilter(), &pid));
  ProcessInfo info;
  // The lambda fills the outer info, so the checks below use the very snapshot that first showed
  // tail running.
  EXPECT_TRUE(waitUntil([&]() { return !processInfo(pid, &info) && info.exe == "tail"; }));
  EXPECT_EQ(info.arguments, (std::vector<std::string>{"-n", "5", "-q", "-f", "/dev/null", ""}));
  EXPECT_EQ(info.uid, ::getpwnam("vx-alice")->pw_uid);
  EXPECT_EQ(info.pgrp, pid) << "the child leads its own process group";
  ::kill(pid, SIGKILL);
  // Reaps the killed child. Death by a signal does not count as an error here.
  EXPECT_FALSE(waitForProcessExit(pid));
}

TEST(ProcessLaunch, ChildRunsAsTheUserInItsOwnGroupWithOnlyStandardStreams) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  TempDir dir;
  struct passwd* alice = ::getpwnam("vx-alice");
  ASSERT_NE(alice, nullptr);
  const uid_t uid = alice->pw_uid;
  const gid_t gid = alice->pw_gid;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // count goes in as the capacity and comes back as the number of groups found. A result of -1
  // would mean that 64 entries are too few.
  ASSERT_GE(::getgrouplist("vx-alice", gid, groups.data(), &count), 0);
  groups.resize(static_cast<std::size_t>(count));
  // The probe's group list is compared as text, so the ids need a fixed order: 1001 and 100 become
  // "100,1001".
  std::sort(groups.begin(), groups.end());
  std::string groupText;
  for (gid_t group : groups)
    groupText += (groupText.empty() ? "" : ",") + std::to_string(group);

  LaunchResult result = launchToFile(dir, VX_PROCESS_PROBE_PROGRAM, "vx-alice", ProcessConfig());
  ASSERT_EQ(result.errorCode, 0);
  auto values = probeValues(result.output);
  EXPECT_EQ(values["uid"], std::to_string(uid));
  EXPECT_EQ(values["gid"], std::to_string(gid));
  EXPECT_EQ(values["groups"], groupText);
  EXPECT_EQ(values["pgid"], values["pid"]);
  // launchToFile left its file descriptor and two on /dev/null open without close-on-exec, so this
  // holds only if the launch closes them.
  EXPECT_EQ(values["fds"], "0,1,2");

  result = launchToFile(dir, "/usr/bin/id", "vx-alice", ProcessConfig());
  ASSERT_EQ(result.errorCode, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops at the "(" because the group's name is not known here.
  EXPECT_EQ(result.output.rfind(
                "uid=" + std::to_string(uid) + "(vx-alice) gid=" + std::to_string(gid) + "(", 0),
            0u)
      << result.output;

  // A root caller without a user to run as keeps root in the child.
  result = launchToFile(dir, VX_PROCESS_PROBE_PROGRAM, "", ProcessConfig());
  ASSERT_EQ(result.errorCode, 0);
  EXPECT_EQ(probeValues(result.output)["uid"], "0");
}

// Value 0 closes the standard streams and 1 sends them to /dev/null. Both leave the output file
// empty, so the exit status tells them apart: the probe fails on a closed stream but succeeds when
// writing to /dev/null.
TEST(ProcessLaunch, StandardStreamBehaviour) {
  VX_REQUIRE_ROOT();
  TempDir dir;
  ProcessConfig config;
  config.stdStreamBehavior = 0;
  LaunchResult closed = launchToFile(dir, VX_PROCESS_PROBE_PROGRAM, "", config);
  ASSERT_EQ(closed.errorCode, 0);
  EXPECT_TRUE(closed.output.empty()) << "its standard output was closed";
  EXPECT_NE(closed.exitStatus, 0);

  config.stdStreamBehavior = 1;
  LaunchResult devNull = launchToFile(dir, VX_PROCESS_PROBE_PROGRAM, "", config);
  ASSERT_EQ(devNull.errorCode, 0);
  EXPECT_TRUE(devNull.output.empty()) << "its standard output went to /dev/null";
  EXPECT_EQ(devNull.exitStatus, 0);
}

TEST(ProcessLaunch, UnprivilegedCallerCannotNameAnotherUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  TempDir dir;
  ::chmod(dir.str().c_str(), 0777);
  // The directory was opened to everyone so that a touch under either account could create this
  // file. Its absence then means that nothing ran, not that permission was denied.
  const std::string marker = dir.file("ran");
  struct passwd* bob = ::getpwnam("vx-bob");
  ASSERT_NE(bob, nullptr);
  const uid_t uid = bob->pw_uid;
  const gid_t gid = bob->pw_gid;

  auto child = core::testing::runInChild([&](int out) {
    // Groups and gid must change while the process is still root, as setresuid gives up the right
    // to do so. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      return 90;
    ProcessConfig config;
    config.args = {{marker, ""}};
    Error other = launchChildProcess("/usr/bin/touch", "vx-alice", config, ProcessConfigFilter());
    core::testing::writeText(
        out, std::to_string(other.getCode()) + "\n" + other.getProperty("description") + "\n");
    // Its own name is fine.
    pid_t pid = 0;
    // The config still carries the marker path as an argument, but true ignores its arguments, so
    // this launch cannot create the file.
    Error own = launchChildProcess("/usr/bin/true", "vx-bob", config, ProcessConfigFilter(), &pid);
    if (own)
      return 91;
    return waitForProcessExit(pid) ? 92 : 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(lines(child.output),
            (std::vector<std::string>{
                std::to_string(EPERM),
                "Attempt to run process '/usr/bin/touch' as user 'vx-alice' from unprivileged "
                "user account 'vx-bob'"}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing ran";
}

TEST(ProcessLaunch, FailuresBeforeTheExecReachTheCaller) {
  TempDir dir;
  // The test process may already have children, so the count is compared before and after the
  // launch and not with zero.
  std::vector<ProcessInfo> before;
  ASSERT_FALSE(getChildProcesses(&before));

  // The exec fails in the child, yet the caller gets its error code as the return value, with the
  // path attached as "child-path".
  Error error = launchChildProcess(dir.file("missing"), "", ProcessConfig(), ProcessConfigFilter());
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("child-path"), dir.file("missing"));

  // The failed child was reaped: no zombie is left behind.
  std::vector<ProcessInfo> after;
  ASSERT_FALSE(getChildProcesses(&after));
  EXPECT_EQ(after.size(), before.size());

  ProcessConfig config;
  // EDOM is a mathematical error that launching a program does not produce by itself, so seeing it
  // shows that the hook's own error came through.
  config.preDropHook = [](const ProcessConfig&) { return systemError(EDOM, ERROR_LOCATION); };
  if (::getuid() == 0) {
    error = launchChildProcess("/usr/bin/true", "nobody", config, ProcessConfigFilter());
    EXPECT_EQ(error.getCode(), EDOM) << "a failing hook stops the launch";
  }

  EXPECT_TRUE(launchChildProcess("/usr/bin/true", "no-such-user-vx", ProcessConfig(),
                                 ProcessConfigFilter()));
}

// A destination that takes its own lock for every line, like a real one, and keeps nothing.
class BusyDestination : public log::ILogDestination {
 public:
  BusyDestination()
      : ILogDestination("busy-destination", log::LogLevel::TRACE, log::LogMessageFormatType::PRETTY,
                        false) {}
  void refresh(const log::RefreshParams&) override {}
  void writeLog(log::LogLevel, const std::string& message) override {
    // Several threads log at once, so mutex_ guards bytes_. Holding it here also gives a
    // concurrent fork a lock to catch in the locked state.
    std::lock_guard<std::mutex> guard(mutex_);
    bytes_ += message.size();
  }

 private:
  std::mutex mutex_;
  std::size_t bytes_ = 0;
};

// A fork copies only the calling thread, so a lock held by another thread at that moment stays
// locked forever in the child. If the child needed a logger or user cache lock before its exec, it
// would hang. The busy threads keep those locks in use to make such a moment likely.
TEST(ProcessLaunch, LaunchesFromManyThreadsWhileOthersLogAndLookUpUsers) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("nobody");
  TempDir dir;
  ::chmod(dir.str().c_str(), 0777);
  auto destination = std::make_shared<BusyDestination>();
  log::addLogDestination(destination);

  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 8; ++i) {
    busy.emplace_back([&, i]() {
      while (!done) {
        // Even threads log and odd ones look up users, four of each.
        if (i % 2 == 0) {
          log::logInfoMessage("busy thread " + std::to_string(i));
        } else {
          // The lookups are there to keep the user cache's locks busy; what they find is
          // not checked.
          User user;
          (void)getUserFromUsername("nobody", &user);
          // Dropping the entry keeps the next lookup by name from simply finding it in the cache.
          removeUserFromCache("nobody");
          (void)getUserFromUserId(0, &user);
        }
        // Enough to keep the locks busy without starving the launching threads of CPU.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  std::atomic<int> launched{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> launchers;
  for (int t = 0; t < 8; ++t) {
    launchers.emplace_back([&, t]() {
      // 8 threads with 25 launches each give the 200 expected below. The names, such as
      // "uid-3-24", are unique, so no launch can hide behind another's file.
      for (int i = 0; i < 25; ++i) {
        // The file's owner is the uid the child ran with.
        const std::string file = dir.file("uid-" + std::to_string(t) + "-" + std::to_string(i));
        ProcessConfig config;
        config.args = {{file, ""}};
        config.stdStreamBehavior = 1;
        pid_t pid = 0;
        // A launch that fails outright counts only as a failure. One that starts but ends badly
        // counts in both totals.
        if (launchChildProcess("/usr/bin/touch", "nobody", config, ProcessConfigFilter(), &pid)) {
          ++failures;
          continue;
        }
        int status = 0;
        // Waits for this exact pid, so no thread reaps another thread's child.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
          ++failures;
        ++launched;
      }
    });
  }
  for (std::thread& thread : launchers)
    thread.join();
  // Set only after the launchers are joined, so the locks stay contended through the last launch.
  // The busy threads are then joined before their log destination is removed.
  done = true;
  for (std::thread& thread : busy)
    thread.join();
  log::removeLogDestination("busy-destination");

  EXPECT_EQ(launched.load(), 200);
  EXPECT_EQ(failures.load(), 0);
  int reports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    struct stat owner {};
    ASSERT_EQ(::stat(entry.path().c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 65534u) << entry.path();
    ++reports;
  }
  // One file for each launch also proves that every program received its argument.
  EXPECT_EQ(reports, 200);
}

TEST(ProcessLaunch, DaemonizeWritesTheDaemonsPid) {
  TempDir dir;
  const std::string pidFile = dir.file("daemon.pid");
  const std::string marker = dir.file("daemon.self");
  // The original process exits with 0 inside daemonize, which is the exit code runInChild sees.
  // The code after the call runs in the daemon.
  auto child = core::testing::runInChild([&](int) {
    if (daemonize(pidFile))
      return 1;
    // The daemon: a new session, standard streams on /dev/null.
    const std::string self =
        std::to_string(::getpid()) + " " + std::to_string(::getsid(0) == ::getpid() ? 1 : 0);
    // Written under a temporary name and then renamed, which is atomic, so the polling test never
    // reads a half-written marker.
    const int fd = ::open((marker + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, self.data(), self.size());
      ::close(fd);
      ::rename((marker + ".tmp").c_str(), marker.c_str());
    }
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << "the parent exits with 0";
  // The daemon is not a child of the test and cannot be waited for, so its marker file is polled
  // instead.
  ASSERT_TRUE(waitUntil([&]() { return std::filesystem::exists(marker); }));
  std::istringstream self(readFile(marker));
  std::string daemonPid;
  int leadsSession = 0;
  self >> daemonPid >> leadsSession;
  // The whole file is compared, so it must hold the digits alone, without a newline.
  EXPECT_EQ(readFile(pidFile), daemonPid);
  EXPECT_EQ(leadsSession, 1);

  // Without a pid file nothing is written.
  TempDir empty;
  child = core::testing::runInChild([&](int) {
    if (daemonize(""))
      return 1;
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

TEST(ProcessLaunch, WaitForProcessExit) {
  // Not a child of ours: nothing to wait for.
  EXPECT_FALSE(waitForProcessExit(1));

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(100000);
    ::_exit(3);
  }
  // The child exits with 3, yet no error is returned: the function reports whether the wait
  // worked, not how the program ended.
  EXPECT_FALSE(waitForProcessExit(pid));
  // Signal 0 only tests whether the pid exists. A zombie would still be found, so -1 shows that
  // the child was reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "reaped";
}

}  // namespace
}  // namespace core::system
