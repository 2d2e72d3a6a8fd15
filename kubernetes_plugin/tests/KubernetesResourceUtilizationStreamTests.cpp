// The resource utilisation stream against the fake API server's PodMetrics through the real
// client: the figures in the metrics server's own forms, the spans between polls through a
// recording timer, the waits while there is nothing to measure and the failures that end it.

#include <kubernetes_plugin/KubernetesResourceUtilizationStream.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <testing/LogCapture.hpp>

#include "StreamTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using stream_test::Cluster;
using stream_test::has;
using stream_test::podText;
using stream_test::SampleRecorder;

// Drives the utilisation stream with its poll timer swapped for a recording one, so that a test
// fires each wait by hand and reads the span of the next. Small builders make the PodMetrics JSON
// seeded into the fake cluster; a poll lists the pods, asks for the metrics of the pod it found
// and hands a sample to the recorder. The quantity parsing is checked on its own first, then the
// spacing of polls, the end on failure, the stop by request id and the way through the SDK. Polls
// are answered asynchronously, so a test waits for an armed timer or a sample before it reads
// results.
std::string metricsText(const std::string& pod, const std::string& window,
                        const std::string& containers) {
  // Window and containers go in as raw JSON, so the caller brings the quotes and brackets: "30s"
  // with its quotes, [] for no containers. This lets a test pass entries that are not objects.
  return R"({"metadata":{"name":")" + pod + R"("},"timestamp":"2030-01-01T00:00:00Z","window":)" +
         window + R"(,"containers":)" + containers + "}";
}

// Builds one element of the containers array. Unlike the window above, the figures are quoted
// here, so callers pass bare text such as 250m and join the elements with commas inside their own
// brackets.
std::string usage(const std::string& name, const std::string& cpu, const std::string& memory) {
  return R"({"name":")" + name + R"(","usage":{"cpu":")" + cpu + R"(","memory":")" + memory +
         R"("}})";
}

TEST(ResourceSamples, FiguresInEveryQuantityForm) {
  struct Cpu {
    const char* text;
    double percent;
  };
  // The result is a percentage of one core: 250m is 250/1000 of a core, so 25, and 3920092n is
  // 3920092/1e9 of a core, so 0.3920092. Text that is no quantity gives 0, which covers a suffix
  // alone, an unlisted suffix, trailing characters and the words nan and inf.
  const Cpu cpus[] = {{"250m", 25},
                      {"1", 100},
                      {"0", 0},
                      {"2.5m", 0.25},
                      {"1500m", 150},
                      {"0.5", 50},
                      {"3920092n", 0.3920092},
                      {"250u", 0.025},
                      {"1234567n", 0.1234567},
                      {"abc", 0},
                      {"", 0},
                      {"m", 0},
                      {"12k", 0},
                      {"nan", 0},
                      {"inf", 0},
                      {"250mx", 0}};
  for (const Cpu& cpu : cpus) {
    SCOPED_TRACE(cpu.text);
    EXPECT_DOUBLE_EQ(KubernetesResourceUtilizationStream::cpuPercent(cpu.text), cpu.percent);
  }

  struct Memory {
    const char* text;
    std::optional<double> mebibytes;
  };
  // The result is in MiB: 65144Ki is 65144/1024 = 63.6171875, and the decimal 1M is
  // 1000000/1048576. A bare i counts as plain bytes. Fractions, exponents, k and m give no value
  // at all, unlike the CPU figures, where unreadable text becomes 0.
  const Memory memories[] = {{"128Mi", 128.0},
                             {"1Gi", 1024.0},
                             {"1048576", 1.0},
                             {"1M", 0.95367431640625},
                             {"65144Ki", 63.6171875},
                             {"64i", 64.0 / 1048576},
                             {"2Ei", 2.0 * 1024 * 1024 * 1024 * 1024},
                             {"1.5Gi", std::nullopt},
                             {"100k", std::nullopt},
                             {"1e6", std::nullopt},
                             {"500m", std::nullopt},
                             {"Mi", std::nullopt},
                             {"", std::nullopt},
                             {"12MiB", std::nullopt}};
  for (const Memory& memory : memories) {
    SCOPED_TRACE(memory.text);
    const std::optional<double> mebibytes =
        KubernetesResourceUtilizationStream::memoryMiB(memory.text);
    // Both sides must agree on having a value before either is dereferenced below.
    ASSERT_EQ(mebibytes.has_value(), memory.mebibytes.has_value());
    if (mebibytes) {
      EXPECT_DOUBLE_EQ(*mebibytes, *memory.mebibytes);
    }
  }

  // Created after the tables, so the count of one error below covers the two makeSample calls and
  // nothing before them.
  test_support::LogCapture log;
  EXPECT_EQ(KubernetesResourceUtilizationStream::makeSample("250m", "128Mi").write(),
            R"({"cpuPercent":25.0,"virtualMemory":128.0})");
  // An unreadable memory figure drops its key from the sample instead of reporting 0; the CPU
  // figure is still sent.
  EXPECT_EQ(KubernetesResourceUtilizationStream::makeSample("250m", "1.5Gi").write(),
            R"({"cpuPercent":25.0})");
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Could not parse Kubernetes memory usage: 1.5Gi"));
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 1u);
}

// A stream on the fake with a recording poll timer.
struct Polling {
  explicit Polling(Cluster& on, const std::string& job = "job-1") : cluster(on) {
    // The 5 is the request id: the destructor removes it and the samples carry it in their
    // sequences. The stream is made in the body, when the recorder and timers it is given already
    // exist.
    stream = std::make_shared<KubernetesResourceUtilizationStream>(
        job, 5, cluster.client.api, recorder.data(),
        KubernetesResourceUtilizationStream::Settings{timers.factory()});
  }
  // Ends the stream while the recorder and timers are still alive. A test may have removed request
  // 5 already, so the result of this second removal is ignored.
  ~Polling() {
    stream->removeRequestId(5);
    stream.reset();
  }
  // Fires the armed wait and waits for the poll it starts to arm the next one.
  bool poll() {
    // Without a timer, or when the last one refuses to fire, nothing is waited for and the
    // caller's assertion fails at once.
    const auto timer = timers.last();
    if (!timer || !timer->fire())
      return false;
    return timers.waitArmed();
  }
  // Dereferences the last timer unchecked, so call it only after waitArmed() or poll() has
  // succeeded.
  boost::posix_time::time_duration span() { return timers.last()->duration(); }
  void seedMetrics(const std::string& metrics) { cluster.fake.seed("podmetrics", metrics); }
  void removeMetrics(const std::string& pod) { cluster.fake.remove("podmetrics", pod); }

  // A reference only: the Cluster has to be declared before the Polling that uses it, so that it
  // is destroyed after it.
  Cluster& cluster;
  SampleRecorder recorder;
  stream_test::Timers timers;
  std::shared_ptr<KubernetesResourceUtilizationStream> stream;
};

TEST(ResourcePolls, SamplesFollowTheMetricsWindow) {
  test_support::LogCapture log;
  Cluster cluster;
  Polling polling(cluster);
  // No pod yet: ask again in 10 s.
  ASSERT_FALSE(polling.stream->init());
  // init() returns before the first poll is answered; the span can be read only once that poll has
  // armed its wait.
  ASSERT_TRUE(polling.timers.waitArmed());
  EXPECT_EQ(polling.span(), boost::posix_time::seconds(10));

  // A pod the metrics API has not measured yet (404): 10 s again.
  polling.cluster.fake.seed("pods", podText("pod-1", "job-1"));
  ASSERT_TRUE(polling.poll());
  EXPECT_EQ(polling.span(), boost::posix_time::seconds(10));
  // Figures without containers: 10 s.
  polling.seedMetrics(metricsText("pod-1", R"("30s")", "[]"));
  ASSERT_TRUE(polling.poll());
  EXPECT_EQ(polling.span(), boost::posix_time::seconds(10));
  // Three polls have run by now, with no pod, no metrics and no containers, and none of them may
  // send even an empty sample.
  EXPECT_TRUE(polling.recorder.taken().empty());

  struct Case {
    std::string window;
    long seconds;
  };
  // Seconds with or without minutes before them are taken as given, so 1m30s waits 60 + 30 = 90 s
  // and 0s does not wait. The forms 2m and 500ms lead to the 30 s wait instead.
  const Case windows[] = {
      {R"("30s")", 30}, {R"("1m30s")", 90}, {R"("2m")", 30}, {R"("500ms")", 30}, {R"("0s")", 0}};
  // Runs on through both loops, so each pass waits for exactly one sample more than the last, and
  // the total is compared again at the end.
  std::size_t samples = 0;
  for (const Case& c : windows) {
    SCOPED_TRACE(c.window);
    // No poll can fall between the removal and the new seed, because the stream waits until poll()
    // fires its timer.
    polling.removeMetrics("pod-1");
    polling.seedMetrics(metricsText(
        "pod-1", c.window, "[" + usage("vx-launcher-container", "3920092n", "65144Ki") + "]"));
    ASSERT_TRUE(polling.poll());
    EXPECT_EQ(polling.span(), boost::posix_time::seconds(c.seconds));
    // The armed timer and the sample are waited for separately, so the test does not depend on
    // which comes first.
    ASSERT_TRUE(polling.recorder.waitForSamples(++samples));
  }
  // The launcher's container among several; the first when none is it.
  struct Pick {
    std::string containers;
    std::string sample;
  };
  // The match goes by name, not position: the launcher's container is second in the first row.
  // With no match the first entry counts, so sidecar's 1 core and 1Gi give 100 and 1024. The last
  // row's 1.5Gi causes the single error counted at the end.
  const Pick picks[] = {
      {"[" + usage("sidecar", "1", "1Gi") + "," + usage("vx-launcher-container", "250m", "128Mi") +
           "]",
       R"({"cpuPercent":25.0,"virtualMemory":128.0})"},
      {"[" + usage("sidecar", "1", "1Gi") + "," + usage("other", "250m", "128Mi") + "]",
       R"({"cpuPercent":100.0,"virtualMemory":1024.0})"},
      {"[" + usage("vx-launcher-container", "250u", "1.5Gi") + "]", R"({"cpuPercent":0.025})"}};
  for (const Pick& pick : picks) {
    SCOPED_TRACE(pick.containers);
    polling.removeMetrics("pod-1");
    polling.seedMetrics(metricsText("pod-1", R"("30s")", pick.containers));
    ASSERT_TRUE(polling.poll());
    ASSERT_TRUE(polling.recorder.waitForSamples(++samples));
    EXPECT_EQ(polling.recorder.taken().back().json, pick.sample);
  }

  const std::vector<SampleRecorder::Sample> taken = polling.recorder.taken();
  ASSERT_EQ(taken.size(), samples);
  EXPECT_EQ(taken[0].json, R"({"cpuPercent":0.3920092,"virtualMemory":63.6171875})");
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_FALSE(taken[i].complete);
    ASSERT_EQ(taken[i].sequences.size(), 1u);
    EXPECT_EQ(taken[i].sequences[0].requestId, 5u);
    // Numbers start at 1 and rise by one per sample: five windows and three picks give 1 to 8. The
    // earlier polls without figures used up no number.
    EXPECT_EQ(taken[i].sequences[0].seqId, i + 1);
  }
  // Only the unparsable memory figure was logged; 404s and empty figures are not.
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 1u);
  EXPECT_EQ(log.count(LogLevel::WARNING, {}), 0u);
}

TEST(ResourcePolls, FailuresSendOneFinalEmptySampleAndPollNoMore) {
  struct Case {
    std::string name;
    // A row with nullptr leaves the function empty, and the loop then seeds no metrics; calling an
    // empty std::function would throw.
    std::function<std::string(const std::string& pod)> metrics;  // empty: no figures
    std::function<void(Cluster&)> prepare;
    std::string logged;
  };
  const auto none = [](Cluster&) {};
  const std::vector<Case> cases = {
      {"listing fails", nullptr,
       [](Cluster& cluster) {
         // Only one request fails. A stream that asked again would get a normal answer and would
         // then miss the final sample or leave a timer armed, which the checks below notice.
         cluster.fake.failNext("GET", "/api/v1/namespaces/default/pods", 1, 500,
                               R"({"kind":"Status","code":500})");
       },
       "500"},
      {"metrics fail", nullptr,
       [](Cluster& cluster) {
         cluster.fake.failNext("GET", "/apis/metrics.k8s.io/v1beta1/namespaces/default/pods/", 1,
                               503, R"({"kind":"Status","code":503})");
       },
       "503"},
      {"container not an object",
       [](const std::string& pod) {
         // The number stands before the launcher's container, so the search meets it first; a good
         // entry later in the list does not rescue the poll.
         return metricsText(pod, R"("30s")",
                            "[5," + usage("vx-launcher-container", "1", "1Mi") + "]");
       },
       none, "Parameter type mismatch"},
      {"lone container not an object",
       [](const std::string& pod) { return metricsText(pod, R"("30s")", "[\"x\"]"); }, none,
       "Parameter type mismatch"},
      {"no window",
       [](const std::string& pod) {
         // Written out by hand because metricsText always puts a window in. A missing window is a
         // failure, while an unusual one such as 2m only leads to the 30 s wait.
         return R"({"metadata":{"name":")" + pod + R"("},"containers":[)" +
                usage("vx-launcher-container", "1", "1Mi") + "]}";
       },
       none, "window"},
      {"no usage",
       [](const std::string& pod) {
         return metricsText(pod, R"("30s")", R"([{"name":"vx-launcher-container"}])");
       },
       none, "usage"},
  };
  Cluster cluster;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one cluster and their pods stay in it, so each row has its own job and pod
    // name to keep its stream off the others' pods.
    const std::string job = "job-" + std::to_string(row);
    const std::string pod = "pod-" + std::to_string(row++);
    // A fresh capture per row, so that the expected text cannot come from an earlier row's
    // failure.
    test_support::LogCapture log;
    Polling polling(cluster, job);
    cluster.fake.seed("pods", podText(pod, job));
    if (c.metrics)
      polling.seedMetrics(c.metrics(pod));
    c.prepare(cluster);
    // The metrics and the planned failure are in place before this call, because init() starts the
    // first poll. It still reports success: the failure arrives later, as a sample.
    ASSERT_FALSE(polling.stream->init());
    ASSERT_TRUE(polling.recorder.waitForSamples(1));
    const std::vector<SampleRecorder::Sample> taken = polling.recorder.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].json, "{}");
    EXPECT_TRUE(taken[0].complete);
    EXPECT_TRUE(log.contains(LogLevel::ERROR, c.logged)) << c.logged;
    // The stream may fail before it ever arms a wait, so having no timer passes as well as having
    // a disarmed one.
    const auto timer = polling.timers.last();
    EXPECT_FALSE(timer && timer->armed());
  }
}

TEST(ResourcePolls, StopWhileWaitingPollsNoMore) {
  Cluster cluster;
  Polling polling(cluster);
  ASSERT_FALSE(polling.stream->init());
  ASSERT_TRUE(polling.timers.waitArmed());
  // Counted once the first poll has armed its wait, so no request is under way that could raise
  // the number later.
  const std::size_t lists = polling.cluster.requestsTo("/api/v1/namespaces/default/pods").size();
  EXPECT_TRUE(polling.stream->removeRequestId(5));
  EXPECT_FALSE(polling.timers.last()->armed());
  EXPECT_FALSE(polling.timers.last()->fire());
  EXPECT_EQ(polling.cluster.requestsTo("/api/v1/namespaces/default/pods").size(), lists);
  // A stop by request is silent: no final empty sample is sent, unlike the end after a failure.
  EXPECT_TRUE(polling.recorder.taken().empty());
}

TEST(ResourcePolls, TheSdkSendsSamplesToEveryRequestOfTheJob) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.seed(
      "podmetrics",
      metricsText("pod-1", R"("30s")", "[" + usage("vx-launcher-container", "1", "2Mi") + "]"));
  auto communicator = std::make_shared<test_support::RecordingCommunicator>();
  auto api = std::make_shared<stream_test::StreamsApi>(communicator, cluster.client.api);
  ASSERT_FALSE(api->init());
  api->addJob(stream_test::runningJob("job-1"));
  // The last argument tells the two requests apart: false starts the samples for request 3, true
  // at the end of the test cancels them.
  communicator->dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(
      3, "", "*", "job-1", "job-1", false));
  stream_test::Responses responses(communicator);
  ASSERT_TRUE(
      responses.waitFor([](const std::vector<core::json::Object>& seen) { return !seen.empty(); }));
  core::json::Object response = responses.seen().front();
  // One whole core is 100 percent and 2Mi is 2, the same figures as in the parsing tables, now
  // read from the message the SDK sends.
  EXPECT_DOUBLE_EQ(response["cpuPercent"].getDouble(), 100);
  EXPECT_DOUBLE_EQ(response["virtualMemory"].getDouble(), 2);
  EXPECT_TRUE(has(response.write(), "\"requestId\":3")) << response.write();
  // The last request goes: the stream stops and sends nothing more.
  communicator->dispatch(
      std::make_shared<plugins::JobResourceUtilizationRequest>(3, "", "*", "job-1", "job-1", true));
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
