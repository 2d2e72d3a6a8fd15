// Running /bin/sh and running code as another user in a forked child, for tests.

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
