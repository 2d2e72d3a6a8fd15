// Sends the plugin's metrics to the launcher unasked, once per interval, as a metrics response
// built by the Api. The timer runs on the communicator's I/O context.

#ifndef PLUGIN_SDK_PLUGIN_METRICS_COLLECTOR_HPP
#define PLUGIN_SDK_PLUGIN_METRICS_COLLECTOR_HPP

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <shared_core/Error.hpp>

#include <plugin_sdk/FrameworkCommunicator.hpp>

namespace job_launcher::impls {

class ApiBase;

class PluginMetricsCollector : public std::enable_shared_from_this<PluginMetricsCollector> {
 public:
  // An interval of zero disables collection.
  PluginMetricsCollector(std::shared_ptr<IFrameworkCommunicator> communicator,
                         std::shared_ptr<ApiBase> api, std::chrono::microseconds interval);
  ~PluginMetricsCollector();

  PluginMetricsCollector(const PluginMetricsCollector&) = delete;
  PluginMetricsCollector& operator=(const PluginMetricsCollector&) = delete;

  // Must be owned by a shared pointer.
  core::Error start();
  // At most one more metrics message follows.
  void stop();

 private:
  struct Timer;

  void onCollectMetricsTimer(const boost::system::error_code& error);
  void scheduleNextCollection();

  std::shared_ptr<IFrameworkCommunicator> communicator_;
  std::shared_ptr<ApiBase> api_;
  std::chrono::microseconds interval_;
  std::atomic<bool> running_{false};
  // Guards the timer: stop runs on the plugin's main thread while a handler on a service
  // thread may be re-arming it.
  std::mutex timerMutex_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_PLUGIN_METRICS_COLLECTOR_HPP
