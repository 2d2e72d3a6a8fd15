// Starting a program the POSIX way (fork, own process group, limits, privilege drop, clean
// signal mask, descriptors and environment, exec), turning the calling program into a
// daemon, and waiting for a child to end.

#ifndef CORE_SYSTEM_PROCESS_LAUNCH_HPP
#define CORE_SYSTEM_PROCESS_LAUNCH_HPP

#include <sys/types.h>

#include <functional>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/system/Environment.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/ResourceLimits.hpp>

namespace core::system {

using PidType = pid_t;

struct ProcessConfig {
  // Each pair gives its name and then, when not empty, its value as a separate argument.
  Options args;
  // Set last, over the default variables.
  Options environment;
  // Not used by runProcess and launchChildProcess.
  std::string stdInput;
  // 0: close the standard streams; 1: close them and attach /dev/null; else leave them.
  int stdStreamBehavior = 2;
  ProcessLimits limits;
  // Whose identity fills USER, LOGNAME, HOME and SHELL; may be empty.
  User user;
  // Runs as root in the child, before the limits and the drop.
  std::function<Error(const ProcessConfig&)> preDropHook;
};

// May change the configuration once the default environment is built and before the
// configured environment and the arguments are used.
using ProcessConfigFilter = std::function<void(const User&, ProcessConfig*)>;

// Prepares this process and replaces it with `path`; returns only on failure. It changes
// process-wide state (ids, limits, descriptors, signal mask): meant for a process with a
// single thread. An unprivileged caller naming another user gets EPERM.
Error runProcess(const std::string& path, const std::string& runAsUser, ProcessConfig& config,
                 const ProcessConfigFilter& filter);

// Forks a child that leads a new process group and runs `path` as runProcess would. The
// child makes no lookups and takes no locks between fork and exec, so any thread may call
// this; a failure of the child before its exec (the exec included) is returned here and the
// child is reaped. On success the child is left running; reaping it is the caller's task.
Error launchChildProcess(const std::string& path, const std::string& runAsUser,
                         ProcessConfig config, const ProcessConfigFilter& filter,
                         PidType* pProcessId = nullptr);

// Forks; the parent exits and the child carries on in a new session with its descriptors on
// /dev/null. With a pid file, the file ends up holding the daemon's id.
Error daemonize(const std::string& pidFile = std::string());

// Returns once `pid` has ended (at once when it is not a child of this process).
Error waitForProcessExit(PidType pid);

}  // namespace core::system

#endif  // CORE_SYSTEM_PROCESS_LAUNCH_HPP
