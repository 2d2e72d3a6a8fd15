// Locating, creating, removing and filling control groups, their controllers, and their CPU
// and memory limits. Nothing here touches a file directly: every access goes through the
// external operations, and every failure is returned for the caller to log.

#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace job_launcher::cgroups {

namespace {

// Reads and changes cgroup v2 groups by treating their control files as plain text. A group
// travels between methods as its absolute path: getCurrentCgroup finds the process's own,
// getJobsCgroup derives a sibling from it, and the other methods take such a path from the caller.
// The object keeps no state besides the external operations, so each call looks at the files
// afresh. Calls that change a group's files follow one pattern: check that the files exist, write,
// then read back, because an accepted write does not prove the kernel applied the value.
constexpr char kWhitespace[] = " \t\n\v\f\r";
// Used for content split at blanks or compared whole: the newline that ends a control file would
// otherwise stick to the last name or number, and "memory\n" would not match "memory".
constexpr char kLineBlanks[] = " \r\n";

// Strips only the given characters, and only at the two ends. Text made up entirely of them gives
// the empty string; past that check a last kept character must exist, so the length cannot wrap.
std::string trim(const std::string& text, const char* characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string::npos)
    return std::string();
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// Cuts at every `separator`; a run of separators is one cut, a separator at either end
// leaves an empty piece there, and the empty text is one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
  // With '\n', the text "12\n\n34\n" gives "12", "34" and "". Callers that want no empty piece at
  // the end trim the text first, and callers that want no piece at all for empty text test for
  // that themselves.
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == separator) {
      pieces.push_back(current);
      current.clear();
      // Skips the whole run, so that two adjacent separators do not produce an empty piece between
      // them.
      while (i < text.size() && text[i] == separator)
        ++i;
    } else {
      current.push_back(text[i++]);
    }
  }
  // Runs even when nothing has been gathered since the last cut; this is where the empty piece
  // after a closing separator, or for empty text, comes from.
  pieces.push_back(current);
  return pieces;
}

std::string join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0)
      text += separator;
    text += pieces[i];
  }
  return text;
}

// Compares whole entries exactly, so "cpu" is not found in a list that holds only "cpuset".
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The group's own path stands for a name that would not lead below it, so that a caller
// creating a child finds it "existing" and creates nothing.
core::FilePath childPath(const std::string& group, const std::string& name) {
  const core::FilePath parent(group);
  core::FilePath child;
  // The call answers with an error that tests true on failure, so this branch is the one for a
  // refused name.
  if (parent.completeChildPath(name, child))
    return parent;
  return child;
}

std::string str(std::uint64_t value) {
  return std::to_string(value);
}

// Takes the location as a parameter so that the error points at the method that missed the file
// and not at this helper.
core::Error fileMissing(const std::string& fileName, const std::string& group,
                        const core::ErrorLocation& location) {
  return core::systemError(
      ENOENT, fileName + " file does not exist or cannot be accessed in cgroup " + group, location);
}

}  // namespace

CgroupsApi::CgroupsApi() : operations_(std::make_shared<CgroupsExternalOperations>()) {}

// Lets the caller supply the operations, for instance a substitute that touches no real cgroup
// filesystem. The pointer must not be null, since the methods use it without a check.
CgroupsApi::CgroupsApi(std::shared_ptr<ICgroupsExternalOperations> operations)
    : operations_(std::move(operations)) {}

CgroupsApi::~CgroupsApi() = default;

// ---- hierarchy ---------------------------------------------------------------------------

core::Result<std::string> CgroupsApi::getCurrentCgroup() {
  const core::FilePath processFile(kProcessCgroupFile);
  if (!operations_->exists(processFile)) {
    return core::unexpected(core::systemError(
        ENOENT,
        std::string("Unable to access ") + kProcessCgroupFile +
            " to read current cgroup for this process. Are /proc or cgroup filesystems mounted?",
        ERROR_LOCATION));
  }
  // An unreadable file is passed on with its own error, separate from the ENOENT above for a file
  // that does not exist.
  auto content = operations_->readStringFromFile(processFile);
  if (!content)
    return core::unexpected(content.error());

  // Only the start of the whole file counts: a host that lists v1 hierarchies before its
  // unified line still runs its controllers in v1.
  const std::string text = trim(*content, kWhitespace);
  if (!text.starts_with(kCgroupsV2Marker)) {
    core::Error error = core::systemError(
        EOPNOTSUPP, "cgroups v1 detected but only cgroups v2 is supported", ERROR_LOCATION);
    // The property lets a caller recognise a v1 host from the error without searching its message
    // text.
    error.addProperty(kCgroupsVersionProperty, "1");
    return core::unexpected(error);
  }

  // A v2 entry has the form "0::/a/b". Dropping its first three characters leaves "/a/b", which
  // already starts with the slash needed to follow the mount point.
  const std::string group = kCgroupMountPoint + text.substr(3);
  // The path in /proc may not be visible under this process's mount, as in a container with its
  // own namespaces, so it is checked before anyone builds on it.
  if (!operations_->exists(core::FilePath(group))) {
    return core::unexpected(core::systemError(
        ENOENT,
        "Unable to access this process's cgroup at " + group +
            " Is the cgroup filesystem mounted correctly? (probably due to namespaces)",
        ERROR_LOCATION));
  }
  return group;
}

core::Result<std::string> CgroupsApi::getJobsCgroup() {
  auto current = getCurrentCgroup();
  if (!current)
    return core::unexpected(current.error());

  // The jobs group is a sibling of the process's own group, not a child: for a process in /p/q it
  // is looked up directly under /p. It is only looked up here, so it must have been created
  // beforehand.
  const core::FilePath jobs =
      core::FilePath(*current).getParent().completeChildPath(kJobsGroupName);
  if (!operations_->exists(jobs)) {
    return core::unexpected(core::systemError(
        ENOENT, "Unable to access this process's jobs cgroup at " + jobs.getPath(),
        ERROR_LOCATION));
  }
  return jobs.getPath();
}

// Creates one new group and returns its full path. An existing child is an error (EEXIST), not a
// success, so a caller that accepts reuse has to handle that code.
core::Result<std::string> CgroupsApi::createChildCgroup(const std::string& parent,
                                                        const std::string& child) {
  if (!operations_->exists(core::FilePath(parent))) {
    return core::unexpected(
        core::systemError(ENOENT, "Parent cgroup (" + parent + ") does not exist", ERROR_LOCATION));
  }

  // A name that does not lead below the parent comes back as the parent itself, which was just
  // found to exist, so it ends in the EEXIST error and no directory is made.
  const core::FilePath path = childPath(parent, child);
  if (operations_->exists(path)) {
    return core::unexpected(core::systemError(
        EEXIST, "Child cgroup (" + child + ") already exists under parent group " + parent,
        ERROR_LOCATION));
  }

  core::Error error = operations_->ensureDirectory(path);
  if (error)
    return core::unexpected(error);

  // Looks again after the creation, so the returned path is one that was seen to exist.
  if (!operations_->exists(path)) {
    return core::unexpected(core::systemError(
        ENOENT, "Child cgroup (" + path.getPath() + ") was not created", ERROR_LOCATION));
  }
  return path.getPath();
}

// A missing group is an error, so a second removal of the same group does not count as success.
// The kernel refuses to remove a cgroup that still has live processes or child groups, so those
// have to go first.
core::Error CgroupsApi::removeGroup(const std::string& group) {
  if (!operations_->exists(core::FilePath(group)))
    return core::systemError(ENOENT, "Cannot remove non-existent cgroup " + group, ERROR_LOCATION);
  return operations_->removeDirectory(group);
}

// Returns the process ids as text, one per line of the file. Only processes directly in this group
// are listed; those in its child groups are not.
core::Result<std::vector<std::string>> CgroupsApi::getGroupProcs(const std::string& group) {
  const core::FilePath procs = childPath(group, kProcsFile);
  if (!operations_->exists(procs))
    return core::unexpected(fileMissing(kProcsFile, group, ERROR_LOCATION));

  auto content = operations_->readStringFromFile(procs);
  if (!content)
    return core::unexpected(content.error());
  // split would turn empty text into one empty piece, which would look like a process with an
  // empty id.
  if (content->empty())
    return std::vector<std::string>();
  return split(*content, '\n');
}

// Moves a process by writing its id to the target group; the kernel takes it out of its former
// group in the same step, so no removal is needed there.
core::Error CgroupsApi::transferProcessToGroup(const std::string& group, const std::string& pid) {
  const core::FilePath procs = childPath(group, kProcsFile);
  if (!operations_->exists(procs))
    return fileMissing(kProcsFile, group, ERROR_LOCATION);

  core::Error error = operations_->writeStringToFile(procs, pid);
  if (error)
    return error;

  auto content = operations_->readStringFromFile(procs);
  if (!content)
    return content.error();
  // The id is compared as text, so it must be in the plain decimal form the kernel prints: "0042"
  // would not match "42". A process that has already ended by the time of this read is also
  // reported as ESRCH.
  if (!contains(split(*content, '\n'), pid)) {
    return core::systemError(ESRCH, "Process " + pid + " was not transferred to cgroup " + group,
                             ERROR_LOCATION);
  }
  return core::Success();
}

// Asks the kernel's "populated" flag rather than the process list, because the flag also covers
// descendant groups: it is 1 as long as any process lives in the group or below it.
core::Result<bool> CgroupsApi::hasLiveProcesses(const std::string& group) {
  const core::FilePath events = childPath(group, kEventsFile);
  if (!operations_->exists(events))
    return core::unexpected(fileMissing(kEventsFile, group, ERROR_LOCATION));

  auto content = operations_->readStringFromFile(events);
  if (!content)
    return core::unexpected(content.error());
  if (content->empty()) {
    return core::unexpected(
        core::systemError(ENOENT, "cgroup.events file is empty in cgroup", ERROR_LOCATION));
  }

  std::optional<std::string> populated;
  // The file holds one "key value" pair per line, such as "populated 1" followed by "frozen 0",
  // and the line is searched for by key so that its position does not matter.
  for (const std::string& line : split(*content, '\n')) {
    if (trim(line, " ").starts_with("populated")) {
      populated = line;
      break;
    }
  }
  if (!populated) {
    return core::unexpected(core::systemError(
        EINVAL, "cgroup.events file does not contain a \"populated\" line", ERROR_LOCATION));
  }

  // "populated 1" gives exactly two pieces, the key and the flag. Any other count is reported with
  // the whole line instead of being guessed at.
  const std::vector<std::string> pieces = split(*populated, ' ');
  if (pieces.size() != 2) {
    return core::unexpected(core::systemError(
        EINVAL,
        "cgroup.events file contains an unexpected \"populated\" line format: " + *populated,
        ERROR_LOCATION));
  }
  if (pieces[1] == "1")
    return true;
  if (pieces[1] == "0")
    return false;
  // Neither "1" nor "0": an error, so that an unknown value is never taken for an empty group.
  return core::unexpected(core::systemError(
      EINVAL, "cgroup.events file contains an unexpected \"populated\" line value: " + pieces[1],
      ERROR_LOCATION));
}

bool CgroupsApi::groupExists(const std::string& group) {
  return operations_->exists(core::FilePath(group));
}

// Shared reader for the two controller files, which have the same form: "cpu memory\n" gives "cpu"
// and "memory". An empty file gives a list with one empty name, not an empty list.
core::Result<std::vector<std::string>> CgroupsApi::getGroupControllers(
    const std::string& group, const std::string& fileName) {
  const core::FilePath file = childPath(group, fileName);
  if (!operations_->exists(file))
    return core::unexpected(fileMissing(fileName, group, ERROR_LOCATION));

  auto content = operations_->readStringFromFile(file);
  if (!content)
    return core::unexpected(content.error());
  return split(trim(*content, kLineBlanks), ' ');
}

// The controllers this group may use, which are those its parent has enabled for its children.
core::Result<std::vector<std::string>> CgroupsApi::getAvailableControllers(
    const std::string& group) {
  return getGroupControllers(group, kControllersFile);
}

// The controllers this group passes on to its children, which can be fewer than the ones available
// to it.
core::Result<std::vector<std::string>> CgroupsApi::getEnabledControllers(const std::string& group) {
  return getGroupControllers(group, kSubtreeControlFile);
}

// Enables controllers for the children of the group, in the order check, write, read back.
// Controllers that are already on and not named here stay on, since the request contains only "+"
// entries.
core::Error CgroupsApi::enableCgroupControllers(const std::string& group,
                                                const std::vector<std::string>& controllers) {
  if (controllers.empty())
    return core::systemError(EINVAL, "No controllers specified to enable in cgroup " + group,
                             ERROR_LOCATION);
  // Both files are checked before anything is written, so a missing one leaves the group
  // unchanged.
  for (const char* fileName : {kControllersFile, kSubtreeControlFile}) {
    if (!operations_->exists(childPath(group, fileName)))
      return fileMissing(fileName, group, ERROR_LOCATION);
  }

  auto available = getAvailableControllers(group);
  if (!available)
    return available.error();
  // Every name is checked before the write, so one unavailable controller stops the whole request,
  // and the error can name it along with the available ones.
  for (const std::string& controller : controllers) {
    if (!contains(*available, controller)) {
      return core::systemError(EINVAL,
                               "Controller " + controller + " is not available in cgroup " + group +
                                   " Available controllers are: " + join(*available, ", "),
                               ERROR_LOCATION);
    }
  }

  // One write, so the kernel enables all of them or none.
  std::vector<std::string> requests;
  // The kernel's syntax for switching on: "cpu" and "memory" become "+cpu +memory".
  for (const std::string& controller : controllers)
    requests.push_back("+" + controller);
  const std::string request = join(requests, " ");

  const core::FilePath subtreeControl = childPath(group, kSubtreeControlFile);
  core::Error error = operations_->writeStringToFile(subtreeControl, request);
  if (error)
    return error;

  auto content = operations_->readStringFromFile(subtreeControl);
  if (!content)
    return content.error();
  if (content->empty()) {
    return core::systemError(EINVAL,
                             "Failed to enable any controller in cgroup " + group +
                                 ". Requested controllers: " + request,
                             ERROR_LOCATION);
  }
  const std::vector<std::string> enabled = split(trim(*content, kLineBlanks), ' ');
  // Checks only the requested names; further controllers found enabled are no error.
  for (const std::string& controller : controllers) {
    if (!contains(enabled, controller)) {
      return core::systemError(EINVAL,
                               "Controller " + controller + " could not be enabled on cgroup " +
                                   group + ". Enabled controllers are " + *content,
                               ERROR_LOCATION);
    }
  }
  return core::Success();
}

// ---- limits ------------------------------------------------------------------------------

core::Result<std::pair<std::string, std::string>> CgroupsApi::readCpuMaxValues(
    const core::FilePath& file) {
  if (!operations_->exists(file)) {
    return core::unexpected(core::systemError(
        ENOENT, "cpu.max file does not exist or cannot be accessed in group " + file.getPath(),
        ERROR_LOCATION));
  }
  auto content = operations_->readStringFromFile(file);
  if (!content)
    return core::unexpected(content.error());

  // The file holds quota and period on one line, such as "200000 100000\n" or "max 100000\n".
  const std::vector<std::string> pieces = split(*content, ' ');
  if (pieces.size() != 2) {
    return core::unexpected(core::systemError(
        EINVAL,
        "Unexpected format for cpu.max controller: " + *content + " in group " + file.getPath(),
        ERROR_LOCATION));
  }
  // Trimming removes the newline from the period. setCpuLimit writes this text back and both
  // callers parse it, so it has to be the bare number.
  return std::make_pair(trim(pieces[0], kLineBlanks), trim(pieces[1], kLineBlanks));
}

// Gives the limit in whole CPUs. The host's CPU count is fetched first, so a failure there fails
// the call even when the group has a numeric quota.
core::Result<std::uint64_t> CgroupsApi::getCpuLimit(const std::string& group) {
  const core::FilePath file = childPath(group, kCpuMaxFile);
  auto cpuCount = operations_->getCpuCount();
  if (!cpuCount)
    return core::unexpected(cpuCount.error());
  auto values = readCpuMaxValues(file);
  if (!values)
    return core::unexpected(values.error());

  const auto& [quotaText, periodText] = *values;
  // No quota means that every CPU of the host may be used, so the host's count is the answer. This
  // mirrors setCpuLimit, which writes "max" for that same count.
  if (quotaText == "max")
    return *cpuCount;

  const auto quota = core::safe_convert::stringToIntOptional(quotaText);
  const auto period = core::safe_convert::stringToIntOptional(periodText);
  if (!quota || !period) {
    return core::unexpected(core::systemError(EINVAL,
                                              "Failed to parse numeric values for cpu.max "
                                              "controller: " +
                                                  quotaText + " " + periodText + " in group " +
                                                  group,
                                              ERROR_LOCATION));
  }
  // Dividing by zero in floating point would give infinity or NaN, and converting either to an
  // integer is undefined.
  if (*period == 0) {
    return core::unexpected(
        core::systemError(EINVAL,
                          "Invalid period value for cpu.max controller: " + quotaText + " " +
                              periodText + " in group " + group,
                          ERROR_LOCATION));
  }
  // Rounds to the nearest whole CPU, halves upwards: "250000 100000" is 2.5 and gives 3, while
  // "240000 100000" gives 2.
  return static_cast<std::uint64_t>(
      std::round(static_cast<double>(*quota) / static_cast<double>(*period)));
}

// Limits the group to `cpus` CPUs, from 1 to the host's count, by setting the quota of run time
// per period. The period is kept as found. With 2 CPUs and a period of 100000 the file receives
// "200000 100000".
core::Error CgroupsApi::setCpuLimit(const std::string& group, std::uint64_t cpus) {
  if (cpus == 0) {
    return core::systemError(EINVAL,
                             "Invalid limit value for cpu controller: 0 must be greater than 0. "
                             "For cgroup " +
                                 group,
                             ERROR_LOCATION);
  }
  auto hostCpus = operations_->getCpuCount();
  if (!hostCpus)
    return hostCpus.error();
  // Besides refusing a limit the host cannot offer, this bound is what keeps the product of count
  // and period below within 64 bits.
  if (cpus > *hostCpus) {
    return core::systemError(EINVAL,
                             "Invalid limit value for cpu controller: " + str(cpus) +
                                 " must be less than or equal to the number of CPUs (" +
                                 str(*hostCpus) + "). For cgroup " + group,
                             ERROR_LOCATION);
  }

  const core::FilePath file = childPath(group, kCpuMaxFile);
  auto values = readCpuMaxValues(file);
  if (!values)
    return values.error();
  // Kept as text because the period is written back unchanged next to the new quota.
  const std::string periodText = values->second;
  const auto period = core::safe_convert::stringToIntOptional(periodText);
  if (!period) {
    return core::systemError(EINVAL,
                             "Failed to parse numeric value for cpu.max controller: " + periodText +
                                 " in group " + group,
                             ERROR_LOCATION);
  }
  if (*period == 0) {
    return core::systemError(
        EINVAL,
        "Invalid period value for cpu.period controller: " + str(*period) + " in group " + group,
        ERROR_LOCATION);
  }

  // In 64 bits: a 32-bit product would wrap on large hosts or long periods and leave a tiny
  // quota. The count is bounded by the host's, so this product cannot overflow.
  std::uint64_t quota = cpus * static_cast<std::uint64_t>(*period);
  // A short period can push the product under the minimum. The quota is then raised with a warning
  // instead of the call failing, so the group may get more time than was asked for.
  if (quota < kMinimumCpuQuota) {
    core::log::logWarningMessage("CPU limit value " + str(quota) +
                                     " is less than the minimum quota of " + str(kMinimumCpuQuota) +
                                     ". Setting limit to " + str(kMinimumCpuQuota),
                                 ERROR_LOCATION);
    quota = kMinimumCpuQuota;
  }
  // A limit equal to the whole host is written as "max": 8 CPUs on a host with 8 give "max 100000"
  // and no quota at all, whatever the product above came to.
  const bool unlimited = cpus == *hostCpus;
  const std::string quotaText = unlimited ? "max" : str(quota);

  // The level is tested first so that the message is not put together when it would not be logged.
  if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
    core::log::logDebugMessage("Setting cpu limit to: " + str(cpus) +
                                   " cpus with total: " + str(*hostCpus) + " for: " + group,
                               ERROR_LOCATION);
  }

  core::Error error = operations_->writeStringToFile(file, quotaText + " " + periodText);
  if (error)
    return error;

  auto written = readCpuMaxValues(file);
  if (!written)
    return written.error();
  // The quota is compared as text with what was written, "max" included; the period is not
  // compared.
  if (written->first == quotaText)
    return core::Success();
  return core::systemError(EINVAL,
                           "Failed to set cpu limit in group " + group + ". Expected " +
                               (unlimited ? std::string("\"max\"") : quotaText) + " but got " +
                               written->first,
                           ERROR_LOCATION);
}

// Reads memory.high, the file that receives the plain figure in setMemoryLimit, so the overhead
// held in memory.max is not part of the result. A return of 0 means no limit, the same meaning 0
// has when passed to setMemoryLimit.
core::Result<std::uint64_t> CgroupsApi::getMemoryLimit(const std::string& group) {
  const core::FilePath file = childPath(group, kMemoryHighFile);
  if (!operations_->exists(file)) {
    return core::unexpected(core::systemError(
        ENOENT, "memory.high file does not exist in cgroup " + group, ERROR_LOCATION));
  }
  auto content = operations_->readStringFromFile(file);
  if (!content)
    return core::unexpected(content.error());

  const std::string value = trim(*content, kLineBlanks);
  if (value == "max")
    return 0;
  const auto bytes = core::safe_convert::stringToUint64Optional(value);
  if (!bytes) {
    return core::unexpected(core::systemError(
        EINVAL,
        "Failed to parse numeric value for memory.high controller: " + value + " in group " + group,
        ERROR_LOCATION));
  }
  return *bytes;
}

// Sets two thresholds: memory.high at `bytes`, above which the kernel throttles the group and
// reclaims its memory, and memory.max above it by the overhead, where the kernel may start killing
// processes. With 1000 bytes and 25 percent these are 1000 and 1250. The gap gives a job room to
// be slowed down before it is killed.
core::Error CgroupsApi::setMemoryLimit(const std::string& group, std::uint64_t bytes,
                                       std::uint64_t overheadPercent) {
  const core::FilePath highFile = childPath(group, kMemoryHighFile);
  const core::FilePath maxFile = childPath(group, kMemoryMaxFile);
  if (!operations_->exists(highFile)) {
    return core::systemError(
        ENOENT, "memory.high file does not exist or cannot be accessed in cgroup " + group,
        ERROR_LOCATION);
  }
  if (!operations_->exists(maxFile)) {
    return core::systemError(
        ENOENT, "memory.max file does not exist or cannot be accessed in cgroup " + group,
        ERROR_LOCATION);
  }

  // The ceiling saturates rather than wrapping: converting a double beyond the 64-bit range
  // would be undefined, and the largest value is as good as no ceiling.
  const double exactCeiling =
      (static_cast<double>(overheadPercent) / 100.0 + 1.0) * static_cast<double>(bytes);
  // The literal is 2^64, the first double that no longer fits. The largest 64-bit integer has no
  // exact double, so the comparison is made against this power of two.
  const std::uint64_t ceiling = exactCeiling >= 18446744073709551616.0
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(exactCeiling);
  // A limit of 0 lifts both thresholds, and the overhead then has no effect.
  const std::string highText = bytes == 0 ? "max" : str(bytes);
  const std::string maxText = bytes == 0 ? "max" : str(ceiling);

  if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
    core::log::logDebugMessage(
        "Setting memory limit to: " + highText + " with total: " + maxText + " for: " + group,
        ERROR_LOCATION);
  }

  // Nothing is rolled back: if the write to memory.max fails, memory.high already holds the new
  // value.
  core::Error error = operations_->writeStringToFile(highFile, highText);
  if (error)
    return error;
  error = operations_->writeStringToFile(maxFile, maxText);
  if (error)
    return error;

  error = verifyMemoryLimit(highFile, bytes);
  if (error)
    return error;
  // verifyMemoryLimit takes 0 to mean that "max" is expected, so an unlimited ceiling is passed as
  // 0.
  return verifyMemoryLimit(maxFile, bytes == 0 ? 0 : ceiling);
}

// Reads one memory file back and compares it with the expected number of bytes, where 0 stands for
// no limit.
core::Error CgroupsApi::verifyMemoryLimit(const core::FilePath& file, std::uint64_t expectedBytes) {
  auto content = operations_->readStringFromFile(file);
  if (!content)
    return content.error();

  const std::string value = trim(*content, kLineBlanks);
  if (value == "max") {
    // "max" is a match only when no limit was asked for; with a real limit it means the write had
    // no effect.
    if (expectedBytes == 0)
      return core::Success();
    return core::systemError(EINVAL,
                             "Failed to set memory limit in group " + file.getPath() +
                                 ". Expected " + str(expectedBytes) + " but got max",
                             ERROR_LOCATION);
  }

  const auto bytes = core::safe_convert::stringToUint64Optional(value);
  if (!bytes) {
    return core::systemError(EINVAL,
                             "Failed to parse numeric value for memory controller: " + *content +
                                 " in group " + file.getPath(),
                             ERROR_LOCATION);
  }
  // Page size differs between machines, so the tolerance is asked for rather than assumed to be
  // 4096.
  auto pageSize = operations_->getPageSize();
  if (!pageSize)
    return pageSize.error();

  // The kernel keeps limits in whole pages, so a value within one page has taken.
  const std::uint64_t difference =
      *bytes > expectedBytes ? *bytes - expectedBytes : expectedBytes - *bytes;
  // With 4096-byte pages, a request for 10000 is stored as 8192, and the difference of 1808 passes
  // silently. The difference is taken larger minus smaller because unsigned subtraction would
  // wrap. A gap of more than one page is logged as a warning and does not change the result.
  if (difference > *pageSize) {
    core::log::logWarningMessage("Failed to set memory limit in group " + file.getPath() +
                                     ". Expected " + str(expectedBytes) + " +/-" + str(*pageSize) +
                                     " but got " + *content,
                                 ERROR_LOCATION);
  }
  return core::Success();
}

// The same figure that setCpuLimit uses as its upper bound and getCpuLimit returns for "max", so a
// caller can check a request against it beforehand.
core::Result<std::uint64_t> CgroupsApi::getCpuCount() {
  return operations_->getCpuCount();
}

}  // namespace job_launcher::cgroups
