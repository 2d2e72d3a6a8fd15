#include <core/system/Process.hpp>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <shared_core/system/User.hpp>

#include <core/system/PosixCall.hpp>
#include <core/system/ProcessInfo.hpp>

#include "ChildProcessImpl.hpp"

namespace core::system {

namespace {

std::atomic<bool> s_pollOnlyOnMainThread{false};

// What the forked child becomes, read before the fork.
struct Identity {
  uid_t userId = 0;
  gid_t groupId = 0;
  std::vector<gid_t> groups;
  // forkAndRunAsRoot only takes root back and leaves the groups as they are.
  bool setGroups = false;
};

Error forkAndRunImpl(const std::function<int()>& function,
                     const std::optional<Identity>& identity) {
  // Raw call: a wrapper's temporaries would be freed in the child as well, into an allocator
  // another thread may have locked at the fork.
  const pid_t pid = ::fork();
  if (pid < 0)
    return systemError(errno, ERROR_LOCATION);

  if (pid == 0) {
    if (identity) {
      if (::geteuid() != 0 && ::getuid() == 0) {
        if (::setuid(0) != 0)
          ::_exit(-1);
      }
      if (identity->userId != 0) {
        if (identity->setGroups) {
          if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
              ::setgid(identity->groupId) != 0)
            ::_exit(-1);
        }
        if (::setuid(identity->userId) != 0)
          ::_exit(-1);
      }
    }
    int result = -1;
    try {
      result = function();
    } catch (...) {
      // The child must never return into the caller's stack.
    }
    ::_exit(result);
  }

  int status = 0;
  Error error =
      posixCall([&]() { return static_cast<int>(::waitpid(pid, &status, 0)); }, ERROR_LOCATION);
  if (error)
    return error.getCode() == ECHILD ? Success() : error;

  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? Success() : systemError(code, ERROR_LOCATION);
  }
  if (WIFSIGNALED(status))
    return systemError(128 + WTERMSIG(status), ERROR_LOCATION);
  return systemError(status, ERROR_LOCATION);
}

}  // namespace

void setPollOnlyOnMainThread(bool onlyOnMainThread) {
  s_pollOnlyOnMainThread.store(onlyOnMainThread, std::memory_order_relaxed);
}

bool pollOnlyOnMainThread() {
  return s_pollOnlyOnMainThread.load(std::memory_order_relaxed);
}

Error forkAndRun(const std::function<int()>& function, const std::string& username) {
  if (username.empty())
    return forkAndRunImpl(function, std::nullopt);

  User user;
  Error error = User::getUserByName(username, &user);
  if (error)
    return error;

  // The child takes the account's groups as well as its user id; the list is read here
  // because the child of a multi-threaded process may not take the lookup's locks.
  Identity identity;
  identity.userId = user.getUserId();
  identity.groupId = user.getGroupId();
  identity.setGroups = true;
  error = accountGroupIds(user.getUsername(), user.getGroupId(), &identity.groups);
  if (error)
    return error;
  return forkAndRunImpl(function, identity);
}

Error forkAndRunAsRoot(const std::function<int()>& function) {
  User root;
  Error error = User::getUserById(0, &root);
  if (error)
    return error;
  Identity identity;
  identity.userId = root.getUserId();
  identity.groupId = root.getGroupId();
  return forkAndRunImpl(function, identity);
}

Error sendSignalToSpecifiedChildProcesses(const std::vector<pid_t>& pids, int signal) {
  return forkAndRunAsRoot([&pids, signal]() {
    int lastFailure = 0;
    for (pid_t pid : pids) {
      if (::kill(pid, signal) != 0 && errno != ESRCH)
        lastFailure = errno;
    }
    return lastFailure;
  });
}

Error signalProcessesByExecutable(const std::set<std::string>& names, int signal) {
  std::vector<ProcessInfo> children;
  Error error = getChildProcesses(&children, true);
  if (error)
    return error;
  std::vector<pid_t> pids;
  for (const ProcessInfo& child : children) {
    if (names.count(child.exe) != 0)
      pids.push_back(child.pid);
  }
  return sendSignalToSpecifiedChildProcesses(pids, signal);
}

}  // namespace core::system
