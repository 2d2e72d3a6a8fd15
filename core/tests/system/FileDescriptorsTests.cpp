#include <core/system/FileDescriptors.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/TestPaths.hpp>

namespace core::system {
namespace {

using core::testing::runInChild;

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

std::string runCommand(const std::string& command) {
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
      output += buffer;
    ::pclose(pipe);
  }
  return output;
}

TEST(FileDescriptors, ListsOwnAndRefusesMissingProcess) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  std::vector<int> fds;
  ASSERT_FALSE(getOpenFileDescriptors(&fds));
  EXPECT_NE(std::find(fds.begin(), fds.end(), fd), fds.end());
  for (int std : {0, 1, 2})
    EXPECT_NE(std::find(fds.begin(), fds.end(), std), fds.end()) << std;
  ::close(fd);

  std::vector<int> none;
  Error error = getOpenFileDescriptors(999999999, &none);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), "/proc/999999999/fd");
  EXPECT_TRUE(none.empty());
}

TEST(FileDescriptors, CloseFromThreeKeepsStandardOnes) {
  auto result = runInChild([](int out) {
    const int a = ::open("/dev/null", O_RDONLY);
    const int b = ::dup2(a, 300);
    if (a < 3 || b != 300)
      return 1;
    if (closeFileDescriptorsFrom(3))
      return 2;
    if (isOpen(a) || isOpen(b) || isOpen(out))
      return 3;
    return isOpen(0) && isOpen(1) && isOpen(2) ? 0 : 4;
  });
  EXPECT_EQ(result.exitCode, 0);
}

TEST(FileDescriptors, CloseBelowInfiniteStopsAt1024) {
  auto result = runInChild([](int) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (::dup2(fd, 1023) != 1023 || ::dup2(fd, 1024) != 1024)
      return 1;
    closeNonStdFileDescriptorsBelow(RLIM_INFINITY);
    if (isOpen(fd) || isOpen(1023))
      return 2;
    return isOpen(1024) && isOpen(2) ? 0 : 3;
  });
  EXPECT_EQ(result.exitCode, 0);
}

// The child side given a fixed message: which of a set of descriptors stay open.
struct ChildSideCase {
  const char* name;
  std::vector<std::int32_t> message;  // written by the "parent"; nothing more follows
  std::vector<int> expectOpen;
};

TEST(FileDescriptors, ChildSideOfTheHandOver) {
  // 7 is the pipe; 5000 lies above the limit of 1024 the child is given, as a descriptor
  // opened before the soft limit was lowered would.
  const std::vector<int> watched = {5, 7, 9, 12, 5000};
  const ChildSideCase cases[] = {
      {"numbers then end marker", {5, 7, 12, -1}, {7, 9, 5000}},
      {"number above the limit", {5000, -1}, {5, 7, 9, 12}},
      {"end marker only", {-1}, {7}},
      {"end of file", {}, {7}},
      {"end of file after numbers", {5, 12}, {7}},
  };
  for (const ChildSideCase& c : cases) {
    // The child reports through its exit code: bit i set when watched[i] is still open.
    auto result = runInChild([&](int out) {
      ::close(out);
      struct rlimit limit = {6000, 6000};
      if (::setrlimit(RLIMIT_NOFILE, &limit) < 0)
        return 90;
      int fds[2];
      if (::pipe(fds) < 0)
        return 91;
      for (std::int32_t value : c.message) {
        if (::write(fds[1], &value, sizeof(value)) != sizeof(value))
          return 92;
      }
      ::close(fds[1]);
      // Put the pipe on 7 first, then the others, so no step reuses a number it needs.
      if (fds[0] != 7) {
        if (::dup2(fds[0], 7) != 7)
          return 93;
        ::close(fds[0]);
      }
      const int null = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);
      for (int fd : {5, 9, 12, 5000}) {
        if (::dup2(null, fd) != fd)
          return 94;
      }
      ::close(null);

      closeFileDescriptorsFromParent(7, 3, 1024);

      int open = 0;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (isOpen(watched[i]))
          open |= 1 << i;
      }
      return open;
    });
    int expected = 0;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (std::find(c.expectOpen.begin(), c.expectOpen.end(), watched[i]) != c.expectOpen.end())
        expected |= 1 << i;
    }
    EXPECT_EQ(result.exitCode, expected) << c.name;
  }
}

// A long list with runs of consecutive numbers, the pipe in the middle of one, arriving in
// pieces that split a number: exactly the listed numbers are closed.
TEST(FileDescriptors, ChildSideTakesListInPiecesAndRuns) {
  auto result = runInChild([](int out) {
    ::close(out);
    int fds[2];
    if (::pipe(fds) < 0)
      return 91;
    if (fds[0] != 40) {
      if (::dup2(fds[0], 40) != 40)
        return 92;
      ::close(fds[0]);
    }
    const int writer = ::fcntl(fds[1], F_DUPFD, 900);
    ::close(fds[1]);
    const int null = ::open("/dev/null", O_RDONLY);
    // 30..50 and 60..62 open (40 is the pipe); 55 open but not listed.
    for (int fd : {30, 35, 39, 41, 45, 50, 55, 60, 61, 62}) {
      if (::dup2(null, fd) != fd)
        return 93;
    }
    ::close(null);
    std::vector<std::int32_t> list;
    for (int fd = 30; fd <= 50; ++fd)
      list.push_back(fd);
    // Repeats fill the list past one read of the child's buffer.
    for (int i = 0; i < 1500; ++i)
      list.push_back(60 + i % 3);
    list.push_back(-1);
    const char* bytes = reinterpret_cast<const char*>(list.data());
    const std::size_t size = list.size() * sizeof(std::int32_t);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Two bytes, a pause, then the rest: the first number arrives in two reads.
      bool ok = ::write(writer, bytes, 2) == 2;
      ::usleep(20000);
      ok = ok && ::write(writer, bytes + 2, size - 2) == static_cast<ssize_t>(size - 2);
      ::_exit(ok ? 0 : 1);
    }
    ::close(writer);
    closeFileDescriptorsFromParent(40, 3, 1024);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 94;
    int code = 0;
    for (int fd : {30, 35, 39, 41, 45, 50, 60, 61, 62})
      code |= isOpen(fd) ? 1 : 0;
    if (!isOpen(40))
      code |= 2;
    if (!isOpen(55))
      code |= 4;
    return code;
  });
  EXPECT_EQ(result.exitCode, 0);
}

// Parent and child run the whole hand-over around fork, and the child then executes a
// program that lists what it inherited.
std::string handOverAndExec(bool lowerLimitBeforeFork) {
  struct rlimit saved;
  ::getrlimit(RLIMIT_NOFILE, &saved);
  std::string output;
  auto result = runInChild([&](int out) {
    struct rlimit raised = {6000, std::max<rlim_t>(saved.rlim_max, 6000)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) < 0)
      return 90;
    // Fifty extra descriptors, without close-on-exec, one of them moved to 5000.
    std::vector<int> extra;
    for (int i = 0; i < 50; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0)
        return 91;
      extra.push_back(fd);
    }
    if (::dup2(extra.back(), 5000) != 5000)
      return 92;
    ::close(extra.back());
    if (lowerLimitBeforeFork) {
      struct rlimit lowered = {1024, raised.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &lowered) < 0)
        return 93;
    }
    struct rlimit current;
    ::getrlimit(RLIMIT_NOFILE, &current);

    int handOver[2];
    int listing[2];
    if (::pipe(handOver) < 0 || ::pipe(listing) < 0)
      return 94;
    const pid_t pid = ::fork();
    if (pid < 0)
      return 95;
    if (pid == 0) {
      ::dup2(listing[1], STDOUT_FILENO);
      closeFileDescriptorsFromParent(handOver[0], 3, current.rlim_cur);
      ::close(handOver[0]);
      ::execl(VX_LIST_FDS_PROGRAM, VX_LIST_FDS_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(handOver[0]);
    ::close(listing[1]);
    Error error = closeChildFileDescriptorsFrom(pid, handOver[1], 3);
    ::close(handOver[1]);
    const std::string listed = testing_support::readUntilEnd(listing[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (error)
      return 96;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 97;
    core::testing::writeText(out, listed);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  return result.output;
}

TEST(FileDescriptors, HandOverLeavesOnlyStandardDescriptors) {
  EXPECT_EQ(handOverAndExec(false), "0\n1\n2\n");
}

TEST(FileDescriptors, HandOverClosesDescriptorAboveLoweredLimit) {
  EXPECT_EQ(handOverAndExec(true), "0\n1\n2\n");
}

TEST(FileDescriptors, ParentSideWritesListThenEndMarker) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int marker = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(marker, 777), 777);
  ASSERT_FALSE(closeChildFileDescriptorsFrom(::getpid(), fds[1], 3));
  ::close(fds[1]);
  const std::string data = testing_support::readUntilEnd(fds[0]);
  ::close(fds[0]);
  ::close(777);
  ::close(marker);
  ASSERT_EQ(data.size() % 4, 0u);
  std::vector<std::int32_t> numbers(data.size() / 4);
  std::memcpy(numbers.data(), data.data(), data.size());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), -1);
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), 777), numbers.end());
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), -1), 1);

  // A process that cannot be listed still gets the end marker.
  ASSERT_EQ(::pipe(fds), 0);
  Error error = closeChildFileDescriptorsFrom(999999999, fds[1], 3);
  ::close(fds[1]);
  EXPECT_EQ(error.getCode(), ENOENT);
  std::int32_t value = 0;
  const std::string rest = testing_support::readUntilEnd(fds[0]);
  ::close(fds[0]);
  ASSERT_EQ(rest.size(), 4u);
  std::memcpy(&value, rest.data(), 4);
  EXPECT_EQ(value, -1);
}

TEST(FileDescriptors, StdoutIsTerminalUnderScriptNotOnPipe) {
  const std::string program = VX_TERMINAL_CHECK_PROGRAM;
  EXPECT_EQ(runCommand(program), "stdout=0\n");
  const std::string underTerminal =
      runCommand("script -qec '" + program + "' /dev/null </dev/null 2>&1");
  EXPECT_NE(underTerminal.find("stdout=1"), std::string::npos) << underTerminal;
}

}  // namespace
}  // namespace core::system
