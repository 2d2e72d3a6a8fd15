// The job streams stopped from a test thread while the client's threads deliver chunks, end
// follows, answer polls and fire timers: nothing is delivered and nothing is armed after the
// stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesOutputStream.hpp>
#include <kubernetes_plugin/KubernetesResourceUtilizationStream.hpp>

#include "StreamTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using stream_test::Cluster;
using stream_test::kContainer;
using stream_test::podText;

const char kMetricsPath[] = "/apis/metrics.k8s.io/v1beta1/namespaces/default/pods/";
const char kPodsPath[] = "/api/v1/namespaces/default/pods";

std::string metrics(const std::string& window) {
  return R"({"metadata":{"name":"pod-1"},"window":")" + window +
         R"(","containers":[{"name":"vx-launcher-container","usage":{"cpu":"1","memory":"1Mi"}}]})";
}

TEST(StreamsConcurrency, OutputStoppedWhileChunksArriveDeliversNothingMore) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.appendLog("pod-1", kContainer, std::string(2 << 20, 'x'));
  cluster.fake.logFollows("pod-1", kContainer, 1, 4096, {});
  stream_test::OutputRecorder recorder;
  const stream_test::JobPtr job = stream_test::runningJob("job-1");
  auto stream = std::make_shared<KubernetesOutputStream>("job-1", cluster.client.api, 180, false,
                                                         job, recorder.data(), recorder.error());
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForOutput(64 << 10));
  std::thread ender([&] { stream->endStream(); });
  EXPECT_TRUE(stream->removeRequestId(1));
  ender.join();
  const std::size_t delivered = recorder.outputSize();
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return cluster.fake.closeFollows("pod-1", kContainer) == 0; }));
  ASSERT_TRUE(cluster.client.registryEmpties());
  EXPECT_EQ(recorder.outputSize(), delivered);
  EXPECT_FALSE(recorder.completed);
  EXPECT_EQ(recorder.errors, 0);
}

// Follows the server ends at once are reopened on timers of the client's threads; a stop in
// between opens no further follow.
TEST(StreamsConcurrency, OutputStoppedBetweenReconnectionsOpensNoFurtherFollow) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.logFollows("pod-1", kContainer, 0, 0, {}, 0);
  stream_test::OutputRecorder recorder;
  const stream_test::JobPtr job = stream_test::runningJob("job-1");
  auto stream = std::make_shared<KubernetesOutputStream>("job-1", cluster.client.api, 180, false,
                                                         job, recorder.data(), recorder.error());
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return cluster.follows("pod-1") >= 3; }));
  EXPECT_TRUE(stream->removeRequestId(1));
  ASSERT_TRUE(cluster.client.registryEmpties());
  const std::size_t follows = cluster.follows("pod-1");
  // Longer than the next delay (800 ms at most after three follows).
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(cluster.follows("pod-1"), follows);
  EXPECT_FALSE(recorder.completed);
  EXPECT_EQ(recorder.errors, 0);
}

TEST(StreamsConcurrency, ResourcePollInFlightAtStopArmsNothing) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.seed("podmetrics", metrics("30s"));
  stream_test::SampleRecorder recorder;
  stream_test::Timers timers;
  auto stream = std::make_shared<KubernetesResourceUtilizationStream>(
      "job-1", 5, cluster.client.api, recorder.data(),
      KubernetesResourceUtilizationStream::Settings{timers.factory()});
  cluster.fake.hold("GET", kMetricsPath);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return cluster.fake.held() == 1; }));
  std::thread stopper([&] { EXPECT_TRUE(stream->removeRequestId(5)); });
  stopper.join();
  cluster.fake.release(-1);
  ASSERT_TRUE(cluster.client.registryEmpties());
  EXPECT_FALSE(timers.last()->armed());
  EXPECT_TRUE(recorder.taken().empty());
}

// With a window of 0 s the polls follow each other at once on the client's threads; a stop
// from the test thread ends the chain wherever it is (a poll that had just started when the
// stop came sends nothing and arms nothing).
TEST(StreamsConcurrency, ResourceStoppedDuringBackToBackPollsPollsNoMore) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.seed("podmetrics", metrics("0s"));
  stream_test::SampleRecorder recorder;
  auto stream = std::make_shared<KubernetesResourceUtilizationStream>(
      "job-1", 5, cluster.client.api, recorder.data());
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForSamples(5));
  EXPECT_TRUE(stream->removeRequestId(5));
  const std::size_t samples = recorder.taken().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(cluster.client.registryEmpties());
  const std::size_t polls = cluster.requestsTo(kPodsPath).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cluster.requestsTo(kPodsPath).size(), polls);
  EXPECT_EQ(recorder.taken().size(), samples);
  for (const stream_test::SampleRecorder::Sample& sample : recorder.taken())
    EXPECT_FALSE(sample.complete);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
