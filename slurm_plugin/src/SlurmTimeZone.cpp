#include <slurm_plugin/SlurmTimeZone.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/local_time/posix_time_zone.hpp>
#include <boost/regex.hpp>

#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include <core/Timer.hpp>

#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmCommand.hpp>
#include <slurm_plugin/SlurmError.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

constexpr std::int64_t kMicrosecondsPerMinute = 60LL * 1000 * 1000;
constexpr std::int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;

int digits(const std::string& text, std::size_t at, std::size_t count) {
  return std::atoi(text.substr(at, count).c_str());
}

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction after one more character (Slurm
// prints none, but the form allows it). Not-a-date-time for anything else.
ptime readSlurmTime(const std::string& text) {
  // The dot is not escaped on purpose: any one character may separate the fraction.
  static const boost::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:.\d+)?)");
  if (!boost::regex_match(text, form))
    return ptime(boost::posix_time::not_a_date_time);

  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (hour > 23 || minute > 59 || second > 59)
    return ptime(boost::posix_time::not_a_date_time);
  std::int64_t microseconds = 0;
  if (text.size() > 20) {
    // Whole microseconds: the first six digits of the fraction, padded with zeros.
    const std::string fraction = (text.substr(20) + "000000").substr(0, 6);
    microseconds = std::atoll(fraction.c_str());
  }
  try {
    const boost::gregorian::date date(static_cast<unsigned short>(digits(text, 0, 4)),
                                      static_cast<unsigned short>(digits(text, 5, 2)),
                                      static_cast<unsigned short>(digits(text, 8, 2)));
    return ptime(date, hours(hour) + minutes(minute) + boost::posix_time::seconds(second) +
                           boost::posix_time::microseconds(microseconds));
  } catch (const std::exception&) {
    // A month of 13 or a 30th of February.
    return ptime(boost::posix_time::not_a_date_time);
  }
}

// The offset of a cluster clock `diff` ahead of ours, to the nearest half hour.
time_duration roundedOffset(const time_duration& diff) {
  const std::int64_t micros = diff.total_microseconds();
  std::int64_t wholeHours = micros / kMicrosecondsPerHour;
  const std::int64_t totalMinutes = micros / kMicrosecondsPerMinute;
  std::int64_t wholeMinutes = totalMinutes - 60 * wholeHours;
  // Halves go away from zero, so 45 minutes become an hour and -45 minus one.
  wholeMinutes =
      static_cast<std::int64_t>(std::round(static_cast<float>(wholeMinutes / 30.0))) * 30;
  if (wholeMinutes == 60) {
    wholeMinutes = 0;
    ++wholeHours;
  }
  if (wholeHours < 0 || wholeMinutes < 0)
    return -(hours(std::llabs(wholeHours)) + minutes(std::llabs(wholeMinutes)));
  return hours(wholeHours) + minutes(wholeMinutes);
}

}  // namespace

SlurmTimeZone::SlurmTimeZone(boost::asio::io_context& ioContext)
    : offset_(0, 0, 0), timer_(std::make_shared<core::Timer>(ioContext)), period_(hours(1)) {
  timer_->expiresFromNow(period_);
}

SlurmTimeZone::~SlurmTimeZone() = default;

core::Error SlurmTimeZone::initialize() {
  core::Error error = updateTimeZone();
  if (error)
    return error;

  const std::weak_ptr<SlurmTimeZone> weakThis = weak_from_this();
  timerHandler_ = [weakThis](const boost::system::error_code& code) {
    if (code) {
      core::log::logError(core::Error(code, ERROR_LOCATION), ERROR_LOCATION);
      if (code.value() == ECANCELED)
        return;
    }
    const std::shared_ptr<SlurmTimeZone> self = weakThis.lock();
    if (!self)
      return;
    if (core::Error refreshError = self->updateTimeZone())
      core::log::logError(refreshError, ERROR_LOCATION);
    self->armRefresh();
  };

  std::lock_guard<std::mutex> lock(mutex_);
  timer_->asyncWait(timerHandler_);
  return core::Success();
}

void SlurmTimeZone::armRefresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  timer_->expiresFromNow(period_);
  timer_->asyncWait(timerHandler_);
}

void SlurmTimeZone::setRefreshPeriodForTest(const time_duration& period) {
  std::lock_guard<std::mutex> lock(mutex_);
  period_ = period;
  timer_->expiresFromNow(period_);
}

ptime SlurmTimeZone::toUtc(const std::string& time) const {
  const ptime local = readSlurmTime(time);
  std::lock_guard<std::mutex> lock(mutex_);
  return local - offset_;
}

core::Error SlurmTimeZone::updateTimeZone() {
  boost::local_time::time_zone_ptr zone;
  if (!getTzFromDate(&zone)) {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ = zone->base_utc_offset();
    return core::Success();
  }

  // The first method's failure is not reported: the second one decides.
  time_duration offset(0, 0, 0);
  core::Error error = getTzFromDiff(&offset);
  if (error)
    return error;
  std::lock_guard<std::mutex> lock(mutex_);
  offset_ = offset;
  return core::Success();
}

core::Error SlurmTimeZone::getTzFromDate(boost::local_time::time_zone_ptr* zone) {
  core::system::ProcessResult result;
  core::Error error = CommandUtils().runProcess("date", "*", {"+%:z"}, &result,
                                                Options::getInstance().verboseDebugLogs());
  if (error)
    return error;
  if (result.exitCode != 0) {
    std::string description = "`date` command failed";
    if (!result.stderrText.empty())
      description += ": " + result.stderrText;
    return core::systemError(result.exitCode, description, ERROR_LOCATION);
  }
  if (!result.stderrText.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"stdErr", result.stderrText}};
      return std::string("Received standard error output while retrieving timezone");
    });
  }

  return readDateOutput(result.stdoutText, zone);
}

core::Error SlurmTimeZone::readDateOutput(const std::string& output,
                                          boost::local_time::time_zone_ptr* zone) {
  const std::string text = trimBlanks(output);
  try {
    // The zone reader takes any leading letters as a zone name and a missing offset as 0,
    // so a text that is no offset at all would silently read as UTC.
    const std::size_t offsetStart =
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (offsetStart == std::string::npos ||
        std::string("+-0123456789").find(text[offsetStart]) == std::string::npos)
      throw std::invalid_argument("no UTC offset in the text");
    *zone = boost::local_time::time_zone_ptr(new boost::local_time::posix_time_zone(text));
  } catch (const std::exception& e) {
    core::log::logErrorMessage(
        "Failed to convert `date +%z` output to timezone: " + text + ". Error: " + e.what(),
        ERROR_LOCATION);
    return slurmError(SlurmErrorCode::ParseError, ERROR_LOCATION);
  }
  return core::Success();
}

core::Error SlurmTimeZone::getTzFromDiff(time_duration* offset) {
  core::system::ProcessResult result;
  core::Error error =
      CommandUtils().runProcess(slurmToolPath("scontrol"), "*", {"--oneliner", "show", "config"},
                                &result, Options::getInstance().verboseDebugLogs());
  // As close to scontrol's own reading of its clock as this side can get.
  const ptime reference = core::date_time::currentTimeWithMicroseconds();
  if (error)
    return error;
  if (result.exitCode != 0)
    return core::systemError(result.exitCode, "Could not retrieve Slurm cluster timezone.",
                             ERROR_LOCATION);
  if (!result.stderrText.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"stdErr", result.stderrText}};
      return std::string("Received standard error output while retrieving time");
    });
  }
  return readConfigOutput(result.stdoutText, reference, offset);
}

core::Error SlurmTimeZone::readConfigOutput(const std::string& output, const ptime& reference,
                                            time_duration* offset) {
  if (output.empty()) {
    core::log::logErrorMessage("Failed to retrieve `scontrol show config` response.",
                               ERROR_LOCATION);
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  }

  const std::string firstLine = output.substr(0, output.find_first_of("\r\n"));
  std::string blanks = firstLine;
  std::replace(blanks.begin(), blanks.end(), '\t', ' ');
  const std::vector<std::string> words = splitNonEmpty(blanks, ' ');
  const std::string lastWord = words.empty() ? std::string() : words.back();
  const ptime clusterTime = readSlurmTime(lastWord);
  if (clusterTime.is_special())
    return slurmError(
        SlurmErrorCode::ParseError,
        "Failed to read the cluster time from `scontrol show config`: \"" + lastWord + "\"",
        ERROR_LOCATION);

  *offset = roundedOffset(clusterTime - reference);
  return core::Success();
}

}  // namespace job_launcher::impls::slurm
