// Child processes for tests: a piece of a test in a forked child (so that process-wide
// changes such as limits, signal dispositions, closed descriptors or a changed user stay out
// of the test program), /bin/sh scripts, and code run as another account.

#ifndef CORE_TESTS_CHILD_PROCESS_HPP
#define CORE_TESTS_CHILD_PROCESS_HPP

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace core::testing {

struct ChildResult {
  int exitCode = -1;   // -1 when the child did not exit normally
  std::string output;  // what the child wrote to its `out` descriptor
};

// `body` gets a descriptor to write its report to and returns the child's exit code.
inline ChildResult runInChild(const std::function<int(int out)>& body) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) < 0)
    return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    int code = 100;
    try {
      code = body(fds[1]);
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n > 0)
      result.output.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  return result;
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
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n > 0)
      result.output.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace core::testing

#endif  // CORE_TESTS_CHILD_PROCESS_HPP
