// The direct children of a process and the working directory of a process, read from /proc
// when it is mounted and otherwise from the pgrep and lsof tools.

#ifndef CORE_SYSTEM_SUBPROCESSES_HPP
#define CORE_SYSTEM_SUBPROCESSES_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::system {

using PidType = pid_t;

struct SubprocInfo {
  PidType pid = 0;
  // The command name (from /proc: the whole name inside the stat line's parentheses).
  std::string exe;
};

// The direct children of `pid`, in listing order. These never fail: problems are logged and
// the affected entries left out.
std::vector<SubprocInfo> getSubprocesses(PidType pid);
std::vector<SubprocInfo> getSubprocessesViaProcFs(PidType pid);
std::vector<SubprocInfo> getSubprocessesViaPgrep(PidType pid);

// The working directory of `pid`; the empty path when it cannot be found (a removed
// directory included).
FilePath currentWorkingDir(PidType pid);
FilePath currentWorkingDirViaProcFs(PidType pid);
Error currentWorkingDirViaLsof(PidType pid, FilePath* pCwd);
// Logs the error and answers the empty path.
FilePath currentWorkingDirViaLsof(PidType pid);

}  // namespace core::system

#endif  // CORE_SYSTEM_SUBPROCESSES_HPP
