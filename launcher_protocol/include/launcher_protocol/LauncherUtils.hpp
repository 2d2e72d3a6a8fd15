// Helpers shared by the launcher and the plugin programs: the cluster-qualified job ids the
// REST API shows, the job-expiry durations, number text, the open-descriptor monitor's
// arithmetic, the optional-file check and the server user's environment. None keeps state;
// all may be called from any thread.

#ifndef LAUNCHER_PROTOCOL_LAUNCHER_UTILS_HPP
#define LAUNCHER_PROTOCOL_LAUNCHER_UTILS_HPP

#include <string>
#include <string_view>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/system/ResourceLimits.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/system/Environment.hpp>

namespace job_launcher::util {

// Base64 of cluster + ":" + job id with every "/" written as "-", so that the id fits in a
// URL path segment. Logs at ERROR and answers false when the encoding fails.
bool encodeJobId(const std::string& cluster, const std::string& jobId, std::string* pEncoded);
// The same, appended to `pText` (unchanged on failure); `pScratch` is room the caller reuses.
bool appendEncodedJobId(std::string_view cluster, std::string_view jobId, std::string* pScratch,
                        std::string* pText);

// The reverse of encodeJobId; the text is split at its first ":", so a job id may hold ":".
// Logs at ERROR and answers false for text that is not Base64 or decodes without a ":". The
// outputs are written only on success.
bool decodeJobId(const std::string& encoded, std::string* pCluster, std::string* pJobId);

// Whole seconds of `hours`, rounded half away from zero. Not-a-number and values not above 0
// give 0 s; more than 4294967295 s gives 4294967295 s.
boost::posix_time::time_duration hoursToDuration(float hours);

// Bounds a check interval to [30 s, 1 h]: +infinity gives 1 h, -infinity 30 s; not-a-time is
// returned unchanged.
boost::posix_time::time_duration clampCheckInterval(
    const boost::posix_time::time_duration& interval);

// For a decimal text holding ".": drops trailing "0"s, then trailing "."s (2.500000 -> 2.5,
// 4.000000 -> 4). A text without "." is returned as it is (100 stays 100).
std::string trimTrailingZeros(const std::string& number);

// The entries of /proc/self/fd, not counting the one that reads it; -1 when it cannot be read.
int countOpenFileDescriptors();

// Whether `count` has reached `ratio` of `limit`. A limit of 0 or unlimited never is.
bool isApproachingLimit(long count, core::system::RLimitType limit, double ratio);

// What the descriptor monitor reports after one check.
enum LimitWarningState : int {
  LimitWarningNone = 0,
  LimitWarningWarn = 1,
  LimitWarningRecovered = 2
};

// warn when the count starts approaching the limit, recovered when it stops; none otherwise.
LimitWarningState nextLimitWarningState(bool warned, bool approaching);

// label(soft=S, hard=H) with "unlimited" for an infinite limit, or label(unavailable).
std::string formatResourceLimit(const std::string& label, bool available,
                                core::system::RLimitType soft, core::system::RLimitType hard);

// Result of checkFileAccess.
enum FileAccess : int {
  FileAccessMissing = 0,
  FileAccessNotReadable = 1,
  FileAccessError = 2,
  FileAccessReadable = 3
};

// Whether this process may read an optional file. An empty path, a missing one and one below a
// regular file count as missing; any other failure of the check is stored in *pError (when
// given) and gives FileAccessError. *pError is set to success first.
FileAccess checkFileAccess(const core::FilePath& path, core::Error* pError);

// ("USER", user), ("LOGNAME", user) and, when `home` is not empty and exists, ("HOME", home).
core::system::Options userEnvironment(const std::string& username, const core::FilePath& home);

}  // namespace job_launcher::util

#endif  // LAUNCHER_PROTOCOL_LAUNCHER_UTILS_HPP
