#include <local_plugin/LocalResourceUtilizationStream.hpp>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::local {

LocalResourceUtilizationStream::LocalResourceUtilizationStream(int pid, std::uint64_t requestId,
                                                               boost::asio::io_context& ioContext,
                                                               const DataCallback& onData)
    : LocalResourceUtilizationStream(std::make_unique<ResourceUtilization>(pid), requestId,
                                     ioContext, onData) {}

LocalResourceUtilizationStream::LocalResourceUtilizationStream(
    std::unique_ptr<ResourceUtilization> resourceUtilization, std::uint64_t requestId,
    boost::asio::io_context& ioContext, const DataCallback& onData)
    : ResourceUtilizationStream(requestId, ioContext, onData),
      resourceUtilization_(std::move(resourceUtilization)),
      timer_(ioContext) {}

LocalResourceUtilizationStream::~LocalResourceUtilizationStream() {
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

core::Error LocalResourceUtilizationStream::init() {
  if (core::Error error = resourceUtilization_->sample())
    return error;
  startTimer();
  return core::Success();
}

void LocalResourceUtilizationStream::stop() {
  std::lock_guard<std::mutex> guard(timerMutex_);
  stopped_ = true;
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void LocalResourceUtilizationStream::startTimer() {
  std::lock_guard<std::mutex> guard(timerMutex_);
  if (stopped_)
    return;
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  timer_.expires_at(boost::posix_time::microsec_clock::universal_time() +
                    boost::posix_time::microseconds(kSamplingPeriodMicroseconds));
  const std::weak_ptr<LocalResourceUtilizationStream> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    if (std::shared_ptr<LocalResourceUtilizationStream> self = weak.lock())
      self->onTimer(error);
  });
}

void LocalResourceUtilizationStream::onTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || stopped_)
    return;

  double cpuPercent = 0;
  double cpuTime = 0;
  double virtualMemory = 0;
  double residentMemory = 0;
  core::Error failure = resourceUtilization_->getCpuPercent(&cpuPercent);
  if (failure && failure.getCode() == ETIMEDOUT) {
    // The tree's total fell (a descendant exited with its CPU time) and the clock did not move
    // on within the attempts; the attempts kept the new baseline, so the next tick measures
    // from there. The job is still running: skip this tick rather than end the stream.
    startTimer();
    return;
  }
  if (!failure)
    failure = resourceUtilization_->getCpuTime(&cpuTime);
  if (!failure)
    failure = resourceUtilization_->getVirtualMemory(&virtualMemory);
  if (!failure)
    failure = resourceUtilization_->getResidentMemory(&residentMemory);
  if (stopped_)
    return;
  if (failure) {
    reportData(core::json::Object(), true);
    return;
  }

  core::json::Object sample;
  sample.insert("cpuPercent", cpuPercent);
  sample.insert("cpuTime", cpuTime);
  sample.insert("virtualMemory", virtualMemory);
  sample.insert("residentMemory", residentMemory);
  reportData(sample, false);
  startTimer();
}

}  // namespace job_launcher::impls::local
