// The metrics are updated from many threads without any lock of the launcher.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/HttpMetrics.hpp>
#include <launcher/LauncherMetrics.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include <testing/MetricsScrape.hpp>

namespace job_launcher::metrics {
namespace {

// Eight threads update one shared LauncherMetrics object while each of them also serializes it
// from time to time, and a scrape taken after the join must show exact totals. Threads with an
// even index write to cluster "even" and the others to "odd", so each plugin series has four
// writers at once and all eight meet in the HTTP series. A lost update would leave a total short,
// and an unbalanced one would leave a gauge off zero.
TEST(LauncherMetricsConcurrency, UpdatesFromManyThreadsAllCount) {
  LauncherMetrics metrics;
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t]() {
      const std::string cluster = t % 2 == 0 ? "even" : "odd";
      core::http::Request request;
      request.setMethod("GET");
      core::http::Response response;
      for (int i = 0; i < kRounds; ++i) {
        metrics.pluginManagerMetrics().incrementPluginRequests(cluster, 2);
        metrics.pluginManagerMetrics().addPluginRequestBytes(cluster, 2, 10);
        metrics.pluginManagerMetrics().incrementPluginRestarts(cluster);
        // Four threads overwrite the same gauge with their own round number, so its final value
        // depends on timing and is not checked below.
        metrics.pluginMetrics().setUptimeSeconds(cluster, static_cast<std::uint64_t>(i));
        metrics.httpMetrics()->requestStarted(nullptr);
        metrics.httpMetrics()->handlerReturned(nullptr);
        metrics.httpMetrics()->requestFinished(request, response, true);
        // Collection runs beside the updates.
        if (i % 100 == 0)
          static_cast<void>(metrics.serialize());
      }
    });
  }
  // The threads hold `metrics` by reference, and the totals are exact only once the last of them
  // has finished.
  for (std::thread& thread : threads)
    thread.join();

  const test_support::MetricsScrape scrape(metrics.serialize());
  for (const std::string cluster : {"even", "odd"}) {
    const test_support::MetricsScrape::Labels series{{"cluster_name", cluster}, {"type", "2"}};
    // Four threads share the series, each with 500 rounds: 4 * 500 = 2000 requests, and at 10
    // bytes each 20000 bytes.
    EXPECT_EQ(scrape.value("kvd_launcher_plugin_requests_total", series), kThreads / 2 * kRounds);
    EXPECT_EQ(scrape.value("kvd_launcher_plugin_request_size_bytes", series),
              kThreads / 2 * kRounds * 10);
    EXPECT_EQ(scrape.value("kvd_launcher_plugin_restarts_total", {{"cluster_name", cluster}}),
              kThreads / 2 * kRounds);
  }
  EXPECT_EQ(
      scrape.value("kvd_http_requests_total", {{"code", "200"}, {"method", "GET"}, {"uri", ""}}),
      kThreads * kRounds);
  // Each round pairs its start with a return and a finish, so both gauges must come back to zero.
  EXPECT_EQ(scrape.value("kvd_http_requests_inflight"), 0.0);
  EXPECT_EQ(scrape.value("kvd_http_handlers_inflight"), 0.0);
}

}  // namespace
}  // namespace job_launcher::metrics
