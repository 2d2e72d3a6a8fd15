// Facts about running processes read from /proc: one process by id, every process (or those
// of one executable name), the descendants of a process and their signalling, start times,
// and the ids of a program's processes. Nothing is cached between calls: each call reads
// /proc afresh, so a process can vanish between two reads and show up as an error for that
// one process.

#ifndef CORE_SYSTEM_PROCESS_INFO_HPP
#define CORE_SYSTEM_PROCESS_INFO_HPP

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <shared_core/Error.hpp>

namespace core::system {

struct ProcessInfo {
  pid_t pid = 0;
  int ppid = 0;  // -1 when the stat field is not a number
  int pgrp = 0;  // -1 when the stat field is not a number
  // The owner of /proc/<pid>/cmdline; set on every record processInfo filled.
  std::optional<std::uint32_t> uid;
  // Filled only when the caller asks for names.
  std::string username;
  // The last path component of the first command-line word.
  std::string exe;
  // One letter: R, S, D, Z, T, ...
  std::string state;
  // The command-line words after the first; a command line ending in NUL ends with "".
  std::vector<std::string> arguments;

  // The start time of `pid`, in whole seconds (UTC).
  Error creationTime(boost::posix_time::ptime* pCreationTime) const;

  // The owner's name: the recorded one, else the account of `uid`, else "__user_<uid>" when
  // there is no such account; empty (and logged) when neither is recorded.
  std::string getUsername() const;
};

std::ostream& operator<<(std::ostream& os, const ProcessInfo& info);

// Empty: accepts every process.
using ProcessFilter = std::function<bool(const ProcessInfo&)>;

struct ProcessTreeNode {
  std::shared_ptr<ProcessInfo> process;
  std::vector<std::shared_ptr<ProcessTreeNode>> children;
};

// Ascending by pid.
using ProcessTree = std::map<pid_t, std::shared_ptr<ProcessTreeNode>>;

// One process. Kernel threads and zombies (empty command line) give EPROTO, a gone process
// ENOENT; on any error `pInfo` is left as it was.
Error processInfo(pid_t pid, ProcessInfo* pInfo, bool populateUsername = false);

// Every readable process whose `exe` equals `process` exactly (empty: all) and that `filter`
// accepts, in /proc order. Unreadable processes are skipped, and logged unless
// `suppressErrors`.
Error processInfo(const std::string& process, std::vector<ProcessInfo>* pInfo,
                  bool suppressErrors = false, const ProcessFilter& filter = ProcessFilter(),
                  bool populateUsername = false);

// Appends every descendant of `pid` (at most 100 generations), parent before children.
// A pid that is not running gives nothing and success.
Error getChildProcesses(pid_t pid, std::vector<ProcessInfo>* pOutput,
                        bool populateUsername = false);
Error getChildProcesses(std::vector<ProcessInfo>* pOutput, bool populateUsername = false);

// Signals every descendant; a failed kill is logged and the others are still signalled.
Error terminateChildProcesses(pid_t pid, int signal);
Error terminateChildProcesses(int signal);
Error terminateChildProcesses();

// Appends the pids pidof prints for `process`. The name reaches pidof as one literal word.
Error pidsByName(const std::string& process, std::vector<pid_t>* pPids);

// One node per pid (the first record wins), each linked under its parent's node.
void createProcessTree(const std::vector<ProcessInfo>& processes, ProcessTree* pTree);

// Appends the descendants of `node` depth first, stopping 100 generations below it.
void collectDescendants(const std::shared_ptr<ProcessTreeNode>& node,
                        std::vector<ProcessInfo>* pOutput, int depth);

}  // namespace core::system

#endif  // CORE_SYSTEM_PROCESS_INFO_HPP
