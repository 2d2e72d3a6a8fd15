#include <plugin_sdk/PluginMetricsCollector.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <shared_core/Logger.hpp>

#include <plugin_sdk/ApiBase.hpp>

namespace job_launcher::impls {

struct PluginMetricsCollector::Timer {
  explicit Timer(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;
};

namespace {
constexpr int kInvalidArgument = 22;
}

PluginMetricsCollector::PluginMetricsCollector(std::shared_ptr<IFrameworkCommunicator> communicator,
                                               std::shared_ptr<ApiBase> api,
                                               std::chrono::microseconds interval)
    : communicator_(std::move(communicator)), api_(std::move(api)), interval_(interval) {}

PluginMetricsCollector::~PluginMetricsCollector() = default;

core::Error PluginMetricsCollector::start() {
  if (running_)
    return core::Success();
  if (interval_.count() == 0)
    return core::Success();
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (!timer_) {
      if (!communicator_)
        return core::systemError(kInvalidArgument,
                                 "Cannot start metrics collection: communicator is null.",
                                 ERROR_LOCATION);
      if (communicator_->ioContext().stopped())
        return core::systemError(kInvalidArgument,
                                 "Cannot start metrics collection: io_context is stopped.",
                                 ERROR_LOCATION);
      timer_ = std::make_shared<Timer>(communicator_->ioContext());
    }
    running_ = true;
  }
  scheduleNextCollection();
  return core::Success();
}

void PluginMetricsCollector::stop() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (!running_)
    return;
  running_ = false;
  timer_->timer.cancel();
}

void PluginMetricsCollector::scheduleNextCollection() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (!running_)
    return;
  timer_->timer.expires_after(interval_);
  std::weak_ptr<PluginMetricsCollector> weak = weak_from_this();
  timer_->timer.async_wait([weak](const boost::system::error_code& error) {
    if (std::shared_ptr<PluginMetricsCollector> self = weak.lock())
      self->onCollectMetricsTimer(error);
  });
}

void PluginMetricsCollector::onCollectMetricsTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  core::Result<plugins::MetricsResponse> metrics = api_->getMetrics();
  if (metrics) {
    metrics->writeMetricsJson();
    communicator_->sendResponse(*metrics);
  } else {
    core::log::logErrorMessage("Failed to collect metrics: " + metrics.error().asString(),
                               ERROR_LOCATION);
  }
  scheduleNextCollection();
}

}  // namespace job_launcher::impls
