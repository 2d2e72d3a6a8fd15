/*
 * Registers the launcher's Prometheus metrics in one shared registry and renders that registry as
 * text. LauncherMetrics creates the registry first, since the metric groups register their
 * families in it while they are being constructed and then hold on to what it returned. An update
 * goes through a group's setter, which finds or creates the series for its labels and changes it
 * in place. serialize() later collects whatever the registry holds at that moment. Plugin.cpp
 * feeds the request and response counters from its write and delivery paths.
 */
#include <launcher/LauncherMetrics.hpp>

#include <cerrno>
#include <stdexcept>

#include <prometheus/text_serializer.h>

#include <core/BuildVersion.hpp>

#include <launcher_protocol/PluginRequest.hpp>

#include <launcher/HttpMetrics.hpp>

#include "MetricFamilies.hpp"

namespace job_launcher::metrics {

namespace {

using detail::counterFamily;
using detail::gaugeFamily;
using detail::histogramFamily;
using detail::unlabelledGauge;

// The numeric message type becomes decimal text, so type 3 on cluster "a" is the series
// {cluster_name="a",type="3"}. Each distinct pair of cluster and type is a series of its own in
// the families that use these labels.
prometheus::Labels messageLabels(const std::string& clusterName, int messageType) {
  return {{"cluster_name", clusterName}, {"type", std::to_string(messageType)}};
}

prometheus::Labels clusterLabels(const std::string& clusterName) {
  return {{"cluster_name", clusterName}};
}

}  // namespace

// A function-local static is built on first use, so the prefix is ready even for a caller that
// runs during static initialisation. The family helpers put it in front of the base name:
// "launcher_cpu_percent" is exported as "kvd_launcher_cpu_percent".
const std::string& metricNamePrefix() {
  static const std::string prefix = "kvd_";
  return prefix;
}

// ---- PluginManagerMetrics --------------------------------------------------------------------

PluginManagerMetrics::PluginManagerMetrics(prometheus::Registry& registry)
    : cpuPercent_(unlabelledGauge(registry, "launcher_cpu_percent", "CPU used by the launcher.")),
      memoryBytes_(
          unlabelledGauge(registry, "launcher_memory_bytes", "Memory used by the launcher.")),
      pluginRestarts_(counterFamily(registry, "launcher_plugin_restarts_total",
                                    "Total number of plugin restarts.")),
      deferredPluginRestarts_(
          counterFamily(registry, "launcher_plugin_restarts_deferred_total",
                        "Total number of plugin restarts deferred by the concurrency cap.")),
      pluginManagerStatus_(
          unlabelledGauge(registry, "launcher_plugin_manager_status",
                          "Status of the plugin manager: Green(0), Yellow(1), Red(2).")),
      pluginRequests_(counterFamily(registry, "launcher_plugin_requests_total",
                                    "Total number of plugin requests")),
      pluginResponses_(counterFamily(registry, "launcher_plugin_responses_total",
                                     "Total number of plugin responses")),
      pluginRequestBytes_(counterFamily(registry, "launcher_plugin_request_size_bytes",
                                        "Total bytes sent in plugin requests")),
      pluginResponseBytes_(counterFamily(registry, "launcher_plugin_response_size_bytes",
                                         "Total bytes received in plugin responses")) {}

void PluginManagerMetrics::setMemoryBytes(std::uint64_t bytes) {
  memoryBytes_.Set(static_cast<double>(bytes));
}

// The number is exported as given; the family's help text tells readers how to map 0, 1 and 2 to
// colours.
void PluginManagerMetrics::setPluginManagerStatus(int status) {
  pluginManagerStatus_.Set(status);
}

// Plugin::writeRequest calls this before it queues the write, so the count covers requests handed
// over for sending, not ones the plugin is known to have read.
void PluginManagerMetrics::incrementPluginRequests(const std::string& clusterName,
                                                   int messageType) {
  pluginRequests_.Add(messageLabels(clusterName, messageType)).Increment();
}

// For requests the size is that of the whole frame as written to the plugin's input. Counters hold
// doubles, which stay exact for whole numbers up to 2^53.
void PluginManagerMetrics::addPluginRequestBytes(const std::string& clusterName, int messageType,
                                                 std::uint64_t bytes) {
  pluginRequestBytes_.Add(messageLabels(clusterName, messageType))
      .Increment(static_cast<double>(bytes));
}

// Plugin::deliverResponse calls this once a message has been parsed and found valid, heartbeat
// answers included; malformed messages and frames passed over for their size are not counted.
void PluginManagerMetrics::incrementPluginResponses(const std::string& clusterName,
                                                    int messageType) {
  pluginResponses_.Add(messageLabels(clusterName, messageType)).Increment();
}

// Here the size is that of the message text alone, without its framing, so request and response
// bytes are not measured in quite the same way.
void PluginManagerMetrics::addPluginResponseBytes(const std::string& clusterName, int messageType,
                                                  std::uint64_t bytes) {
  pluginResponseBytes_.Add(messageLabels(clusterName, messageType))
      .Increment(static_cast<double>(bytes));
}

void PluginManagerMetrics::incrementPluginRestarts(const std::string& clusterName) {
  pluginRestarts_.Add(clusterLabels(clusterName)).Increment();
}

void PluginManagerMetrics::incrementDeferredPluginRestarts(const std::string& clusterName) {
  deferredPluginRestarts_.Add(clusterLabels(clusterName)).Increment();
}

// Add without Increment creates the series at 0. The first restart then shows as a rise from 0 to
// 1, rather than as a series that appears already at 1, which a rate query would miss. Repeating
// the call is harmless: Add returns the existing series with its count untouched.
void PluginManagerMetrics::initPluginRestarts(const std::string& clusterName) {
  pluginRestarts_.Add(clusterLabels(clusterName));
}

void PluginManagerMetrics::initDeferredPluginRestarts(const std::string& clusterName) {
  deferredPluginRestarts_.Add(clusterLabels(clusterName));
}

// ---- PluginMetrics ---------------------------------------------------------------------------

PluginMetrics::PluginMetrics(prometheus::Registry& registry)
    : uptimeSeconds_(
          gaugeFamily(registry, "plugin_uptime_seconds", "Uptime of a plugin in seconds.")),
      memoryBytes_(gaugeFamily(registry, "plugin_memory_bytes", "Memory used by the plugin.")) {}

// Overwrites the previous value; the cluster's series keeps its last uptime until the next call.
void PluginMetrics::setUptimeSeconds(const std::string& clusterName, std::uint64_t seconds) {
  uptimeSeconds_.Add(clusterLabels(clusterName)).Set(static_cast<double>(seconds));
}

void PluginMetrics::setMemoryBytes(const std::string& clusterName, std::uint64_t bytes) {
  memoryBytes_.Add(clusterLabels(clusterName)).Set(static_cast<double>(bytes));
}

// ---- ClusterMetrics --------------------------------------------------------------------------

const std::vector<double>& ClusterMetrics::latencyBucketBounds() {
  // Upper bounds in seconds, in ascending order as the histogram requires. Ten bounds make eleven
  // buckets, since the histogram adds one for everything above 30; a latency of 0.03 belongs in
  // the third, up to 0.05.
  static const std::vector<double> bounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 10, 30};
  return bounds;
}

ClusterMetrics::ClusterMetrics(prometheus::Registry& registry)
    : latency_(histogramFamily(registry, "cluster_interaction_latency_seconds",
                               "Latency of interactions with a cluster, in seconds.")) {}

// A sample is a batch: `first` holds the count to add to each bucket, not cumulative, and `second`
// the sum of the observed latencies. With the bounds above, `first` needs eleven entries.
core::Error ClusterMetrics::appendClusterInteractionLatencySample(const std::string& clusterName,
                                                                  const LatencySample& sample) {
  // The bounds matter only when this creates the cluster's series; an existing one keeps its own.
  // As this comes before the size check, a rejected first sample still leaves an empty histogram
  // for the cluster.
  prometheus::Histogram& histogram =
      latency_.Add(clusterLabels(clusterName), latencyBucketBounds());
  try {
    // Checks the number of counts before it adds anything.
    histogram.ObserveMultiple(sample.first, sample.second);
  } catch (const std::length_error& e) {
    // A wrong bucket count is reported to the caller as an error instead of an exception, with the
    // histogram unchanged.
    return core::systemError(
        EINVAL,
        "Cluster interaction latency sample count for cluster '" + clusterName +
            "' does not match the number of buckets in the histogram: " + e.what(),
        ERROR_LOCATION);
  }
  return core::Success();
}

// ---- LauncherMetrics -------------------------------------------------------------------------

LauncherMetrics::LauncherMetrics()
    : registry_(
          std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Merge)),
      pluginManagerMetrics_(*registry_),
      httpMetrics_(std::make_shared<HttpMetrics>(registry_)),
      pluginMetrics_(*registry_),
      clusterMetrics_(*registry_) {
  // The version exported is that of the plugin API, taken from the bootstrap request's constants
  // and turned into text by versionText.
  const core::Version pluginApiVersion{plugins::BootstrapRequest::kMajorVersion,
                                       plugins::BootstrapRequest::kMinorVersion,
                                       plugins::BootstrapRequest::kPatchVersion};
  // The information is in the label; the value is a constant 1, so queries can join on it.
  gaugeFamily(*registry_, "build_info", "Build version information for Launcher.")
      .Add({{"version", core::build::versionText(pluginApiVersion)}})
      .Set(1);
}

LauncherMetrics::~LauncherMetrics() = default;

// Values are read at the time of the call; a labelled family that has no series yet contributes no
// samples.
std::string LauncherMetrics::serialize() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace job_launcher::metrics
