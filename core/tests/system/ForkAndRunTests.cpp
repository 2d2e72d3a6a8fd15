#include <core/system/Process.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/PosixSystem.hpp>
#include <shared_core/system/User.hpp>
#include <testing/TestSupport.hpp>

#include <core/system/ProcessInfo.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/SpawnedProcess.hpp>

namespace core::system {
namespace {

using testing_support::TempDir;

// A child of the test that execs `program` as `account` (empty: as the test's own user). It
// returns once the child has taken the account and exec'd (the end of a pipe closed at exec
// tells), so that no check sees the child still running as the test's user.
pid_t startAs(const char* account, const char* program, const char* arg) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (account != nullptr) {
    struct passwd* entry = ::getpwnam(account);
    if (entry == nullptr)
      return -1;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
  }
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (account != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(100);
    ::execl(program, program, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(started[1]);
  char byte = 0;
  while (pid > 0 && ::read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ForkAndRun, FunctionResultBecomesTheError) {
  struct Row {
    const char* name;
    std::function<int()> function;
    int code;  // 0: success
  } rows[] = {
      {"zero", []() { return 0; }, 0},
      {"EACCES", []() { return EACCES; }, EACCES},
      {"killed", []() { return ::raise(SIGKILL); }, 128 + SIGKILL},
      {"throws", []() -> int { throw std::runtime_error("no"); }, 255},
  };
  for (const Row& row : rows) {
    Error asCaller = forkAndRun(row.function, "");
    Error asRoot = forkAndRunAsRoot(row.function);
    for (const Error& error : {asCaller, asRoot}) {
      if (row.code == 0) {
        EXPECT_FALSE(error) << row.name << ": " << error.asString();
      } else {
        EXPECT_EQ(error.getCode(), row.code) << row.name;
        EXPECT_EQ(error.getName(), "system") << row.name;
      }
    }
  }
}

TEST(ForkAndRun, UnknownUserFailsBeforeForking) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  Error error = forkAndRun(
      [&marker]() {
        ::close(::creat(marker.c_str(), 0600));
        return 0;
      },
      "vx-no-such-account");
  EXPECT_TRUE(error);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ForkAndRun, SignalsLiveProcessesAndSkipsGoneOnes) {
  const pid_t gone = startAs(nullptr, "/bin/true", nullptr);
  ASSERT_GT(gone, 0);
  reap(gone);
  const pid_t sleeper = startAs(nullptr, "/bin/sleep", "1000");
  ASSERT_GT(sleeper, 0);

  EXPECT_FALSE(sendSignalToSpecifiedChildProcesses({gone, sleeper}, SIGTERM));
  const int status = reap(sleeper);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  EXPECT_FALSE(sendSignalToSpecifiedChildProcesses({}, SIGTERM));
}

TEST(ForkAndRun, ChildTakesTheAccountsIdsAndGroups) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  struct passwd* alice = ::getpwnam("vx-alice");
  std::vector<gid_t> expected(256);
  int count = static_cast<int>(expected.size());
  ::getgrouplist("vx-alice", alice->pw_gid, expected.data(), &count);
  expected.resize(static_cast<std::size_t>(count));
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  const uid_t aliceUid = alice->pw_uid;
  const gid_t aliceGid = alice->pw_gid;

  // The child answers through its exit status: 0 when every id is the account's.
  Error error = forkAndRun(
      [&]() {
        std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
        ::getgroups(static_cast<int>(groups.size()), groups.data());
        std::sort(groups.begin(), groups.end());
        if (::getuid() != aliceUid || ::geteuid() != aliceUid)
          return 1;
        if (::getgid() != aliceGid || ::getegid() != aliceGid)
          return 2;
        return groups == expected ? 0 : 3;
      },
      "vx-alice");
  EXPECT_FALSE(error) << "code " << error.getCode() << " (1 uid, 2 gid, 3 groups)";
}

TEST(ForkAndRun, AsRootFromALoweredUserSignalsAThirdUsersProcess) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  const pid_t bobsSleep = startAs("vx-bob", "/bin/sleep", "1000");
  ASSERT_GT(bobsSleep, 0);
  // A failure below must not leave bob's process holding the test's output open.
  struct Guard {
    pid_t pid;
    bool reaped = false;
    ~Guard() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        reap(pid);
      }
    }
  } guard{bobsSleep};

  // The privilege drop stays in a child of the test.
  const auto outcome = core::testing::runInChild([bobsSleep](int out) {
    User alice;
    if (User::getUserByName("vx-alice", &alice) || posix::temporarilyDropPrivileges(alice))
      return 10;
    if (::kill(bobsSleep, 0) == 0 || errno != EPERM)
      return 11;  // alice herself may not signal bob
    Error error = sendSignalToSpecifiedChildProcesses({bobsSleep}, SIGTERM);
    core::testing::writeText(out, std::to_string(error.getCode()));
    return 0;
  });
  ASSERT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "0");
  const int status = reap(bobsSleep);
  guard.reaped = true;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ForkAndRun, SignalsDescendantsByExecutableName) {
  TempDir dir;
  const std::string stem =
      dir.path().filename().string().substr(dir.path().filename().string().size() - 6);
  const std::string first = core::testing::sleepCopy(dir.path(), "vxa" + stem);
  const std::string second = core::testing::sleepCopy(dir.path(), "vxb" + stem);
  const std::string other = core::testing::sleepCopy(dir.path(), "vxc" + stem);

  core::testing::SpawnedProcess direct(first, {"100"});
  core::testing::SpawnedProcess::Options group;
  group.ownProcessGroup = true;
  // A grandchild under a shell counts as well.
  core::testing::SpawnedProcess shell("/bin/sh", {"-c", "'" + second + "' 100 & wait"}, group);
  core::testing::SpawnedProcess untouched(other, {"100"});

  auto running = [](const std::string& name) {
    std::vector<ProcessInfo> found;
    return !processInfo(name, &found, true) && !found.empty();
  };
  ASSERT_TRUE(core::testing::waitUntil(
      [&]() { return running("vxa" + stem) && running("vxb" + stem) && running("vxc" + stem); }));

  ASSERT_FALSE(signalProcessesByExecutable({"vxa" + stem, "vxb" + stem}, SIGKILL));
  EXPECT_TRUE(core::testing::waitUntil([&]() { return !running("vxb" + stem); }));
  const int status = direct.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(running("vxc" + stem)) << "other names are left alone";

  // No match: a child that signals nothing, and success.
  EXPECT_FALSE(signalProcessesByExecutable({"no-such-executable-vx"}, SIGKILL));
}

}  // namespace
}  // namespace core::system
