// The launcher's metrics registry as a scrape shows it: what exists from the start, the plugin
// message counts from a real plugin, the latency samples and the per-cluster series.

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/BuildVersion.hpp>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>
#include <launcher/Plugin.hpp>

#include <testing/MetricsScrape.hpp>
#include <testing/TestPaths.hpp>

#include "PluginTestSupport.hpp"

namespace job_launcher::metrics {
namespace {

using launcher_test::OwnerRecorder;
using launcher_test::PluginRun;
using launcher_test::script;
using launcher_test::ScriptedCluster;
using test_support::MetricsScrape;

// These tests fill a LauncherMetrics registry, serialize it to text and read single series back
// through MetricsScrape, so they check what is exported and not the counters inside. Most tests
// call the metric setters directly; one lets a scripted plugin and a real Plugin object produce
// the counts. In that one the registry is shared with the plugin, and the scrape has to wait until
// the answer has reached the owner. A series that was never touched is absent from the text, which
// is different from a series whose value is 0.
TEST(LauncherMetrics, AfterConstruction) {
  LauncherMetrics metrics;
  const std::string text = metrics.serialize();
  const MetricsScrape scrape(text);
  EXPECT_TRUE(scrape.malformedLines().empty());

  // A family is exported once it has a series: the unlabelled gauges and the build
  // information from the start; the labelled families with their first use.
  struct Family {
    std::string name;
    std::string type;
  };
  const std::vector<Family> families{
      {"kvd_http_requests_inflight", "gauge"},         {"kvd_http_handlers_inflight", "gauge"},
      {"kvd_launcher_cpu_percent", "gauge"},           {"kvd_launcher_memory_bytes", "gauge"},
      {"kvd_launcher_plugin_manager_status", "gauge"}, {"kvd_build_info", "gauge"},
  };
  for (const Family& family : families)
    EXPECT_EQ(scrape.type(family.name), family.type) << family.name;
  // rfind with position 0 matches only at the start, so this is a prefix check on every exported
  // name, including those not listed above.
  for (const std::string& name : scrape.families())
    EXPECT_EQ(name.rfind("kvd_", 0), 0u) << name;
  for (const MetricsScrape::Sample& sample : scrape.samples())
    EXPECT_EQ(sample.name.rfind("kvd_", 0), 0u) << sample.name;

  for (const std::string name :
       {"kvd_http_requests_inflight", "kvd_http_handlers_inflight", "kvd_launcher_cpu_percent",
        "kvd_launcher_memory_bytes", "kvd_launcher_plugin_manager_status"})
    EXPECT_EQ(scrape.value(name), 0.0) << name;

  // The revision comes from the build and the other two lines are fixed here, so a change of
  // either version number has to be made in this test too.
  const std::string version = "Version 2.28.0-615\nRevision " +
                              std::string(core::build::revision()) + "\nPlugin API Version 3.9.0\n";
  EXPECT_EQ(scrape.value("kvd_build_info", {{"version", version}}), 1.0);
  // The line feeds of the label are escaped in the exposition.
  EXPECT_NE(text.find("kvd_build_info{version=\"Version 2.28.0-615\\nRevision "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\\nPlugin API Version 3.9.0\\n\"} 1\n"), std::string::npos) << text;
}

TEST(LauncherMetrics, OneRequestAndItsAnswerAreCountedWithTheirSizes) {
  const std::string answer =
      R"({"messageType":4,"requestId":11,"responseId":1,"statusMessage":"ok","operationComplete":true})";
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  std::string escaped;
  // The answer is placed inside a JSON string of the script, so its quotes need a backslash. It
  // holds no backslash or control character itself, so nothing else has to be escaped.
  for (char c : answer)
    escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  // The key "5" is the message type of the request that triggers the answer; the job control
  // request sent below is counted under the same type.
  cluster.writeScript("{\"requests\":{\"5\":[{\"text\":\"" + escaped + "\"}]}}");
  auto metrics = std::make_shared<LauncherMetrics>();
  PluginRun run(cluster);
  std::shared_ptr<plugins::Plugin> plugin = run.make(30, 0, metrics);
  // start() returns an error object that converts to true on failure, so false means that the
  // plugin came up.
  ASSERT_FALSE(plugin->start());

  const plugins::JobControlRequest request(11, "vx-alice", "vx-alice", "ZW5j", "job-1",
                                           plugins::JobControlStop);
  plugin->sendRequest(request);
  // The answer arrives on its own time. Scraping before the owner has recorded it could miss the
  // response counts.
  ASSERT_TRUE(
      run.owner().waitFor([](const OwnerRecorder& r) { return !r.responsesLocked().empty(); }));

  const MetricsScrape scrape(metrics->serialize());
  auto series = [](const std::string& type) {
    return MetricsScrape::Labels{{"cluster_name", "Local"}, {"type", type}};
  };
  EXPECT_EQ(scrape.value("kvd_launcher_plugin_requests_total", series("5")), 1.0);
  // The request size is four bytes more than the JSON text, while the response size further down
  // equals the text alone.
  EXPECT_EQ(scrape.value("kvd_launcher_plugin_request_size_bytes", series("5")),
            4.0 + request.toJson().write().size());
  EXPECT_EQ(scrape.value("kvd_launcher_plugin_responses_total", series("4")), 1.0);
  EXPECT_EQ(scrape.value("kvd_launcher_plugin_response_size_bytes", series("4")),
            static_cast<double>(answer.size()));
  // The bootstrap exchange counts like any other message.
  EXPECT_EQ(scrape.value("kvd_launcher_plugin_requests_total", series("1")), 1.0);
  EXPECT_EQ(scrape.value("kvd_launcher_plugin_responses_total", series("1")), 1.0);
}

TEST(LauncherMetrics, LatencySamplesNeedOneCountPerBucket) {
  LauncherMetrics metrics;
  // One count for each of the eleven buckets, the last being +Inf. They add up to 1 + 2 + 3 = 6
  // observations; 91.5 is their sum, which is passed in and not derived from the counts.
  const std::vector<double> eleven{1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3};
  ASSERT_FALSE(metrics.clusterMetrics().appendClusterInteractionLatencySample("X", {eleven, 91.5}));

  // One bucket too few, one too many and none at all: each must be refused with EINVAL and leave
  // the histogram as it was.
  for (const std::vector<double>& counts :
       {std::vector<double>(10, 1.0), std::vector<double>(12, 1.0), std::vector<double>()}) {
    SCOPED_TRACE(counts.size());
    const core::Error error =
        metrics.clusterMetrics().appendClusterInteractionLatencySample("X", {counts, 7});
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), EINVAL);
    const std::string prefix =
        "Cluster interaction latency sample count for cluster 'X' does not match the number of "
        "buckets in the histogram: ";
    const std::string description = error.getProperty("description");
    EXPECT_EQ(description.rfind(prefix, 0), 0u) << description;
    // A description longer than the prefix shows that a reason was appended; its wording is left
    // open.
    EXPECT_GT(description.size(), prefix.size()) << "the library's own explanation follows";
  }

  // Only the first sample was added: 6 observations, their sum, the counts per bucket.
  const MetricsScrape scrape(metrics.serialize());
  const MetricsScrape::Labels cluster{{"cluster_name", "X"}};
  EXPECT_EQ(scrape.value("kvd_cluster_interaction_latency_seconds_count", cluster), 6.0);
  EXPECT_EQ(scrape.value("kvd_cluster_interaction_latency_seconds_sum", cluster), 91.5);
  // The exported buckets are cumulative although the sample gives separate counts: 1, 0, 2 become
  // 1, 1, 3, the total stays 3 up to the bound 30, and the last 3 bring +Inf to 6.
  const std::vector<std::pair<std::string, double>> cumulative{
      {"0.01", 1}, {"0.025", 1}, {"0.05", 3}, {"30", 3}, {"+Inf", 6}};
  for (const auto& [bound, count] : cumulative) {
    EXPECT_EQ(scrape.value("kvd_cluster_interaction_latency_seconds_bucket",
                           {{"cluster_name", "X"}, {"le", bound}}),
              count)
        << bound;
  }
}

TEST(LauncherMetrics, PerClusterSeriesAppearOnFirstUse) {
  LauncherMetrics metrics;
  PluginManagerMetrics& manager = metrics.pluginManagerMetrics();
  // Initialising makes the series visible with the value 0, so cluster A shows up in the scrape
  // without ever having restarted.
  manager.initPluginRestarts("A");
  manager.initDeferredPluginRestarts("A");
  manager.incrementPluginRestarts("B");
  manager.incrementPluginRestarts("B");
  // Making sure a series exists keeps its value.
  manager.initPluginRestarts("B");
  manager.incrementDeferredPluginRestarts("B");
  manager.setPluginManagerStatus(2);
  manager.setMemoryBytes(123456789);
  metrics.pluginMetrics().setUptimeSeconds("A", 0);
  metrics.pluginMetrics().setUptimeSeconds("B", 3600);
  // 2^40 needs more than 32 bits. As a power of two it is exact in a double, so the row below can
  // compare with 1099511627776.0 for equality.
  metrics.pluginMetrics().setMemoryBytes("B", 1ULL << 40);
  // A negative message type is exported as it stands, as the label "-1".
  manager.incrementPluginResponses("A", -1);
  manager.addPluginResponseBytes("A", 203, 40);

  const MetricsScrape scrape(metrics.serialize());
  struct Row {
    std::string name;
    MetricsScrape::Labels labels;
    double value;
  };
  const std::vector<Row> rows{
      {"kvd_launcher_plugin_restarts_total", {{"cluster_name", "A"}}, 0},
      {"kvd_launcher_plugin_restarts_deferred_total", {{"cluster_name", "A"}}, 0},
      {"kvd_launcher_plugin_restarts_total", {{"cluster_name", "B"}}, 2},
      {"kvd_launcher_plugin_restarts_deferred_total", {{"cluster_name", "B"}}, 1},
      {"kvd_launcher_plugin_manager_status", {}, 2},
      {"kvd_launcher_memory_bytes", {}, 123456789},
      {"kvd_plugin_uptime_seconds", {{"cluster_name", "A"}}, 0},
      {"kvd_plugin_uptime_seconds", {{"cluster_name", "B"}}, 3600},
      {"kvd_plugin_memory_bytes", {{"cluster_name", "B"}}, 1099511627776.0},
      {"kvd_launcher_plugin_responses_total", {{"cluster_name", "A"}, {"type", "-1"}}, 1},
      {"kvd_launcher_plugin_response_size_bytes", {{"cluster_name", "A"}, {"type", "203"}}, 40},
  };
  for (const Row& row : rows)
    EXPECT_EQ(scrape.value(row.name, row.labels), row.value) << row.name;
  // A has an uptime of 0 but never got a memory value. The lookup is empty and not 0, so setting
  // one gauge of a cluster does not create the others.
  EXPECT_FALSE(scrape.value("kvd_plugin_memory_bytes", {{"cluster_name", "A"}}));
}

}  // namespace
}  // namespace job_launcher::metrics
