#include <slurm_plugin/SlurmResourceUtilizationStream.hpp>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/Timer.hpp>

#include <slurm_plugin/SlurmApi.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

// The factor that turns a figure in `unit` into megabytes.
double memoryUnitFactor(const std::string& unit) {
  static const std::map<std::string, double> factors = {
      {"", std::ldexp(1.0, -20)}, {"K", std::ldexp(1.0, -10)}, {"M", 1.0},
      {"G", std::ldexp(1.0, 10)}, {"T", std::ldexp(1.0, 20)},  {"P", std::ldexp(1.0, 30)},
      {"E", std::ldexp(1.0, 40)}};
  const auto found = factors.find(unit);
  if (found != factors.end())
    return found->second;
  core::log::logWarningMessage("Unknown memory unit: " + unit + ". Defaulting to Bytes.",
                               ERROR_LOCATION);
  return std::ldexp(1.0, -20);
}

}  // namespace

double parseSlurmCpuTime(const std::string& text) {
  // Slurm writes days before a dash: "1-02:03:04".
  double days = 0;
  std::string clock = text;
  static const boost::regex withDays(R"(^(\d+)-(.*)$)");
  boost::smatch match;
  if (boost::regex_match(text, match, withDays)) {
    days = core::safe_convert::parseDoubleOr(match[1].str(), 0);
    clock = match[2].str();
  }
  const std::vector<std::string> pieces = splitRuns(clock, ":.");
  if (pieces.size() < 3)
    return 0;
  const bool hasFraction = clock.find('.') != std::string::npos;
  const std::size_t units = hasFraction ? pieces.size() - 1 : pieces.size();
  double seconds = days * 86400;
  for (std::size_t i = 0; i < units; ++i)
    seconds += core::safe_convert::parseDoubleOr(pieces[i], 0) *
               std::pow(60.0, static_cast<double>(units - 1 - i));
  if (hasFraction)
    seconds += core::safe_convert::parseDoubleOr(pieces.back(), 0) / 1000;
  return seconds;
}

std::optional<double> parseSlurmMemory(const std::string& text) {
  static const boost::regex figure(R"(^([0-9]+)([EPGTMK]?)\n?$)");
  boost::smatch match;
  if (!boost::regex_match(text, match, figure))
    return std::nullopt;
  return core::safe_convert::parseDoubleOr(match[1].str(), 0) * memoryUnitFactor(match[2].str());
}

core::json::Object resourceSample(const SlurmMetric& metric) {
  core::json::Object sample;
  if (!metric.aveCpu.empty())
    sample.insert("cpuTime", parseSlurmCpuTime(metric.aveCpu));
  if (const std::optional<double> virtualMemory = parseSlurmMemory(metric.aveVmSize))
    sample.insert("virtualMemory", *virtualMemory);
  if (const std::optional<double> residentMemory = parseSlurmMemory(metric.aveRss))
    sample.insert("residentMemory", *residentMemory);
  return sample;
}

SlurmResourceUtilizationStream::SlurmResourceUtilizationStream(std::string jobId,
                                                               std::uint64_t requestId,
                                                               std::string user,
                                                               std::shared_ptr<SlurmApi> slurmApi,
                                                               const DataCallback& onData)
    : ResourceUtilizationStream(requestId, slurmApi->ioContext(), onData),
      jobId_(std::move(jobId)),
      user_(std::move(user)),
      slurmApi_(std::move(slurmApi)),
      timer_(std::make_shared<core::Timer>(slurmApi_->ioContext())) {}

SlurmResourceUtilizationStream::~SlurmResourceUtilizationStream() = default;

core::Error SlurmResourceUtilizationStream::init() {
  getMetrics();
  scheduleTimer();
  return core::Success();
}

void SlurmResourceUtilizationStream::stop() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  stopRequested_ = true;
  if (waitPending_)
    timer_->cancel();
  waitPending_ = false;
}

void SlurmResourceUtilizationStream::scheduleTimer() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (stopRequested_)
    return;
  // Re-arming cancels a wait still pending.
  timer_->expiresFromNow(boost::posix_time::seconds(kPollSeconds));
  const std::weak_ptr<SlurmResourceUtilizationStream> weak = weak_from_this();
  timer_->asyncWait([weak](const boost::system::error_code& ec) {
    if (ec)
      return;
    if (const std::shared_ptr<SlurmResourceUtilizationStream> self = weak.lock())
      self->onTimer();
  });
  waitPending_ = true;
}

void SlurmResourceUtilizationStream::onTimer() {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    waitPending_ = false;
    if (stopRequested_)
      return;
  }
  // The next wait is armed as soon as this poll has started, not when it ends.
  getMetrics();
  scheduleTimer();
}

void SlurmResourceUtilizationStream::getMetrics() {
  const std::shared_ptr<SlurmResourceUtilizationStream> self = shared_from_this();
  const core::Error error = slurmApi_->getMetrics(
      jobId_, user_, [self](const SlurmMetric& metric, const core::Error& pollError) {
        if (pollError)
          self->onError(pollError);
        else
          self->onMetrics(metric);
      });
  if (error)
    onError(error);
}

void SlurmResourceUtilizationStream::onMetrics(const SlurmMetric& metric) {
  reportData(resourceSample(metric), false);
}

void SlurmResourceUtilizationStream::onError(const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  reportData(core::json::Object(), true);
}

}  // namespace job_launcher::impls::slurm
