#include <core/system/ProcessInfo.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <set>
#include <sstream>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <core/FileSerializer.hpp>
#include <core/ShellUtils.hpp>
#include <core/system/Process.hpp>
#include <core/system/UserCache.hpp>

#include "ProcStat.hpp"

namespace core::system {

namespace {

// Descent below the requested process stops here, so that a tree linked into a cycle (pid
// reuse between the reads of two entries) cannot recurse without end.
constexpr int kMaxGenerations = 100;

std::string procPath(pid_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

std::string trimWhitespace(const std::string& text) {
  // NUL is not white space: a command line ending in NUL keeps its last, empty argument.
  static const char* const kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos)
    return std::string();
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    if (nul == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return pieces;
}

// Reads a whole /proc file through one descriptor (listings read thousands of them, so no
// stream and no separate existence test); with `pStat`, also its owner through fstat on
// that descriptor. A missing file is ENOENT.
Error readProcFile(const std::string& path, std::string* pText, struct stat* pStat = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT)
      return systemError(ENOENT, ERROR_LOCATION);
    Error error = systemError(code, ERROR_LOCATION);
    error.addProperty("path", path);
    return error;
  }
  if (pStat != nullptr && ::fstat(fd, pStat) != 0) {
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("path", path);
    ::close(fd);
    return error;
  }
  pText->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", path);
      ::close(fd);
      return error;
    }
    if (got == 0)
      break;
    pText->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return Success();
}

// Closes the /proc directory on every way out of the listing.
class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() {
    if (dir_ != nullptr)
      ::closedir(dir_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* dir_;
};

}  // namespace

namespace detail {

std::vector<std::string> splitStatFields(const std::string& line) {
  std::vector<std::string> fields;
  auto splitAtSpaces = [&fields](const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = text.find_first_not_of(" \n", pos);
      if (start == std::string::npos)
        break;
      std::size_t end = text.find_first_of(" \n", start);
      if (end == std::string::npos)
        end = text.size();
      fields.push_back(text.substr(start, end - start));
      pos = end;
    }
  };

  // The command name may hold spaces and parentheses of its own; the kernel wraps it in the
  // first "(" and the last ")" of the line.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    splitAtSpaces(line);
    return fields;
  }
  splitAtSpaces(line.substr(0, open));
  fields.push_back(line.substr(open, close - open + 1));
  splitAtSpaces(line.substr(close + 1));
  return fields;
}

std::int64_t creationSeconds(double bootTime, double startTicks, double ticksPerSecond) {
  return static_cast<std::int64_t>(std::trunc(bootTime + startTicks / ticksPerSecond));
}

}  // namespace detail

namespace {

Error readStatFields(pid_t pid, std::size_t minimumFields, std::vector<std::string>* pFields) {
  const FilePath statPath = FilePath("/proc/" + std::to_string(pid)).completeChildPath("stat");
  if (!statPath.exists())
    return fileNotFoundError(statPath, ERROR_LOCATION);
  std::string text;
  Error error = readStringFromFile(statPath, &text);
  if (error)
    return error;
  std::vector<std::string> fields = detail::splitStatFields(text);
  if (fields.size() < minimumFields) {
    error = systemError(EPROTO, ERROR_LOCATION);
    error.addProperty("stat-fields", text);
    return error;
  }
  *pFields = std::move(fields);
  return Success();
}

}  // namespace

Error processInfo(pid_t pid, ProcessInfo* pInfo, bool populateUsername) {
  struct stat st {};
  std::string cmdline;
  Error error = readProcFile(procPath(pid, "cmdline"), &cmdline, &st);
  if (error)
    return error;

  cmdline = trimWhitespace(cmdline);
  if (cmdline.empty())
    return systemError(EPROTO, ERROR_LOCATION);
  std::vector<std::string> words = splitAtNul(cmdline);
  if (words.empty())
    return systemError(EPROTO, ERROR_LOCATION);

  User owner;
  if (populateUsername) {
    error = getUserFromUserId(st.st_uid, &owner);
    if (error)
      return error;
  }

  std::string statText;
  error = readProcFile(procPath(pid, "stat"), &statText);
  if (error)
    return error;
  std::vector<std::string> fields = detail::splitStatFields(statText);
  if (fields.size() < 5) {
    return systemError(EPROTO,
                       "Expected at least 5 stat fields but read: " + std::to_string(fields.size()),
                       ERROR_LOCATION);
  }

  // Everything is read: only now is the caller's record touched.
  pInfo->pid = pid;
  pInfo->ppid = safe_convert::stringToInt(fields[3], -1);
  pInfo->pgrp = safe_convert::stringToInt(fields[4], -1);
  if (populateUsername)
    pInfo->username = owner.getUsername();
  pInfo->uid = static_cast<std::uint32_t>(st.st_uid);
  pInfo->exe = FilePath(words.front()).getFilename();
  pInfo->state = fields[2];
  pInfo->arguments.assign(words.begin() + 1, words.end());
  return Success();
}

Error processInfo(const std::string& process, std::vector<ProcessInfo>* pInfo, bool suppressErrors,
                  const ProcessFilter& filter, bool populateUsername) {
  pInfo->clear();

  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("path", "/proc");
    return error;
  }
  DirCloser closer(dir);

  try {
    while (struct dirent* entry = ::readdir(dir)) {
      const int pid = safe_convert::stringToInt(entry->d_name, -1);
      if (pid < 0)
        continue;

      ProcessInfo info;
      Error error = processInfo(pid, &info, populateUsername);
      if (error) {
        if (!suppressErrors)
          log::logError(error, ERROR_LOCATION);
        continue;
      }

      if (!process.empty() && info.exe != process)
        continue;
      if (filter && !filter(info))
        continue;
      pInfo->push_back(std::move(info));
    }
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return Success();
}

void createProcessTree(const std::vector<ProcessInfo>& processes, ProcessTree* pTree) {
  for (const ProcessInfo& info : processes) {
    if (pTree->count(info.pid) != 0)
      continue;
    auto node = std::make_shared<ProcessTreeNode>();
    node->process = std::make_shared<ProcessInfo>(info);
    pTree->emplace(info.pid, std::move(node));
  }

  for (const auto& [pid, node] : *pTree) {
    auto parent = pTree->find(node->process->ppid);
    if (parent != pTree->end())
      parent->second->children.push_back(node);
  }
}

void collectDescendants(const std::shared_ptr<ProcessTreeNode>& node,
                        std::vector<ProcessInfo>* pOutput, int depth) {
  std::set<pid_t> seen;
  for (const std::shared_ptr<ProcessTreeNode>& child : node->children) {
    const pid_t pid = child->process->pid;
    if (seen.count(pid) != 0)
      continue;
    if (depth >= kMaxGenerations)
      continue;
    seen.insert(pid);
    pOutput->push_back(*child->process);
    collectDescendants(child, pOutput, depth + 1);
  }
}

Error getChildProcesses(pid_t pid, std::vector<ProcessInfo>* pOutput, bool populateUsername) {
  if (pOutput == nullptr)
    return systemError(EINVAL, ERROR_LOCATION);

  std::vector<ProcessInfo> processes;
  Error error = processInfo("", &processes, true, ProcessFilter(), populateUsername);
  if (error)
    return error;

  ProcessTree tree;
  createProcessTree(processes, &tree);
  auto start = tree.find(pid);
  if (start == tree.end())
    return Success();
  collectDescendants(start->second, pOutput, 0);
  return Success();
}

Error getChildProcesses(std::vector<ProcessInfo>* pOutput, bool populateUsername) {
  return getChildProcesses(::getpid(), pOutput, populateUsername);
}

Error terminateChildProcesses(pid_t pid, int signal) {
  std::vector<ProcessInfo> children;
  Error error = getChildProcesses(pid, &children, false);
  if (error)
    return error;
  for (const ProcessInfo& child : children) {
    if (::kill(child.pid, signal) != 0) {
      Error killError = systemError(errno, ERROR_LOCATION);
      killError.addProperty("pid", std::to_string(child.pid));
      log::logError(killError, ERROR_LOCATION);
    }
  }
  return Success();
}

Error terminateChildProcesses(int signal) {
  return terminateChildProcesses(::getpid(), signal);
}

Error terminateChildProcesses() {
  return terminateChildProcesses(SIGTERM);
}

Error ProcessInfo::creationTime(boost::posix_time::ptime* pCreationTime) const {
  errno = 0;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond == -1)
    return systemError(errno, ERROR_LOCATION);

  std::vector<std::string> lines;
  Error error = readLinesFromFile(FilePath("/proc/stat"), &lines, true);
  if (error)
    return error;

  for (const std::string& line : lines) {
    if (line.rfind("btime", 0) != 0)
      continue;
    std::vector<std::string> parts;
    std::istringstream words(line);
    for (std::string word; words >> word;)
      parts.push_back(word);
    if (parts.size() < 2)
      continue;
    const double bootTime = safe_convert::parseDoubleOr(parts[1], 0);
    if (bootTime == 0)
      break;

    std::vector<std::string> fields;
    error = readStatFields(pid, 22, &fields);
    if (error)
      return error;
    const double startTicks = safe_convert::parseDoubleOr(fields[21], 0);
    const std::int64_t seconds =
        detail::creationSeconds(bootTime, startTicks, static_cast<double>(ticksPerSecond));
    *pCreationTime = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
                     boost::posix_time::seconds(seconds);
    return Success();
  }
  return systemError(EPROTO, "Unable to find btime in /proc/stat", ERROR_LOCATION);
}

std::string ProcessInfo::getUsername() const {
  if (!username.empty())
    return username;
  if (uid) {
    User user;
    Error error = getUserFromUserId(*uid, &user);
    if (!error)
      return user.getUsername();
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage(
          "Error resolving process owner: " + std::to_string(*uid) + " error: " + error.asString(),
          ERROR_LOCATION);
    }
    return "__user_" + std::to_string(*uid);
  }
  log::logErrorMessage("No uid or username for ProcessInfo", ERROR_LOCATION);
  return std::string();
}

std::ostream& operator<<(std::ostream& os, const ProcessInfo& info) {
  os << info.pid << " - " << info.getUsername();
  return os;
}

Error pidsByName(const std::string& process, std::vector<pid_t>* pPids) {
  shell_utils::ShellCommand command("pidof");
  command << process;
  ProcessResult result;
  result.exitCode = -1;
  Error error = runCommand(command.string(), ProcessOptions(), &result);
  if (error)
    return error;

  std::istringstream words(result.stdoutText);
  for (std::string word; words >> word;) {
    const int pid = safe_convert::stringToInt(word, -1);
    if (pid != -1)
      pPids->push_back(pid);
  }
  return Success();
}

}  // namespace core::system
