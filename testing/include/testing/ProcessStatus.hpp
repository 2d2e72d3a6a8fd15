// What /proc tells of another process: a figure of its status file, its open descriptors and
// its children.

#ifndef TESTING_PROCESS_STATUS_HPP
#define TESTING_PROCESS_STATUS_HPP

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <testing/TestSupport.hpp>

namespace testing_support {

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline std::uint64_t statusBytes(pid_t pid, const std::string& name) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// The number of descriptors the process holds open; 0 when they cannot be listed.
inline std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// Every child of `pid` (of each of its threads), zombies included; empty when they cannot be
// listed.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::istringstream list(readFile(it->path() / "children"));
    for (pid_t child = 0; list >> child;)
      children.push_back(child);
  }
  return children;
}

}  // namespace testing_support

#endif  // TESTING_PROCESS_STATUS_HPP
