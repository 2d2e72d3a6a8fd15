// Child processes for tests: a piece of a test in a forked child (so that process-wide
// changes such as limits, signal dispositions, closed descriptors, a changed user or a private
// mount namespace stay out of the test program), /bin/sh scripts, and code run as another
// account.
//
// Two forms of the forked child:
//   core::testing::runInChild(body(int out))  the report the body writes to `out`
//   testing_support::runInChild(body())       what the body writes to its standard error

#ifndef TESTING_CHILD_PROCESS_HPP
#define TESTING_CHILD_PROCESS_HPP

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace testing_support {

// Everything that arrives on `fd` until its end (or a read error).
inline std::string readUntilEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    else if (got < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  return text;
}

namespace detail {

// The exit status of `pid` once it has ended; -1 when it did not exit normally.
inline int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ForkResult {
  int exitCode = -1;  // -1 also when the pipe or the fork failed
  std::string written;
};

// Forks; the child gets the write end of a pipe, runs `child` with it and exits with its
// result, never returning into the test framework. The parent collects what was written.
inline ForkResult forkWithPipe(const std::function<int(int writeFd)>& child) {
  ForkResult result;
  int fds[2];
  if (::pipe(fds) != 0)
    return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(child(fds[1]));
  }
  ::close(fds[1]);
  result.written = testing_support::readUntilEnd(fds[0]);
  ::close(fds[0]);
  result.exitCode = waitForExit(pid);
  return result;
}

}  // namespace detail

struct ChildResult {
  int exitCode = -1;       // the child's exit status; -1 when it did not exit normally
  std::string stderrText;  // everything the child wrote to its standard error
};

// Forks, runs `body` in the child with its standard error on a pipe, and exits the child
// with the body's result. The child never returns into the test framework.
inline ChildResult runInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  detail::ForkResult forked = detail::forkWithPipe([&](int writeFd) {
    ::dup2(writeFd, STDERR_FILENO);
    ::close(writeFd);
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    return code;
  });
  return {forked.exitCode, std::move(forked.written)};
}

// In a child (needs root): a mount namespace of its own whose mounts do not propagate back.
// Reports the reason on standard error and returns false when that is not possible.
inline bool enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNS): %s\n", std::strerror(errno));
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "making / private: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

// In a private mount namespace (needs root): makes directory `source` appear at `target`, an
// absolute path, without changing anything outside the namespace. When `target` or some of its
// parents do not exist, the nearest existing parent is covered with an overlay whose writable
// layer lives in `scratch` (an empty directory), and the missing directories are made there.
// Reports the reason on standard error and returns false when that is not possible.
inline bool showDirectoryAt(const std::string& source, const std::string& target,
                            const std::string& scratch) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(target);
  while (!fs::exists(parent))
    parent = parent.parent_path();
  if (parent != fs::path(target)) {
    std::error_code ec;
    fs::create_directories(fs::path(scratch) / "upper", ec);
    fs::create_directories(fs::path(scratch) / "work", ec);
    const std::string options = "lowerdir=" + parent.string() + ",upperdir=" + scratch +
                                "/upper,workdir=" + scratch + "/work";
    if (::mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0) {
      std::fprintf(stderr, "overlay on %s: %s\n", parent.c_str(), std::strerror(errno));
      return false;
    }
    fs::create_directories(target, ec);
    if (ec) {
      std::fprintf(stderr, "making %s: %s\n", target.c_str(), ec.message().c_str());
      return false;
    }
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "binding %s on %s: %s\n", source.c_str(), target.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace testing_support

namespace core::testing {

struct ChildResult {
  int exitCode = -1;   // -1 when the child did not exit normally
  std::string output;  // what the child wrote to its `out` descriptor
};

// `body` gets a descriptor to write its report to and returns the child's exit code.
inline ChildResult runInChild(const std::function<int(int out)>& body) {
  testing_support::detail::ForkResult forked = testing_support::detail::forkWithPipe([&](int out) {
    int code = 100;
    try {
      code = body(out);
    } catch (...) {
      code = 101;
    }
    return code;
  });
  return {forked.exitCode, std::move(forked.written)};
}

inline void writeText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

struct ShellResult {
  std::string output;
  int status = -1;  // exit status, or -1 when the shell did not exit normally
};

// Runs `/bin/sh -c script` and collects its standard output.
inline ShellResult runShell(const std::string& script) {
  int fds[2];
  if (::pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ShellResult result;
  result.output = testing_support::readUntilEnd(fds[0]);
  ::close(fds[0]);
  result.status = testing_support::detail::waitForExit(pid);
  return result;
}

// Runs `body` in a forked child that has become `user` (no supplementary groups) and
// answers the child's exit code: the body's result, 100 when the switch failed, -1 when
// the child did not exit normally.
inline int runAsUser(const char* user, const std::function<int()>& body) {
  struct passwd* account = ::getpwnam(user);
  if (account == nullptr)
    return 101;
  uid_t uid = account->pw_uid;
  gid_t gid = account->pw_gid;
  pid_t pid = ::fork();
  if (pid < 0)
    return 102;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  return testing_support::detail::waitForExit(pid);
}

}  // namespace core::testing

#endif  // TESTING_CHILD_PROCESS_HPP
