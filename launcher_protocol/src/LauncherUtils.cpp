#include <launcher_protocol/LauncherUtils.hpp>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Crypto.hpp>

namespace job_launcher::util {

namespace pt = boost::posix_time;

bool appendEncodedJobId(std::string_view cluster, std::string_view jobId, std::string* pScratch,
                        std::string* pText) {
  std::string& plain = *pScratch;
  plain.assign(cluster);
  plain += ':';
  plain.append(jobId);
  std::string encoded;
  core::Error error =
      plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())
          ? core::system::crypto::base64Encode(
                std::vector<unsigned char>(plain.begin(), plain.end()), encoded)
          : core::system::crypto::base64Encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                               static_cast<int>(plain.size()), encoded);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  // "/" would split the id into two path segments of the REST API.
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  pText->append(encoded);
  return true;
}

bool encodeJobId(const std::string& cluster, const std::string& jobId, std::string* pEncoded) {
  std::string scratch;
  std::string encoded;
  if (!appendEncodedJobId(cluster, jobId, &scratch, &encoded))
    return false;
  if (pEncoded != nullptr)
    *pEncoded = std::move(encoded);
  return true;
}

bool decodeJobId(const std::string& encoded, std::string* pCluster, std::string* pJobId) {
  std::string base64 = encoded;
  std::replace(base64.begin(), base64.end(), '-', '/');
  std::string decoded;
  core::Error error = core::system::crypto::base64Decode(base64, decoded);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    core::log::logErrorMessage("Decoded Job ID is invalid: " + decoded, ERROR_LOCATION);
    return false;
  }
  if (pCluster != nullptr)
    *pCluster = decoded.substr(0, colon);
  if (pJobId != nullptr)
    *pJobId = decoded.substr(colon + 1);
  return true;
}

pt::time_duration hoursToDuration(float hours) {
  // Worked in double and bounded here: "job-expiry-hours" accepts any float text, "nan" and
  // "inf" included, and a float-to-integer conversion out of range is undefined.
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  const double seconds = std::round(static_cast<double>(hours) * 3600.0);
  if (std::isnan(seconds) || seconds <= 0.0)
    return pt::seconds(0);
  if (seconds >= kMaxSeconds)
    return pt::seconds(static_cast<long>(std::numeric_limits<std::uint32_t>::max()));
  return pt::seconds(static_cast<long>(seconds));
}

pt::time_duration clampCheckInterval(const pt::time_duration& interval) {
  static const pt::time_duration kMinimum = pt::seconds(30);
  static const pt::time_duration kMaximum = pt::hours(1);
  if (interval.is_not_a_date_time())
    return interval;
  if (interval.is_pos_infinity())
    return kMaximum;
  if (interval.is_neg_infinity())
    return kMinimum;
  if (interval > kMaximum)
    return kMaximum;
  if (interval < kMinimum)
    return kMinimum;
  return interval;
}

std::string trimTrailingZeros(const std::string& number) {
  if (number.find('.') == std::string::npos)
    return number;
  std::string result = number;
  const std::size_t lastNonZero = result.find_last_not_of('0');
  result.erase(lastNonZero == std::string::npos ? 0 : lastNonZero + 1);
  const std::size_t lastNonPoint = result.find_last_not_of('.');
  result.erase(lastNonPoint == std::string::npos ? 0 : lastNonPoint + 1);
  return result;
}

int countOpenFileDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr)
    return -1;
  const int ownDescriptor = ::dirfd(directory);
  int count = 0;
  errno = 0;
  while (struct dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.')
      continue;
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && number == ownDescriptor)
      continue;
    ++count;
  }
  const int readError = errno;
  ::closedir(directory);
  return readError != 0 ? -1 : count;
}

bool isApproachingLimit(long count, core::system::RLimitType limit, double ratio) {
  if (count < 0 || limit == 0 || core::system::isResourceLimitInfinite(limit))
    return false;
  return static_cast<double>(count) >= ratio * static_cast<double>(limit);
}

LimitWarningState nextLimitWarningState(bool warned, bool approaching) {
  if (!warned && approaching)
    return LimitWarningWarn;
  if (warned && !approaching)
    return LimitWarningRecovered;
  return LimitWarningNone;
}

namespace {

std::string limitText(core::system::RLimitType value) {
  if (core::system::isResourceLimitInfinite(value))
    return "unlimited";
  return core::safe_convert::numberToString(static_cast<std::uint64_t>(value));
}

}  // namespace

std::string formatResourceLimit(const std::string& label, bool available,
                                core::system::RLimitType soft, core::system::RLimitType hard) {
  if (!available)
    return label + "(unavailable)";
  return label + "(soft=" + limitText(soft) + ", hard=" + limitText(hard) + ")";
}

FileAccess checkFileAccess(const core::FilePath& path, core::Error* pError) {
  if (pError != nullptr)
    *pError = core::Success();
  if (path.isEmpty())
    return FileAccessMissing;
  bool readable = false;
  core::Error error = path.isReadable(readable);
  if (!error)
    return readable ? FileAccessReadable : FileAccessNotReadable;
  if (error.getCode() == ENOENT || error.getCode() == ENOTDIR)
    return FileAccessMissing;
  if (pError != nullptr)
    *pError = error;
  return FileAccessError;
}

core::system::Options userEnvironment(const std::string& username, const core::FilePath& home) {
  core::system::Options environment = {{"USER", username}, {"LOGNAME", username}};
  if (!home.isEmpty() && home.exists())
    environment.emplace_back("HOME", home.getPath());
  return environment;
}

}  // namespace job_launcher::util
