/*
 * Keeps plugin-specific facts about a job in its pluginData map and derives a few strings from
 * jobs and processes. The getters share one typed lookup and fall back to a default when an entry
 * is missing or has another type. A process identity made here can be stored with a job and
 * compared later, so that a reused pid is not taken for the job's own process.
 */
#include <local_plugin/Util.hpp>

#include <cerrno>
#include <cmath>
#include <sstream>

#include <core/FileSerializer.hpp>

#include <local_plugin/Names.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace job_launcher::impls::local {

namespace {

// The entry's string, or nullptr when it is missing or holds another type.
const std::string* stringEntry(const JobPtr& job, const std::string& name, bool* pPresent) {
  // The lookup uses find because operator[] would insert an empty entry into the job.
  auto entry = job->pluginData.find(name);
  *pPresent = entry != job->pluginData.end();
  if (!*pPresent)
    return nullptr;
  // Given a pointer, any_cast returns nullptr on a type mismatch instead of throwing. The result
  // points into the job's map and is good only while that entry stays unchanged.
  return boost::any_cast<std::string>(&entry->second);
}

}  // namespace

std::string getJobOriginalHost(const JobPtr& job) {
  bool present = false;
  const std::string* host = stringEntry(job, kOriginalHostAttribute, &present);
  return host != nullptr ? *host : job->host;
}

void setJobOriginalHost(const JobPtr& job, const std::string& host) {
  job->pluginData[kOriginalHostAttribute] = host;
}

// The original host is checked first: a job that started out on startupHostname is local even when
// job->host differs from currentHostname.
bool isRemoteJob(const JobPtr& job, const std::string& currentHostname,
                 const std::string& startupHostname) {
  if (getJobOriginalHost(job) == startupHostname)
    return false;
  return job->host != currentHostname;
}

std::string getJobCgroupPath(const JobPtr& job) {
  bool present = false;
  const std::string* path = stringEntry(job, kJobCgroupPathAttribute, &present);
  if (path != nullptr)
    return *path;
  // A missing entry is normal and stays silent; only an entry of the wrong type is logged.
  if (present) {
    core::log::logErrorMessage(
        "When retrieving cgroup path from misc job data could not cast cgroup path to string "
        "for job: " +
            job->name,
        ERROR_LOCATION);
  }
  return std::string();
}

// The identity is the boot id, a colon and the start time of the process in ticks since boot. A
// pid can be reused, but a later process has another start time, and the boot id tells apart equal
// start times from different boots.
core::Result<std::string> getProcessIdentity(int pid) {
  if (pid <= 0)
    return core::unexpected(
        core::systemError(ENOENT, "No process " + std::to_string(pid), ERROR_LOCATION));
  std::string bootId;
  core::Error error =
      core::readStringFromFile(core::FilePath("/proc/sys/kernel/random/boot_id"), &bootId);
  if (error)
    return core::unexpected(error);
  std::string stat;
  error = core::readStringFromFile(core::FilePath("/proc/" + std::to_string(pid) + "/stat"), &stat);
  if (error)
    return core::unexpected(error);
  // The command name in parentheses may hold blanks and parentheses itself; the fields after
  // it start after the last ')', with the state as field 3.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return core::unexpected(core::systemError(
        EPROTO, "Malformed stat of process " + std::to_string(pid), ERROR_LOCATION));
  // The text after the parenthesis begins with the state, so the first word read is field 3 and
  // the twentieth is field 22, the start time.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && (fields >> field); ++number) {
    if (number == 22) {
      // The boot id file ends in a line feed, which would otherwise land in the middle of the
      // identity.
      const std::size_t end = bootId.find_last_not_of(" \t\r\n");
      return bootId.substr(0, end == std::string::npos ? 0 : end + 1) + ":" + field;
    }
  }
  return core::unexpected(core::systemError(
      EPROTO, "Malformed stat of process " + std::to_string(pid), ERROR_LOCATION));
}

std::string getJobProcessIdentity(const JobPtr& job) {
  bool present = false;
  const std::string* identity = stringEntry(job, kJobProcessIdentityAttribute, &present);
  return identity != nullptr ? *identity : std::string();
}

void setJobProcessIdentity(const JobPtr& job, const std::string& identity) {
  job->pluginData[kJobProcessIdentityAttribute] = identity;
}

// Builds "amount:amount plus overhead", for example "1000" with 25 percent gives "1000:1250".
// Fractions are cut off, and input that is empty, not a number, zero, negative or infinite gives
// an empty string.
std::string formatMemoryLimits(const std::string& memory, std::uint64_t overheadPercent) {
  if (memory.empty())
    return std::string();
  const std::optional<double> amount = core::safe_convert::parseDouble(memory);
  if (!amount || !std::isfinite(*amount) || *amount <= 0)
    return std::string();
  const double hard = *amount * (static_cast<double>(overheadPercent) / 100.0 + 1.0);
  // 2^64 is exactly representable; a value at or above it has no unsigned 64-bit form.
  constexpr double kLimit = 18446744073709551616.0;
  // Converting a double that does not fit is undefined behaviour, so the check has to precede the
  // casts. Written as a negation, it would turn away NaN as well.
  if (!(hard < kLimit))
    return std::string();
  return std::to_string(static_cast<std::uint64_t>(*amount)) + ":" +
         std::to_string(static_cast<std::uint64_t>(hard));
}

}  // namespace job_launcher::impls::local
