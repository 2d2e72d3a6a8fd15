// The parent's view of a started child, shared by the child process classes.

#ifndef CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP
#define CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <core/system/ChildProcess.hpp>

namespace core::system {

struct ChildProcess::Impl {
  // The running (or exited but not yet reaped) child; -1 once it has been waited for.
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The pseudo-terminal master; -1 on pipes. On a terminal stdinFd and stdoutFd are this
  // descriptor too and stderrFd is -1.
  int masterFd = -1;
  char interruptChar = 3;
  // What of ProcessOptions::initialStdin the pipe did not take before the child started,
  // for the asynchronous child to write; the options keep none of it (it may hold a secret).
  std::string initialStdinRest;

  // Leaves `pid` alone: whoever reaped the child sets it to -1 first.
  void closeAllDescriptors(const ErrorLocation& location);
};

// The exit code of a wait status: the exit value, 128 plus the signal, else the raw status.
int exitCodeFromStatus(int status);

// The group ids of an account (its primary group among them), for a child that takes on the
// account: read before the fork, since the child may not take the lookup's locks.
Error accountGroupIds(const std::string& username, gid_t groupId, std::vector<gid_t>* pGroups);

}  // namespace core::system

#endif  // CORE_SYSTEM_CHILD_PROCESS_IMPL_HPP
