/*
 * Reports memory use and limits in KiB and CPU limits in CPUs, and sets such limits, drawing on
 * /proc, the resource limits and the cgroup files. The free functions at the end forward to one
 * process-wide MemoryFigures, whose Impl chooses its providers on the first call that needs one
 * and keeps them for later calls. Getters go through the statistics provider and setters through
 * the limits provider. A usable cgroup serves the setters whether or not it carries a limit, but
 * serves the getters only if it does; otherwise /proc takes its place. Alongside the figure,
 * pProvider tells the caller which source it came from.
 */
#include <core/system/MemoryInfo.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/FileSerializer.hpp>
#include <core/system/Container.hpp>
#include <core/system/ResourceLimits.hpp>

namespace core::system {

namespace detail {
namespace {

// Marks "no limit" among KiB values read from a cgroup. It is a real long, so code that compares
// or reports such a value has to test for it first.
constexpr long kNoLimit = LONG_MAX;
// In microseconds, the unit of cpu.max; used when the group's own period cannot be read or parsed.
constexpr std::int64_t kDefaultCpuPeriod = 100000;

// compare() clamps the range to the text's length, so a text shorter than the prefix simply
// compares unequal and does not throw.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A whole text as a signed decimal integer with an optional sign.
bool parseWholeLong(const std::string& text, long* pValue) {
  // std::from_chars accepts a leading minus but no plus, so the plus is stepped over by hand.
  // Without the next test "+-5" would then pass as -5.
  std::size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (start == 1 && text.size() > 1 && text[1] == '-')
    return false;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  if (first == last)
    return false;
  auto [end, code] = std::from_chars(first, last, *pValue);
  // Both conditions matter: the code catches a value too large for long, and end == last rejects
  // trailing text, so "12kB" fails although its digits parse.
  return code == std::errc() && end == last;
}

// Text that does not parse becomes 0, the same as a real zero, so the caller has to treat 0 as "no
// usable number".
std::int64_t wordToInteger(const std::string& word) {
  long value = 0;
  return parseWholeLong(word, &value) ? value : 0;
}

// Cgroup control files are written whole, the old content replaced; a refused write is
// logged by the caller, so the writer itself stays quiet.
Error writeFileText(const FilePath& path, const std::string& text) {
  return writeStringToFile(path, text, string_utils::LineEndingPassthrough, true, 0, false);
}

// The number after "Key:" in a /proc line: blanks skipped, digits up to the first other
// character, 0 when there are none.
bool parseProcValue(const std::string& rest, long* pValue) {
  // For "VmRSS:\t  20480 kB" the rest is "\t  20480 kB": i lands on the 2, end on the blank after
  // the last digit, and the unit is never looked at.
  std::size_t i = rest.find_first_not_of(" \t");
  if (i == std::string::npos) {
    *pValue = 0;
    return true;
  }
  std::size_t end = i;
  if (rest[end] == '+' || rest[end] == '-')
    ++end;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9')
    ++end;
  std::string number = rest.substr(i, end - i);
  if (number.empty() || number == "+" || number == "-") {
    *pValue = 0;
    return true;
  }
  // By now the text is an optional sign followed by digits, so the one way left to fail is a
  // number outside the range of long.
  return parseWholeLong(number, pValue);
}

// Fills pValues by position: the value of keys[k] goes to (*pValues)[k], so the vector must
// already have at least as many elements as keys. Success means that every key was found; on an
// error, values found before it may already have been stored.
Error readProcFileKeys(const std::string& path, const std::vector<std::string>& keys,
                       std::vector<long>* pValues) {
  std::shared_ptr<std::istream> stream;
  Error error = FilePath(path).openForRead(stream);
  if (error)
    return error;

  std::size_t count = 0;
  std::vector<bool> found(keys.size(), false);
  try {
    std::string line;
    // The count is tested first, so reading stops as soon as all keys have been seen and the rest
    // of the file is left alone.
    while (count < keys.size() && std::getline(*stream, line)) {
      for (std::size_t k = 0; k < keys.size(); ++k) {
        // The colon is part of the comparison, so a key cannot match a line whose name merely
        // begins with it.
        if (!startsWith(line, keys[k] + ":"))
          continue;
        long value = 0;
        if (!parseProcValue(line.substr(keys[k].size() + 1), &value))
          return systemError(EPROTO,
                             "Could not read proc path value '" + keys[k] + "' from " + path +
                                 " line '" + line + "'",
                             ERROR_LOCATION);
        (*pValues)[k] = value;
        // A repeated key must not make up for a missing one.
        if (!found[k]) {
          found[k] = true;
          ++count;
        }
        // A line holds one name, so no other key can match it.
        break;
      }
    }
  } catch (const std::exception& e) {
    error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
    error.addProperty("path", path);
    return error;
  }

  // A file that ends early is an error even if some keys were found, which keeps a missing figure
  // from passing as a measured 0.
  if (count == keys.size())
    return Success();
  return systemError(EINVAL,
                     "Proc stat file: " + path + " missing value - found only: " +
                         std::to_string(count) + " of: " + std::to_string(keys.size()) + " keys",
                     ERROR_LOCATION);
}

// Resident plus swapped-out memory in KiB: VmRSS 20480 and VmSwap 1024 give 21504. Both lines must
// be present. A process that has ended, or a kernel thread, whose status has no Vm lines, counts
// as 0 and leaves a log entry.
long processSize(const HostFileRoots& roots, pid_t pid) {
  std::vector<long> values(2, 0);
  Error error = readProcFileKeys(roots.proc.getPath() + "/" + std::to_string(pid) + "/status",
                                 {"VmRSS", "VmSwap"}, &values);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return 0;
  }
  return values[0] + values[1];
}

// Climbs from pid through the recorded parents until it meets ancestor or runs out of links. With
// 30→20 and 20→10 recorded, 10 is an ancestor of 30, but 30 is not one of 10. A process counts as
// its own ancestor. The loop has no other stop, so the map must hold no cycle.
bool isAncestorProcess(const std::map<pid_t, pid_t>& parents, pid_t ancestor, pid_t pid) {
  while (pid != ancestor) {
    auto it = parents.find(pid);
    if (it == parents.end())
      return false;
    pid = it->second;
  }
  return true;
}

// /proc also lists names such as "meminfo" and "self"; these, and numbers outside the range of a
// positive int, give -1 so that the scan skips them.
pid_t pidFromName(const char* name) {
  long value = 0;
  if (!parseWholeLong(name, &value) || value <= 0 || value > INT_MAX)
    return -1;
  return static_cast<pid_t>(value);
}

// Works in two passes: first it records the parent of each process owned by userId, then it adds
// up those whose chain of parents leads to pid. Processes of other users are not recorded, so a
// chain that passes through one ends there. The size of pid itself is not included.
long descendantProcessesSize(const HostFileRoots& roots, pid_t pid, uid_t userId) {
  try {
    const std::string procPath = roots.proc.getPath();
    // Closed on every way out, an exception during the scan included.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procPath.c_str()), ::closedir);
    if (!dir)
      return 0;
    std::map<pid_t, pid_t> parents;
    while (struct dirent* entry = ::readdir(dir.get())) {
      const pid_t child = pidFromName(entry->d_name);
      if (child <= 0)
        continue;
      const std::string entryPath = procPath + "/" + entry->d_name;
      struct stat info {};
      // A process can end between the directory read and this call, so a failed stat means
      // skipping the entry, not giving up the scan.
      if (::stat(entryPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != userId)
        continue;
      std::shared_ptr<std::istream> status;
      if (FilePath(entryPath + "/status").openForRead(status))
        continue;
      std::string line;
      while (std::getline(*status, line)) {
        if (!startsWith(line, "PPid:"))
          continue;
        long parent = 0;
        // Parent 0 means there is no visible parent, so nothing is recorded and a walk ends there.
        // Processes come and go during the scan, so links can contradict each other: if 20→10 is
        // recorded and 10 now names 20 as its parent, the second link is dropped. A process named
        // as its own parent is dropped too.
        if (parseProcValue(line.substr(5), &parent) && parent > 0 && parent <= INT_MAX) {
          // Never record a link that would close a cycle: the walks below must end.
          if (!isAncestorProcess(parents, child, static_cast<pid_t>(parent)))
            parents[child] = static_cast<pid_t>(parent);
        }
        break;
      }
    }
    // The directory is no longer needed; closing it here frees its descriptor before the second
    // pass opens status files.
    dir.reset();

    long total = 0;
    for (const auto& [child, parent] : parents) {
      // The walk starts at the parent, not at the child, because a process counts as its own
      // ancestor: starting at the child would let pid's own entry match and be counted. A direct
      // child still matches at once, its parent being pid.
      if (isAncestorProcess(parents, pid, parent))
        total += processSize(roots, child);
    }
    return total;
  } catch (...) {
    // An exception discards the partial sum: the result is 0, not a figure that covers some of the
    // processes.
    return 0;
  }
}

// Tells whether the group's figures would also cover programs other than this one, in which case
// the caller does without the cgroup. For user 1000, "/user.slice/user-1000.slice/session-2.scope"
// is not shared; for user 1001 it is. Paths that match no pattern are taken as shared.
bool isSharedCgroup(const std::string& path, uid_t userId) {
  // "[^/]+" keeps this to the service's own group. A path further down, such as a launcher job,
  // does not match here and can still reach the later test.
  static const std::regex kServiceGroup(R"(^/system\.slice/[^/]+\.service$)");
  static const std::regex kUserSlice(R"(^/user\.slice/user-(\d+)\.slice/.*$)");
  static const std::regex kLauncherJobs(R"(^/system\.slice/vexmoor-launcher\.service/jobs/.*$)");

  if (std::regex_match(path, kServiceGroup))
    return true;
  std::smatch match;
  if (std::regex_match(path, match, kUserSlice)) {
    // std::stoul throws for a number too large; the caller treats that as unparsable.
    const unsigned long owner = std::stoul(match[1].str());
    // Where unsigned long has 64 bits, 4294967296 parses but is no valid user id; comparing it
    // without this check would just call the group shared. The exception ends in getMemoryCgroup,
    // which then uses no cgroup.
    if (owner > UINT_MAX)
      throw std::out_of_range("user id " + match[1].str());
    return owner != userId;
  }
  // Inside a cgroup namespace a program sees its own group as "/", so the root path counts as
  // usable.
  if (path == "/" || std::regex_match(path, kLauncherJobs))
    return false;
  if (log::isLogLevel(log::LogLevel::DEBUG))
    log::logDebugMessage(
        "Unrecognized cgroup pattern, assuming a shared group and using "
        "/proc/meminfo for memory usage: " +
            path,
        ERROR_LOCATION);
  return true;
}

// The program's own memory cgroup path, or "" when no cgroup is to be used.
std::string getMemoryCgroup(const HostFileRoots& roots, uid_t userId) {
  const FilePath cgroupFile(roots.proc.getPath() + "/self/cgroup");
  if (!cgroupFile.exists())
    return std::string();
  std::shared_ptr<std::istream> stream;
  Error error = cgroupFile.openForRead(stream);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return std::string();
  }
  try {
    std::string line;
    while (std::getline(*stream, line)) {
      // hierarchy-id:controllers:path; the path itself may hold ':' only in theory, and
      // such lines are not ours to guess at.
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (;;) {
        const std::size_t colon = line.find(':', start);
        // Without a further colon the length is npos - start, which substr cuts down to the rest
        // of the line. "0::/a" therefore splits into "0", "" and "/a".
        fields.push_back(line.substr(start, colon - start));
        if (colon == std::string::npos)
          break;
        start = colon + 1;
      }
      if (fields.size() != 3)
        continue;
      // Hierarchy 0 is the unified (version 2) one; a controller field of "memory" marks the
      // version 1 memory hierarchy. The first such line decides: if its group is shared, the
      // answer is "" and later lines are not tried.
      if (fields[0] == "0" || fields[1] == "memory")
        return isSharedCgroup(fields[2], userId) ? std::string() : fields[2];
    }
    log::logInfoMessage("No memory control group found in /proc/self/cgroup", ERROR_LOCATION);
    return std::string();
  } catch (...) {
    // Reached for a user id that is out of range as well as for failures while reading; in both
    // cases the empty path leads to the /proc figures.
    log::logWarningMessage(
        "Could not parse /proc/self/cgroup, will not use cgroup memory statistics", ERROR_LOCATION);
    return std::string();
  }
}

// A source of figures and a place to set limits. The implementations change their members only in
// their constructors, so one instance can serve several callers at once after Impl's mutex is
// released. A new implementation with changing state would need a lock of its own.
class LinuxMemoryProvider {
 public:
  virtual ~LinuxMemoryProvider() = default;
  virtual Error getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) = 0;
  virtual Error getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider) = 0;
  virtual Error getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider) = 0;
  virtual Error getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) = 0;
  virtual Error getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider) = 0;
  virtual Error setProcessMemoryLimit(long softLimitKb, long hardLimitKb,
                                      MemoryProvider* pProvider) = 0;
  virtual Error setProcessCpuLimit(double cpus, MemoryProvider* pProvider) = 0;
};

// The resident-set-size limit in KiB; 0 when both values are infinite.
Error rlimitMemoryLimit(long* pLimitKb) {
  RLimitType soft = 0, hard = 0;
  Error error = getResourceLimit(MemoryLimit, &soft, &hard);
  if (error)
    return error;
  if (soft != RLIM_INFINITY)
    *pLimitKb = static_cast<long>(soft >> 10);
  else if (hard != RLIM_INFINITY)
    *pLimitKb = static_cast<long>(hard >> 10);
  else
    *pLimitKb = 0;
  return Success();
}

// Figures from /proc and the resource limits alone. It is used when no cgroup applies, and it is
// also the base of the cgroup provider, which falls back on its protected helpers.
class MemInfoMemoryProvider : public LinuxMemoryProvider {
 public:
  // MemTotal is read once and kept for the provider's lifetime. If the read fails, the error is
  // logged and the total stays 0. roots_ is initialized before the body runs, which meminfoPath()
  // relies on.
  explicit MemInfoMemoryProvider(const HostFileRoots& roots) : roots_(roots) {
    std::vector<long> values(1, 0);
    Error error = readProcFileKeys(meminfoPath(), {"MemTotal"}, &values);
    if (error)
      log::logError(error, ERROR_LOCATION);
    else
      memTotalKb_ = values[0];
  }

  Error getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) override {
    return meminfoSystemMemoryUsed(pUsedKb, pProvider);
  }

  Error getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider) override {
    *pTotalKb = memTotalKb_;
    *pProvider = MemoryProviderProcMeminfo;
    return Success();
  }

  // A limit of 0 means that none is set, so it is reported with no provider.
  Error getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider) override {
    long limit = 0;
    Error error = rlimitMemoryLimit(&limit);
    if (error)
      return error;
    *pLimitKb = limit;
    *pProvider = limit == 0 ? MemoryProviderNone : MemoryProviderRlimit;
    return Success();
  }

  Error getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) override {
    return procStatusProcessMemoryUsed(pUsedKb, pProvider);
  }

  Error getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider) override {
    *pCpus = 0;
    *pProvider = MemoryProviderNone;
    return Success();
  }

  // Linux does not enforce the resident-set-size limit, so without a cgroup nothing would
  // hold the program to a memory limit: say so rather than pretend.
  Error setProcessMemoryLimit(long /*softLimitKb*/, long /*hardLimitKb*/,
                              MemoryProvider* pProvider) override {
    *pProvider = MemoryProviderNone;
    return systemError(EOPNOTSUPP, "Process memory limit not supported", ERROR_LOCATION);
  }

  Error setProcessCpuLimit(double /*cpus*/, MemoryProvider* /*pProvider*/) override {
    return Success();
  }

 protected:
  std::string meminfoPath() const { return roots_.proc.getPath() + "/meminfo"; }

  // Used memory is what is not available plus the swap in use. With a total of 16000000, 10000000
  // available, 2000000 of swap and 1500000 of it free, the result is 6500000 KiB. The indexes
  // follow the order of the key list, so the two must change together.
  Error meminfoSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) const {
    std::vector<long> values(3, 0);
    Error error =
        readProcFileKeys(meminfoPath(), {"MemAvailable", "SwapTotal", "SwapFree"}, &values);
    if (error)
      return error;
    *pUsedKb = memTotalKb_ - values[0] + values[1] - values[2];
    *pProvider = MemoryProviderProcMeminfo;
    return Success();
  }

  // The program is counted together with its descendants that run under the same effective user.
  // The helpers turn their own failures into 0, so this succeeds even when nothing could be read.
  Error procStatusProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) const {
    const pid_t self = ::getpid();
    *pUsedKb = processSize(roots_, self) + descendantProcessesSize(roots_, self, ::geteuid());
    *pProvider = MemoryProviderProcStatus;
    return Success();
  }

  bool inContainer() const { return container::detail::isRunningInContainer(roots_.root); }

  HostFileRoots roots_;
  long memTotalKb_ = 0;
};

// What the group stands for depends on where the program runs. In a container the group is the
// whole visible system, so it supplies the system figures; outside one it covers the program's own
// session or job, so it supplies the process figure. The two "used" getters therefore test
// inContainer() in opposite ways.
class CGroupsMemoryProvider : public MemInfoMemoryProvider {
 public:
  CGroupsMemoryProvider(const HostFileRoots& roots, const std::string& cgroupPath)
      : MemInfoMemoryProvider(roots) {
    // The version 1 layout, with a "memory" directory above the group path, is tried first, then
    // the unified layout, the one case that sets version2_. If the path from /proc/self/cgroup
    // exists in neither, as can happen when a container sees a host path, the top of the version 1
    // memory hierarchy is used.
    const std::string base = roots.cgroup.getPath();
    if (FilePath::exists(base + "/memory" + cgroupPath)) {
      directory_ = FilePath(base + "/memory" + cgroupPath);
    } else if (FilePath::exists(base + cgroupPath)) {
      directory_ = FilePath(base + cgroupPath);
      version2_ = true;
    } else {
      directory_ = FilePath(base + "/memory");
    }
  }

  Error getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) override {
    // An Error tests true on failure, so the negated call means "read successfully". If the
    // group's file cannot be read, the figure comes from /proc/meminfo.
    if (inContainer() && !getCgroupMemoryUsed(pUsedKb, pProvider))
      return Success();
    return meminfoSystemMemoryUsed(pUsedKb, pProvider);
  }

  Error getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider) override {
    // In a container the group's limit takes the place of the machine's memory as the total. A
    // failed read is returned to the caller here, with no fallback to /proc/meminfo.
    if (inContainer())
      return getCgroupMemoryLimit(pTotalKb, pProvider);
    return MemInfoMemoryProvider::getSystemMemoryTotal(pTotalKb, pProvider);
  }

  // Reports the tighter of the resource limit and the group's limit, with its source. With 2097152
  // KiB from the one and 1048576 from the other, the group's value is reported; on a tie the group
  // is named as well. A source that cannot be read is left out, so this returns success even if
  // both fail.
  Error getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider) override {
    long rlimit = 0;
    // rlimitMemoryLimit gives 0 for "no limit", which must not enter the comparison below, where
    // it would win as the smallest value.
    const bool rlimitUsable = !rlimitMemoryLimit(&rlimit) && rlimit != 0;
    long cgroupLimit = 0;
    MemoryProvider cgroupProvider = MemoryProviderNone;
    const bool cgroupRead = !getCgroupMemoryLimit(&cgroupLimit, &cgroupProvider);

    if (cgroupRead && rlimitUsable) {
      if (rlimit < cgroupLimit || cgroupLimit == kNoLimit) {
        *pLimitKb = rlimit;
        *pProvider = MemoryProviderRlimit;
      } else {
        *pLimitKb = cgroupLimit;
        *pProvider = MemoryProviderCgroup;
      }
    } else if (cgroupRead) {
      *pLimitKb = cgroupLimit == kNoLimit ? 0 : cgroupLimit;
      *pProvider = MemoryProviderCgroup;
    } else if (rlimitUsable) {
      *pLimitKb = rlimit;
      *pProvider = MemoryProviderRlimit;
    } else {
      *pLimitKb = 0;
      *pProvider = MemoryProviderNone;
    }
    return Success();
  }

  Error getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) override {
    // In a container the group's usage covers everything running there, so the program's own share
    // is summed from the process list instead.
    if (!inContainer() && !getCgroupMemoryUsed(pUsedKb, pProvider))
      return Success();
    return procStatusProcessMemoryUsed(pUsedKb, pProvider);
  }

  Error getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider) override {
    // On version 1 the first operand already decides and no file is read. A read or parse failure
    // on version 2 is likewise reported as 0 from no provider, not as an error.
    if (!version2_ || getCgroupV2NumCpus(pCpus, pProvider)) {
      *pCpus = 0;
      *pProvider = MemoryProviderNone;
    }
    return Success();
  }

  // A refused write is returned: the resident-set-size limit is no stand-in, Linux does not
  // enforce it.
  Error setProcessMemoryLimit(long softLimitKb, long hardLimitKb,
                              MemoryProvider* pProvider) override {
    *pProvider = MemoryProviderCgroup;
    Error error;
    // Version 2 has separate files for the soft and the hard limit. The hard one is written only
    // if the soft one was accepted, and if the hard write fails the soft limit already written
    // stays in force. Version 1 takes the hard limit alone.
    if (version2_) {
      error = writeCgroupKb("memory.high", softLimitKb);
      if (!error)
        error = writeCgroupKb("memory.max", hardLimitKb);
    } else {
      error = writeCgroupKb("memory.limit_in_bytes", hardLimitKb);
    }
    if (error)
      log::logError(error, ERROR_LOCATION);
    return error;
  }

  Error setProcessCpuLimit(double cpus, MemoryProvider* pProvider) override {
    *pProvider = MemoryProviderCgroup;
    if (!version2_)
      return Success();

    // The group's present period is kept and the quota scaled to it: 1.5 CPUs with a period of
    // 100000 is written as "150000 100000".
    const std::int64_t period = getCgroupV2CpuPeriod();
    const double quota = std::trunc(static_cast<double>(period) * cpus);
    // The quota is kept in 64 bits: a 32-bit quota wraps at about 21 000 CPUs of a 100 ms
    // period, and a value outside even 64 bits cannot be written at all.
    if (!std::isfinite(quota) || quota < -9.2e18 || quota > 9.2e18)
      return systemError(EINVAL, "Invalid cpu limit: " + std::to_string(cpus), ERROR_LOCATION);

    // The cast depends on the range check above, because converting a double that does not fit
    // into the integer type is undefined behaviour.
    const std::string text =
        std::to_string(static_cast<std::int64_t>(quota)) + " " + std::to_string(period);
    const FilePath file = directory_.completeChildPath("cpu.max");
    Error error = writeFileText(file, text);
    if (error) {
      error.addOrUpdateProperty("description", "Failed to set cgroup cpu stat: cpu.max to: " +
                                                   text + " path: " + file.getPath());
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage("Error setting cpu.max: " + error.asString(), ERROR_LOCATION);
    }
    return error;
  }

  // Reads one memory file of the group as KiB; kNoLimit for "max" and the version 1 no-limit
  // value.
  Error getCgroupMemoryStat(const std::string& name, long* pValueKb) const {
    std::string text;
    Error error = readStringFromFile(directory_.completeChildPath(name), &text);
    if (error)
      return error;
    // The kernel ends these files with a newline, which would defeat both the comparison with
    // "max" and the whole-text parse.
    boost::algorithm::trim_if(text, boost::algorithm::is_any_of(" \t\n\r\f\v"));
    // The number is 2^63 - 4096, the largest signed 64-bit value rounded down to a 4 KiB page. It
    // must be caught before the division, after which it would look like an ordinary, very large
    // limit.
    if (text == "9223372036854771712" || text == "max") {
      *pValueKb = kNoLimit;
      return Success();
    }
    long bytes = 0;
    if (!parseWholeLong(text, &bytes))
      return systemError(EPROTO,
                         "Could not read cgroup memory stat '" + name + "' from '" + text + "'",
                         ERROR_LOCATION);
    *pValueKb = bytes / 1024;
    return Success();
  }

  // The provider is named only on success, so a caller that falls back to another source can fill
  // it in itself.
  Error getCgroupMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) const {
    Error error =
        getCgroupMemoryStat(version2_ ? "memory.current" : "memory.usage_in_bytes", pUsedKb);
    if (!error)
      *pProvider = MemoryProviderCgroup;
    return error;
  }

  // On version 2 memory.high is the effective limit when set, and memory.max is read only when
  // memory.high is "max". With "max" in the first and 2147483648 in the second the result is
  // 2097152 KiB.
  Error getCgroupMemoryLimit(long* pLimitKb, MemoryProvider* pProvider) const {
    Error error;
    if (version2_) {
      error = getCgroupMemoryStat("memory.high", pLimitKb);
      if (!error && *pLimitKb == kNoLimit)
        error = getCgroupMemoryStat("memory.max", pLimitKb);
    } else {
      error = getCgroupMemoryStat("memory.limit_in_bytes", pLimitKb);
    }
    if (!error)
      *pProvider = MemoryProviderCgroup;
    return error;
  }

 private:
  Error writeCgroupKb(const std::string& name, long valueKb) const {
    long bytes = 0;
    // Signed overflow would be undefined, so the multiplication is checked. With a 64-bit long the
    // largest accepted value is 9007199254740991 KiB. kNoLimit is therefore refused with EINVAL
    // and cannot be used to lift a limit.
    if (__builtin_mul_overflow(valueKb, 1024L, &bytes))
      return systemError(EINVAL, "Memory limit out of range: " + std::to_string(valueKb) + " KiB",
                         ERROR_LOCATION);
    return writeCgroupValue(name, bytes);
  }

  Error writeCgroupValue(const std::string& name, long value) const {
    return writeFileText(directory_.completeChildPath(name), std::to_string(value));
  }

  // cpu.max holds "<quota> <period>". The quota is read just to step past it, so "max 100000"
  // still yields 100000. Failures give the default period and are logged at debug level, which
  // lets a limit be set even if the old content is unreadable.
  std::int64_t getCgroupV2CpuPeriod() const {
    std::string text;
    Error error = readStringFromFile(directory_.completeChildPath("cpu.max"), &text);
    if (error) {
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage("Failed to read cpu.max: " + error.asString(), ERROR_LOCATION);
      return kDefaultCpuPeriod;
    }
    std::istringstream words(text);
    std::string quota, period;
    if (!(words >> quota >> period)) {
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage("Failed to parse cpu.max: " + text, ERROR_LOCATION);
      return kDefaultCpuPeriod;
    }
    long value = 0;
    return parseWholeLong(period, &value) ? value : kDefaultCpuPeriod;
  }

  Error getCgroupV2NumCpus(double* pCpus, MemoryProvider* pProvider) const {
    std::string text;
    Error error = readStringFromFile(directory_.completeChildPath("cpu.max"), &text);
    if (error)
      return error;
    std::istringstream words(text);
    std::string quotaWord, periodWord;
    if (!(words >> quotaWord >> periodWord))
      return systemError(EINVAL, "Failed to parse cpu.max: " + text, ERROR_LOCATION);
    // "max" is a valid answer, namely no CPU limit: 0 is reported with the cgroup as its source.
    // Unusable numbers further down also give 0, but with no provider, so the caller can tell the
    // two apart.
    if (quotaWord == "max") {
      *pCpus = 0;
      *pProvider = MemoryProviderCgroup;
      return Success();
    }
    const std::int64_t quota = wordToInteger(quotaWord);
    const std::int64_t period = wordToInteger(periodWord);
    // A zero here may also be a word that did not parse, and a zero period would divide by zero.
    // Otherwise "150000 100000" gives 1.5 CPUs.
    if (quota != 0 && period != 0) {
      *pCpus = static_cast<double>(quota) / static_cast<double>(period);
      *pProvider = MemoryProviderCgroup;
    } else {
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage("Failed to convert cpu.max: " + quotaWord + " " + periodWord,
                             ERROR_LOCATION);
      *pCpus = 0;
      *pProvider = MemoryProviderNone;
    }
    return Success();
  }

  FilePath directory_;
  // Selects the file names to read and write, and whether CPU limits are handled.
  bool version2_ = false;
};

}  // namespace

struct MemoryFigures::Impl {
  explicit Impl(HostFileRoots hostRoots) : roots(std::move(hostRoots)) {}

  // Fills both slots in one go, whichever was asked for. userId matters just to the call that
  // fills them: once a slot is set, a later call with another user gets the same provider. Null is
  // returned if locking or building failed; the slot then stays empty and the next call tries
  // again.
  std::shared_ptr<LinuxMemoryProvider> getMemoryProvider(bool forLimits, uid_t userId) {
    try {
      // The slots are tested under the same mutex that fills them, so a caller never sees a
      // provider that is still being built.
      std::lock_guard<std::mutex> guard(mutex);
      // A reference, so that the final return sees what the code below stores in the member.
      std::shared_ptr<LinuxMemoryProvider>& slot = forLimits ? limits : statistics;
      if (slot)
        return slot;
      try {
        const std::string cgroupPath = getMemoryCgroup(roots, userId);
        if (!cgroupPath.empty()) {
          auto provider = std::make_shared<CGroupsMemoryProvider>(roots, cgroupPath);
          long limitKb = 0;
          MemoryProvider source = MemoryProviderNone;
          Error error = provider->getCgroupMemoryLimit(&limitKb, &source);
          // A group without a limit, or with one that cannot be read, still becomes the limits
          // provider, so that a limit can be set on it. The statistics slot stays empty and is
          // filled from /proc below.
          if (error)
            log::logError(error, ERROR_LOCATION);
          else if (limitKb != kNoLimit)
            statistics = provider;
          limits = provider;
        }
        if (!statistics)
          statistics = std::make_shared<MemInfoMemoryProvider>(roots);
        if (!limits)
          limits = std::make_shared<MemInfoMemoryProvider>(roots);
      } catch (...) {
        log::logCurrentException(ERROR_LOCATION);
      }
      // The shared_ptr is copied before the guard releases the mutex, and the copy keeps the
      // provider alive during the caller's use.
      return slot;
    } catch (const std::system_error& e) {
      log::logError(systemError(e.code().value(), ERROR_LOCATION), ERROR_LOCATION);
    } catch (...) {
      log::logCurrentException(ERROR_LOCATION);
    }
    return nullptr;
  }

  // The getters' common path: the statistics provider, or a zero figure from no source.
  template <typename T, typename Call>
  Error statisticsCall(T* pValue, MemoryProvider* pProvider, const Call& call) {
    // Getters act for the effective user of this process, whereas the setters are told which user
    // to act for.
    std::shared_ptr<LinuxMemoryProvider> provider = getMemoryProvider(false, ::geteuid());
    if (!provider) {
      *pValue = 0;
      *pProvider = MemoryProviderNone;
      return Success();
    }
    return call(*provider);
  }

  HostFileRoots roots;
  // Guards the two slots below; the providers themselves are called without it.
  std::mutex mutex;
  std::shared_ptr<LinuxMemoryProvider> statistics;
  std::shared_ptr<LinuxMemoryProvider> limits;
};

MemoryFigures::MemoryFigures(HostFileRoots roots)
    : impl_(std::make_unique<Impl>(std::move(roots))) {}

// Defined here because destroying the unique_ptr needs the complete Impl type, which this source
// file defines.
MemoryFigures::~MemoryFigures() = default;

Error MemoryFigures::getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) {
  return impl_->statisticsCall(pUsedKb, pProvider, [&](LinuxMemoryProvider& provider) {
    return provider.getSystemMemoryUsed(pUsedKb, pProvider);
  });
}

Error MemoryFigures::getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) {
  return impl_->statisticsCall(pUsedKb, pProvider, [&](LinuxMemoryProvider& provider) {
    return provider.getProcessMemoryUsed(pUsedKb, pProvider);
  });
}

Error MemoryFigures::getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider) {
  return impl_->statisticsCall(pTotalKb, pProvider, [&](LinuxMemoryProvider& provider) {
    return provider.getSystemMemoryTotal(pTotalKb, pProvider);
  });
}

Error MemoryFigures::getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider) {
  return impl_->statisticsCall(pLimitKb, pProvider, [&](LinuxMemoryProvider& provider) {
    return provider.getProcessMemoryLimit(pLimitKb, pProvider);
  });
}

Error MemoryFigures::getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider) {
  return impl_->statisticsCall(pCpus, pProvider, [&](LinuxMemoryProvider& provider) {
    return provider.getProcessCpuLimit(pCpus, pProvider);
  });
}

// A missing provider is an error here, unlike in the getters, which report 0 from no source: a
// caller that asked for a limit must learn that none was set.
Error MemoryFigures::setProcessMemoryLimit(long softLimitKb, long hardLimitKb, uid_t userId,
                                           MemoryProvider* pProvider) {
  std::shared_ptr<LinuxMemoryProvider> provider = impl_->getMemoryProvider(true, userId);
  if (!provider) {
    *pProvider = MemoryProviderNone;
    return systemError(EOPNOTSUPP, "Process memory limit not supported", ERROR_LOCATION);
  }
  return provider->setProcessMemoryLimit(softLimitKb, hardLimitKb, pProvider);
}

Error MemoryFigures::setProcessCpuLimit(double cpus, uid_t userId, MemoryProvider* pProvider) {
  std::shared_ptr<LinuxMemoryProvider> provider = impl_->getMemoryProvider(true, userId);
  if (!provider) {
    *pProvider = MemoryProviderNone;
    return systemError(EOPNOTSUPP, "Process cpu limit not supported", ERROR_LOCATION);
  }
  return provider->setProcessCpuLimit(cpus, pProvider);
}

// Reads /proc directly through the stored roots, so it neither chooses a provider nor takes the
// mutex.
long MemoryFigures::getProcessSize(pid_t pid) const {
  return processSize(impl_->roots, pid);
}

long MemoryFigures::getDescendantProcessesSize(pid_t pid, uid_t userId) const {
  return descendantProcessesSize(impl_->roots, pid, userId);
}

}  // namespace detail

namespace {

// Built on the first call, and exactly once even if several threads arrive together, as the
// language guarantees for local statics. Construction just stores the default roots; no file is
// read until a figure is asked for.
detail::MemoryFigures& hostFigures() {
  static detail::MemoryFigures figures{detail::HostFileRoots()};
  return figures;
}

}  // namespace

Error getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) {
  return hostFigures().getSystemMemoryUsed(pUsedKb, pProvider);
}

Error getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider) {
  return hostFigures().getProcessMemoryUsed(pUsedKb, pProvider);
}

Error getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider) {
  return hostFigures().getSystemMemoryTotal(pTotalKb, pProvider);
}

Error getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider) {
  return hostFigures().getProcessMemoryLimit(pLimitKb, pProvider);
}

Error getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider) {
  return hostFigures().getProcessCpuLimit(pCpus, pProvider);
}

Error setProcessMemoryLimit(long softLimitKb, long hardLimitKb, uid_t userId,
                            MemoryProvider* pProvider) {
  return hostFigures().setProcessMemoryLimit(softLimitKb, hardLimitKb, userId, pProvider);
}

Error setProcessCpuLimit(double cpus, uid_t userId, MemoryProvider* pProvider) {
  return hostFigures().setProcessCpuLimit(cpus, userId, pProvider);
}

// Covers this process alone, in contrast to getProcessMemoryUsed, which can include descendants or
// a whole cgroup. The result is 0 if the status file cannot be read.
long getCurrentProcessMemoryUsed() {
  return hostFigures().getProcessSize(::getpid());
}

}  // namespace core::system
