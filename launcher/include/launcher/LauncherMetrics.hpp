// The launcher's operational metrics, kept in one metrics registry that the metrics endpoint
// serializes. Every name starts with the prefix "kvd_". Series are created on first use with a
// label set and never removed. No lock of the launcher guards them: each series update is
// atomic in the metrics library, and finding or creating a series takes its family's own lock.

#ifndef LAUNCHER_LAUNCHER_METRICS_HPP
#define LAUNCHER_LAUNCHER_METRICS_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace job_launcher::metrics {

class HttpMetrics;

// "kvd_": the prefix of every launcher metric name.
const std::string& metricNamePrefix();

// The launcher process and the plugin manager: memory, the manager's status, plugin restarts
// and the messages exchanged with each plugin.
class PluginManagerMetrics {
 public:
  explicit PluginManagerMetrics(prometheus::Registry& registry);

  void setMemoryBytes(std::uint64_t bytes);
  // 0 Green, 1 Yellow, 2 Red.
  void setPluginManagerStatus(int status);

  // Series {cluster_name, type}; the type is the message type in decimal ("-1", "203").
  void incrementPluginRequests(const std::string& clusterName, int messageType);
  void addPluginRequestBytes(const std::string& clusterName, int messageType, std::uint64_t bytes);
  void incrementPluginResponses(const std::string& clusterName, int messageType);
  void addPluginResponseBytes(const std::string& clusterName, int messageType, std::uint64_t bytes);

  void incrementPluginRestarts(const std::string& clusterName);
  void incrementDeferredPluginRestarts(const std::string& clusterName);
  // Make the cluster's series exist (at 0 when new) so that it is exported before the first
  // restart; an existing series keeps its value.
  void initPluginRestarts(const std::string& clusterName);
  void initDeferredPluginRestarts(const std::string& clusterName);

 private:
  prometheus::Gauge& cpuPercent_;  // registered and exported; nothing measures it
  prometheus::Gauge& memoryBytes_;
  prometheus::Family<prometheus::Counter>& pluginRestarts_;
  prometheus::Family<prometheus::Counter>& deferredPluginRestarts_;
  prometheus::Gauge& pluginManagerStatus_;
  prometheus::Family<prometheus::Counter>& pluginRequests_;
  prometheus::Family<prometheus::Counter>& pluginResponses_;
  prometheus::Family<prometheus::Counter>& pluginRequestBytes_;
  prometheus::Family<prometheus::Counter>& pluginResponseBytes_;
};

// What each plugin reports about itself in its metrics messages.
class PluginMetrics {
 public:
  explicit PluginMetrics(prometheus::Registry& registry);

  void setUptimeSeconds(const std::string& clusterName, std::uint64_t seconds);
  void setMemoryBytes(const std::string& clusterName, std::uint64_t bytes);

 private:
  prometheus::Family<prometheus::Gauge>& uptimeSeconds_;
  prometheus::Family<prometheus::Gauge>& memoryBytes_;
};

// The latency of each plugin's interactions with its cluster.
class ClusterMetrics {
 public:
  // Per-bucket counts (the last one for the +Inf bucket) and the sum of the observed values.
  using LatencySample = std::pair<std::vector<double>, double>;

  // The bucket upper bounds in seconds; a sample carries one count more (+Inf).
  static const std::vector<double>& latencyBucketBounds();

  explicit ClusterMetrics(prometheus::Registry& registry);

  // Adds the sample to the cluster's histogram as one batch. A sample whose number of counts
  // is not the number of buckets changes nothing and gives error 22 (invalid argument).
  core::Error appendClusterInteractionLatencySample(const std::string& clusterName,
                                                    const LatencySample& sample);

 private:
  prometheus::Family<prometheus::Histogram>& latency_;
};

// The one metrics object of the launcher, created at start-up and shared by the API server,
// the plugin manager and every plugin object.
class LauncherMetrics {
 public:
  // Registers every family, in a fixed order, and sets "build_info" to 1 with this build's
  // version text as its "version" label.
  LauncherMetrics();
  ~LauncherMetrics();

  LauncherMetrics(const LauncherMetrics&) = delete;
  LauncherMetrics& operator=(const LauncherMetrics&) = delete;

  // What the metrics endpoint collects.
  prometheus::Registry& registry() { return *registry_; }
  PluginManagerMetrics& pluginManagerMetrics() { return pluginManagerMetrics_; }
  // Installed as the HTTP server's statistics provider.
  const std::shared_ptr<HttpMetrics>& httpMetrics() const { return httpMetrics_; }
  PluginMetrics& pluginMetrics() { return pluginMetrics_; }
  ClusterMetrics& clusterMetrics() { return clusterMetrics_; }

  // The metrics in the text exposition format 0.0.4.
  std::string serialize() const;

 private:
  // Declared first: the groups hold references into it. Shared with the HTTP group, which
  // the HTTP server may hold longer.
  std::shared_ptr<prometheus::Registry> registry_;
  PluginManagerMetrics pluginManagerMetrics_;
  std::shared_ptr<HttpMetrics> httpMetrics_;
  PluginMetrics pluginMetrics_;
  ClusterMetrics clusterMetrics_;
};

}  // namespace job_launcher::metrics

#endif  // LAUNCHER_LAUNCHER_METRICS_HPP
