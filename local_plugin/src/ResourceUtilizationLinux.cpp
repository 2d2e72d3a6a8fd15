/*
 * Measures the CPU use and memory of one process and its children by reading their files under
 * /proc. A measurement lists the pids, reads the stat or statm file of every listed pid, and sums
 * the wanted fields over them. A child that vanishes on the way is left out, while a failure on
 * the main process ends the call. CPU percent compares two readings, so sample and getCpuPercent
 * share a stored baseline of process ticks and clock ticks, and getCpuPercent moves it each time.
 * CPU seconds and memory need no earlier call.
 */
#include <local_plugin/ResourceUtilizationLinux.hpp>

#include <sys/times.h>
#include <unistd.h>

#include <cerrno>

#include <core/FileSerializer.hpp>
#include <core/system/ProcessInfo.hpp>
#include <shared_core/SafeConvert.hpp>

namespace job_launcher::impls::local {

namespace {

constexpr int kCpuPercentAttempts = 10;
// Indexes count from 0, so the user time, field 14 of a stat file, has index 13, and the system
// time has index 14.
constexpr unsigned kUserTimeField = 13;
constexpr unsigned kSystemTimeField = 14;
constexpr unsigned kProgramSizeField = 0;
constexpr unsigned kResidentSizeField = 1;
// Megabytes are decimal here: a page of 4096 bytes counts as 0.004096.
constexpr double kBytesPerMegabyte = 1000000.0;
constexpr char kBlanks[] = " \t\n\r\f\v";

// The clock starts at an arbitrary point, so only the difference of two calls means something. It
// runs in the same ticks as the stat times, which lets getCpuPercent divide one by the other.
std::int64_t elapsedTicks() {
  struct tms ignored {};
  return static_cast<std::int64_t>(::times(&ignored));
}

std::string procFile(int pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Empty pieces are dropped, so that a double space or the final line feed does not shift the index
// of later fields.
void addField(const std::string& text, std::vector<std::string>* pFields) {
  std::string field = trimmed(text);
  if (!field.empty())
    pFields->push_back(std::move(field));
}

void addSpaceSeparated(const std::string& text, std::vector<std::string>* pFields) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    // For the last piece space is npos, and npos minus start still exceeds what is left, so substr
    // takes the rest of the text.
    addField(text.substr(start, space - start), pFields);
    if (space == std::string::npos)
      return;
    start = space + 1;
  }
}

}  // namespace

ResourceUtilization::ResourceUtilization(int pid)
    : pid_(pid), ticksPerSecond_(::sysconf(_SC_CLK_TCK)), pageSize_(::sysconf(_SC_PAGESIZE)) {}

// Gives back one field of a stat or statm file; pField is written only on success.
core::Error ResourceUtilization::readStatFields(const core::FilePath& path, unsigned index,
                                                std::string* pField) {
  if (!path.exists())
    return core::systemError(ENOENT, "Cannot read stat file: " + path.getPath(), ERROR_LOCATION);
  bool readable = false;
  if (core::Error error = path.isReadable(readable))
    return error;
  if (!readable)
    return core::systemError(EACCES, "Insufficient permission to read /proc/stat", ERROR_LOCATION);
  std::string text;
  if (core::Error error = core::readStringFromFile(path, &text))
    return error;

  // The command name may hold spaces and parentheses: everything from the first "(" to the
  // last ")" is one field.
  std::vector<std::string> fields;
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  // For example "12 (a b) S 1" gives the four fields 12, (a b), S and 1. A statm file has no
  // parentheses and takes the other branch.
  if (open != std::string::npos && close != std::string::npos && open < close) {
    addSpaceSeparated(text.substr(0, open), &fields);
    addField(text.substr(open, close - open + 1), &fields);
    addSpaceSeparated(text.substr(close + 1), &fields);
  } else {
    addSpaceSeparated(text, &fields);
  }
  if (index >= fields.size())
    return core::systemError(ESPIPE, "stat output was too short", ERROR_LOCATION);
  *pField = fields[index];
  return core::Success();
}

core::Error ResourceUtilization::listProcessTree(std::vector<int>* pPids) const {
  std::vector<core::system::ProcessInfo> children;
  if (core::Error error = core::system::getChildProcesses(pid_, &children))
    return error;
  pPids->push_back(pid_);
  for (const core::system::ProcessInfo& child : children)
    pPids->push_back(child.pid);
  return core::Success();
}

core::Error ResourceUtilization::treeCpuTicks(std::int64_t* pTicks) const {
  std::vector<int> pids;
  if (core::Error error = listProcessTree(&pids))
    return error;
  std::int64_t total = 0;
  for (int pid : pids) {
    const core::FilePath stat(procFile(pid, "stat"));
    std::string user;
    std::string system;
    core::Error error = readStatFields(stat, kUserTimeField, &user);
    if (!error)
      error = readStatFields(stat, kSystemTimeField, &system);
    if (error) {
      // A descendant may have exited since the scan; the main process may not.
      if (pid == pid_)
        return error;
      continue;
    }
    // A field that does not parse counts as 0 ticks rather than failing the whole total.
    total += static_cast<std::int64_t>(core::safe_convert::parseIntegerOr(user, 0)) +
             static_cast<std::int64_t>(core::safe_convert::parseIntegerOr(system, 0));
  }
  *pTicks = total;
  return core::Success();
}

core::Error ResourceUtilization::treeMemory(unsigned field, double* pMegabytes) const {
  std::vector<int> pids;
  if (core::Error error = listProcessTree(&pids))
    return error;
  double total = 0;
  for (int pid : pids) {
    std::string pages;
    if (core::Error error = readStatFields(core::FilePath(procFile(pid, "statm")), field, &pages)) {
      if (pid == pid_)
        return error;
      continue;
    }
    // statm counts in pages: 250 pages of 4096 bytes add 1.024.
    total += static_cast<double>(core::safe_convert::parseIntegerOr(pages, 0)) *
             static_cast<double>(pageSize_) / kBytesPerMegabyte;
  }
  *pMegabytes = total;
  return core::Success();
}

core::Error ResourceUtilization::sample() {
  lastSystemTicks_ = elapsedTicks();
  return treeCpuTicks(&lastProcessTicks_);
}

core::Error ResourceUtilization::getCpuPercent(double* pPercent) {
  for (int attempt = 0; attempt < kCpuPercentAttempts; ++attempt) {
    std::int64_t ticks = 0;
    if (core::Error error = treeCpuTicks(&ticks))
      return error;
    const std::int64_t now = elapsedTicks();
    // The process total can fall when a child exits and takes its ticks with it, and the clock may
    // not have advanced since the last reading. Either would give a negative percentage or a
    // division by zero.
    const bool usable = ticks >= lastProcessTicks_ && now > lastSystemTicks_;
    // 50 process ticks over 100 clock ticks give 50, and a tree that keeps two cores busy gives
    // about 200.
    if (usable) {
      *pPercent = static_cast<double>(ticks - lastProcessTicks_) /
                  static_cast<double>(now - lastSystemTicks_) * 100.0;
    }
    // The baseline moves even when the reading was unusable, so the next attempt compares against
    // the tree as it is now.
    lastProcessTicks_ = ticks;
    lastSystemTicks_ = now;
    if (usable)
      return core::Success();
  }
  return core::systemError(ETIMEDOUT, "Could not update process or system ticks", ERROR_LOCATION);
}

core::Error ResourceUtilization::getCpuTime(double* pSeconds) {
  std::int64_t ticks = 0;
  if (core::Error error = treeCpuTicks(&ticks))
    return error;
  *pSeconds = static_cast<double>(ticks) / static_cast<double>(ticksPerSecond_);
  return core::Success();
}

core::Error ResourceUtilization::getVirtualMemory(double* pMegabytes) {
  return treeMemory(kProgramSizeField, pMegabytes);
}

core::Error ResourceUtilization::getResidentMemory(double* pMegabytes) {
  return treeMemory(kResidentSizeField, pMegabytes);
}

}  // namespace job_launcher::impls::local
