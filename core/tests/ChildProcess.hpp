// Runs a piece of a test in a forked child, so that process-wide changes (limits, signal
// dispositions, closed descriptors, a changed user) stay out of the test program.

#ifndef CORE_TESTS_CHILD_PROCESS_HPP
#define CORE_TESTS_CHILD_PROCESS_HPP

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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

}  // namespace core::testing

#endif  // CORE_TESTS_CHILD_PROCESS_HPP
