// Runs a piece of a test in a forked child: for checks of what a program writes to its
// standard error, and for mounts made in a private mount namespace that must not reach the
// rest of the machine.

#ifndef TESTING_CHILD_PROCESS_HPP
#define TESTING_CHILD_PROCESS_HPP

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace testing_support {

struct ChildResult {
  int exitCode = -1;       // the child's exit status; -1 when it did not exit normally
  std::string stderrText;  // everything the child wrote to its standard error
};

// Forks, runs `body` in the child with its standard error on a pipe, and exits the child
// with the body's result. The child never returns into the test framework.
inline ChildResult runInChild(const std::function<int()>& body) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) != 0)
    return result;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    result.stderrText.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  return result;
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

}  // namespace testing_support

#endif  // TESTING_CHILD_PROCESS_HPP
