// Interim: signals every descendant of a process, read from /proc.

#ifndef CORE_SYSTEM_DESCENDANT_SIGNAL_HPP
#define CORE_SYSTEM_DESCENDANT_SIGNAL_HPP

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace core::system {

// Takes one snapshot of parent links from the stat files under /proc, walks it from the given pid
// with an explicit stack, then signals the processes it found. The given process itself is not a
// target. A failed kill is logged and the rest are still signalled; an error is returned only when
// /proc cannot be opened.
inline Error terminateChildProcesses(pid_t pid, int signal) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return systemError(errno, ERROR_LOCATION);
  std::multimap<pid_t, pid_t> byParent;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;
    // The command name in parentheses can itself hold spaces or parentheses, so the last ')' ends
    // it. In "7 (a b) S 1", adding 4 steps over ") S " to the parent's number.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size())
      continue;
    const pid_t parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    byParent.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(dir);
  std::vector<pid_t> pending{pid};
  std::vector<pid_t> descendants;
  while (!pending.empty()) {
    const pid_t current = pending.back();
    pending.pop_back();
    auto range = byParent.equal_range(current);
    for (auto it = range.first; it != range.second; ++it) {
      descendants.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  for (pid_t descendant : descendants) {
    if (::kill(descendant, signal) == -1)
      log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
  }
  return Success();
}

}  // namespace core::system

#endif  // CORE_SYSTEM_DESCENDANT_SIGNAL_HPP
