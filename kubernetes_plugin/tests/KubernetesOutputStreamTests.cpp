// The output stream against the fake API server's log follows through the real client: logs
// sent in random pieces, follows the server ends on cue and that send the whole log again,
// the reconnection rules with a clock the test moves, failures, and the SDK's answers.

#include <kubernetes_plugin/KubernetesOutputStream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>

#include <testing/LogCapture.hpp>

#include "StreamTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using stream_test::Cluster;
using stream_test::has;
using stream_test::kContainer;
using stream_test::OutputRecorder;
using stream_test::podText;
using stream_test::runningJob;
using stream_test::setStatus;
using stream_test::TestClock;

// Printable lines of seeded random text.
std::string randomLog(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> letter(' ', '~');
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = (random() % 61 == 0) ? '\n' : static_cast<char>(letter(random));
  return text;
}

std::shared_ptr<KubernetesOutputStream> makeStream(Cluster& cluster, const std::string& jobId,
                                                   const JobPtr& job, OutputRecorder& recorder,
                                                   KubernetesOutputStream::Settings settings = {},
                                                   std::uint32_t timeout = 180,
                                                   bool finished = false) {
  return std::make_shared<KubernetesOutputStream>(jobId, cluster.client.api, timeout, finished, job,
                                                  recorder.data(), recorder.error(),
                                                  std::move(settings));
}

// Waits until the fake has no open follow of the pod's container left.
bool followsClosed(Cluster& cluster, const std::string& pod) {
  return test_support::FakeKubeApi::waitFor(
      [&] { return cluster.fake.closeFollows(pod, kContainer) == 0; });
}

TEST(LogResendFilter, DeliversOnlyWhatLiesBeyondTheBytesDeliveredBefore) {
  LogResendFilter filter;
  const std::string log = randomLog(60, 3);
  EXPECT_EQ(filter.extract(std::string_view(log).substr(0, 25)), log.substr(0, 25));
  filter.newConnection();
  EXPECT_EQ(filter.extract(std::string_view(log).substr(0, 10)), "");
  EXPECT_EQ(filter.extract(std::string_view(log).substr(10, 20)), log.substr(25, 5));
  EXPECT_EQ(filter.extract(std::string_view(log).substr(30, 30)), log.substr(30, 30));
  EXPECT_EQ(filter.emitted(), 60u);
  EXPECT_EQ(filter.extract(std::string_view()), "");
  EXPECT_EQ(filter.emitted(), 60u);
  EXPECT_EQ(filter.received(), 60u);

  // Logs past 2 GiB: counted in 64 bits, so a resent log is neither repeated nor lost.
  LogResendFilter large;
  const std::string piece(1 << 20, 'x');
  constexpr int kPieces = 2100;
  for (int i = 0; i < kPieces; ++i)
    ASSERT_EQ(large.extract(piece).size(), piece.size());
  large.newConnection();
  for (int i = 0; i < kPieces; ++i)
    ASSERT_TRUE(large.extract(piece).empty());
  EXPECT_EQ(large.extract("tail"), "tail");
  EXPECT_EQ(large.emitted(), std::uint64_t{kPieces} * piece.size() + 4);
}

TEST(KubernetesOutputStream, ResentLogReachesTheCallerOnceInOrderThenCompletes) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  const std::string log = randomLog(3 << 20, 7);
  cluster.fake.appendLog("pod-1", kContainer, log);
  // The first follow ends after 1 MiB; the next sends the whole log again and stays open.
  cluster.fake.logFollows("pod-1", kContainer, 1, 65536, {1 << 20});
  OutputRecorder recorder;
  TestClock clock(60);
  const JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder, {clock.clock(), {}});
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForOutput(log.size()));
  setStatus(job, "Finished");
  EXPECT_EQ(cluster.fake.closeFollows("pod-1", kContainer), 1);
  ASSERT_TRUE(recorder.waitForEnd());

  EXPECT_EQ(recorder.output.size(), log.size());
  EXPECT_TRUE(recorder.output == log);
  ASSERT_FALSE(recorder.seqIds.empty());
  for (std::size_t i = 0; i < recorder.seqIds.size(); ++i)
    ASSERT_EQ(recorder.seqIds[i], i + 1);
  for (const std::string& type : recorder.types)
    ASSERT_EQ(type, "mixed");
  EXPECT_TRUE(recorder.completed);
  EXPECT_EQ(recorder.completeChunk,
            "{\"seqId\":" + std::to_string(recorder.seqIds.size() + 1) + "}");
  EXPECT_EQ(recorder.errors, 0);
  const std::vector<std::string> follows =
      cluster.requestsTo("/api/v1/namespaces/default/pods/pod-1/log");
  ASSERT_EQ(follows.size(), 2u);
  for (const std::string& uri : follows) {
    EXPECT_TRUE(has(uri, "follow=true")) << uri;
    EXPECT_TRUE(has(uri, "container=vx-launcher-container")) << uri;
    EXPECT_TRUE(has(uri, "timeoutSeconds=180")) << uri;
  }
}

// A follow that ends within a tenth of the watch time-out after its first chunk ends the
// stream; a later end, or a time-out under 10 s, reconnects.
TEST(KubernetesOutputStream, FollowsEndingTooQuicklyFinishTheStream) {
  struct Case {
    std::uint32_t timeout;
    int seconds;
    bool finishes;
  };
  Cluster cluster;
  const Case cases[] = {{180, 5, true},   {180, 17, true}, {180, 18, false},
                        {180, 20, false}, {9, 5, false},   {9, 0, false}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout) + " " + std::to_string(c.seconds));
    const std::string id = "job-" + std::to_string(row);
    const std::string pod = "pod-" + std::to_string(row++);
    cluster.fake.seed("pods", podText(pod, id));
    cluster.fake.appendLog(pod, kContainer, "hello");
    test_support::LogCapture log;
    OutputRecorder recorder;
    TestClock clock;
    const JobPtr job = runningJob(id);
    auto stream = makeStream(cluster, id, job, recorder, {clock.clock(), {}}, c.timeout);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(recorder.waitForOutput(5));
    clock.advance(c.seconds);
    EXPECT_EQ(cluster.fake.closeFollows(pod, kContainer), 1);
    const std::string duration = "streamDuration: " + std::to_string(c.seconds);
    if (c.finishes) {
      ASSERT_TRUE(recorder.waitForEnd());
      EXPECT_TRUE(recorder.completed);
      EXPECT_EQ(log.count(LogLevel::DEBUG,
                          {"Job outputstream ended too quickly - finalizing stream and no longer "
                           "attempting to reconnect",
                           "jobName: " + id, duration}),
                1u);
      EXPECT_EQ(cluster.follows(pod), 1u);
    } else {
      ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return cluster.follows(pod) == 2; }));
      EXPECT_EQ(log.count(LogLevel::DEBUG, {"Job outputstream ended - attempting to reconnect",
                                            "jobName: " + id, duration}),
                1u);
      stream->removeRequestId(1);
      EXPECT_TRUE(followsClosed(cluster, pod));
      EXPECT_FALSE(recorder.completed);
      EXPECT_EQ(recorder.output, "hello");
    }
  }
}

// The ways a running job's stream learns that the job has ended: the SDK says so, the job
// record has gone, or its status is final when the follow ends. Only then does it complete.
TEST(KubernetesOutputStream, CompletesWhenTheFollowEndsAfterTheJobEnded) {
  Cluster cluster;
  for (const std::string how : {"endStream", "dropped", "status"}) {
    SCOPED_TRACE(how);
    const std::string id = "job-" + how;
    const std::string pod = "pod-" + how;
    cluster.fake.seed("pods", podText(pod, id));
    cluster.fake.appendLog(pod, kContainer, "first ");
    OutputRecorder recorder;
    TestClock clock(60);
    JobPtr job = runningJob(id);
    auto stream = makeStream(cluster, id, job, recorder, {clock.clock(), {}});
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(recorder.waitForOutput(6));
    if (how == "endStream")
      stream->endStream();
    else if (how == "dropped")
      job.reset();
    else
      setStatus(job, "Killed");
    // Output still flows until the follow ends.
    cluster.fake.appendLog(pod, kContainer, "second");
    ASSERT_TRUE(recorder.waitForOutput(12));
    EXPECT_FALSE(recorder.completed);
    EXPECT_EQ(cluster.fake.closeFollows(pod, kContainer), 1);
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_TRUE(recorder.completed);
    EXPECT_EQ(recorder.output, "first second");
    EXPECT_EQ(cluster.follows(pod), 1u);
  }
}

TEST(KubernetesOutputStream, JobFinishedAtCreationDeliversTheWholeLogOnce) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  const std::string log = randomLog(100000, 11);
  cluster.fake.appendLog("pod-1", kContainer, log);
  cluster.fake.endLog("pod-1", kContainer);
  OutputRecorder recorder;
  JobPtr job = runningJob("job-1");
  setStatus(job, "Finished");
  auto stream = makeStream(cluster, "job-1", job, recorder, {}, 180, true);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_TRUE(recorder.completed);
  EXPECT_TRUE(recorder.output == log);
  EXPECT_EQ(cluster.follows("pod-1"), 1u);
}

TEST(KubernetesOutputStream, FailuresEndWithTheErrorOrACompletion) {
  Cluster cluster;
  struct Case {
    std::string name;
    std::function<void(const std::string& id, const std::string& pod)> prepare;
    std::string logged;  // an ERROR line holding this
    bool completes;      // else the error callback
    std::string output;
  };
  const std::string logPath = "/api/v1/namespaces/default/pods/";
  const std::vector<Case> cases = {
      {"no pods", [](const std::string&, const std::string&) {},
       "Cannot get job output for job job-0: job has no pods", false, ""},
      {"listing fails",
       [&](const std::string&, const std::string&) {
         cluster.fake.failNext("GET", "/api/v1/namespaces/default/pods", 1, 500,
                               R"({"kind":"Status","code":500})");
       },
       "500", false, ""},
      {"follow refused before output",
       [&](const std::string& id, const std::string& pod) {
         cluster.fake.seed("pods", podText(pod, id));
         cluster.fake.failNext("GET", logPath + pod + "/log", 1, 500,
                               R"({"kind":"Status","code":500})");
       },
       "received non-streaming response", false, ""},
      {"follow cut after output",
       [&](const std::string& id, const std::string& pod) {
         cluster.fake.seed("pods", podText(pod, id));
         cluster.fake.streamNext(logPath + pod + "/log", {"partial output"}, "abort", "text/plain");
       },
       "", true, "partial output"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-" + std::to_string(row);
    const std::string pod = "pod-" + std::to_string(row++);
    c.prepare(id, pod);
    test_support::LogCapture log;
    OutputRecorder recorder;
    const JobPtr job = runningJob(id);
    auto stream = makeStream(cluster, id, job, recorder);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.completed, c.completes);
    EXPECT_EQ(recorder.errors, c.completes ? 0 : 1);
    EXPECT_EQ(recorder.output, c.output);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(LogLevel::ERROR, c.logged));
    }
    stream.reset();
    EXPECT_EQ(recorder.afterEnd, 0);
  }
}

TEST(KubernetesOutputStream, FollowsOnlyTheFirstPodAndNamesTheContainerWhenKnown) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-a", "job-1"));
  cluster.fake.seed("pods", podText("pod-b", "job-1"));
  cluster.fake.appendLog("pod-a", kContainer, "from a");
  cluster.fake.appendLog("pod-b", kContainer, "from b");
  OutputRecorder recorder;
  const JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForOutput(6));
  stream->removeRequestId(1);
  EXPECT_EQ(cluster.follows("pod-a"), 1u);
  EXPECT_EQ(cluster.follows("pod-b"), 0u);
  EXPECT_EQ(recorder.output, "from a");

  // A pod without containers: the log is asked for without a container.
  cluster.fake.seed("pods", podText("pod-c", "job-2", {}));
  OutputRecorder second;
  const JobPtr other = runningJob("job-2");
  auto bare = makeStream(cluster, "job-2", other, second);
  ASSERT_FALSE(bare->init());
  ASSERT_TRUE(second.waitForEnd());
  const std::vector<std::string> uris = cluster.requestsTo("/api/v1/namespaces/default/pods/pod-c");
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_FALSE(has(uris[0], "container=")) << uris[0];
}

TEST(KubernetesOutputStream, NothingIsDeliveredAfterStop) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.appendLog("pod-1", kContainer, "before");
  OutputRecorder recorder;
  const JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForOutput(6));
  EXPECT_TRUE(stream->removeRequestId(1));
  // Stopping ends the follow at the server.
  EXPECT_TRUE(followsClosed(cluster, "pod-1"));
  cluster.fake.appendLog("pod-1", kContainer, "after");
  stream->endStream();
  EXPECT_EQ(recorder.outputSize(), 6u);
  EXPECT_FALSE(recorder.completed);
  EXPECT_EQ(recorder.errors, 0);
  EXPECT_EQ(cluster.follows("pod-1"), 1u);
}

// A server that ends every follow before sending anything is asked again after 100 ms,
// doubling to 5 s; a follow that delivers a chunk starts the count again.
TEST(KubernetesOutputStream, FollowsWithoutChunksAreReopenedAfterGrowingDelays) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.logFollows("pod-1", kContainer, 0, 0, {}, 0);
  OutputRecorder recorder;
  stream_test::Timers timers;
  JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder, {{}, timers.factory()}, 9);
  ASSERT_FALSE(stream->init());
  const long expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(timers.waitArmed());
    EXPECT_EQ(timers.last()->duration(), boost::posix_time::milliseconds(expected[i]));
    EXPECT_EQ(cluster.follows("pod-1"), i + 1);
    if (i + 1 < std::size(expected)) {
      ASSERT_TRUE(timers.last()->fire());
    }
  }
  // The next follow sends the log and ends; the one after it sends nothing again.
  cluster.fake.appendLog("pod-1", kContainer, "text");
  cluster.fake.logFollows("pod-1", kContainer, 0, 0, {4}, 0);
  ASSERT_TRUE(timers.last()->fire());
  ASSERT_TRUE(recorder.waitForOutput(4));
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return cluster.follows("pod-1") == 10; }));
  ASSERT_TRUE(timers.waitArmed());
  EXPECT_EQ(timers.last()->duration(), boost::posix_time::milliseconds(100));

  // The job's end is checked again before the next follow opens.
  setStatus(job, "Finished");
  ASSERT_TRUE(timers.last()->fire());
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_TRUE(recorder.completed);
  EXPECT_EQ(cluster.follows("pod-1"), 10u);
  EXPECT_EQ(recorder.output, "text");
}

TEST(KubernetesOutputStream, AServerClosingAtOnceSeesFewFollowsUntilTheJobFinishes) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  cluster.fake.logFollows("pod-1", kContainer, 0, 0, {}, 0);
  OutputRecorder recorder;
  JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder);
  ASSERT_FALSE(stream->init());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t follows = cluster.follows("pod-1");
  EXPECT_GE(follows, 2u);
  EXPECT_LE(follows, 7u);
  setStatus(job, "Finished");
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_TRUE(recorder.completed);
  EXPECT_EQ(recorder.errors, 0);
}

TEST(KubernetesOutputStream, TheSdkAnswersWithChunksOrTheOutputNotFoundError) {
  Cluster cluster;
  auto communicator = std::make_shared<test_support::RecordingCommunicator>();
  auto api = std::make_shared<stream_test::StreamsApi>(communicator, cluster.client.api);
  ASSERT_FALSE(api->init());
  stream_test::Responses responses(communicator);

  // A job without pods.
  api->addJob(runningJob("job-1"));
  communicator->dispatch(
      std::make_shared<plugins::JobOutputRequest>(7, "", "*", "job-1", "job-1", 2));
  ASSERT_TRUE(
      responses.waitFor([](const std::vector<core::json::Object>& seen) { return !seen.empty(); }));
  core::json::Object error = responses.seen().front();
  EXPECT_EQ(error["requestId"].getInt(), 7);
  EXPECT_EQ(error["errorMessage"].getString(), "The job output could not be found");

  // A finished job's log, then the completion.
  cluster.fake.seed("pods", podText("pod-2", "job-2"));
  cluster.fake.appendLog("pod-2", kContainer, "all of it");
  cluster.fake.endLog("pod-2", kContainer);
  JobPtr finished = runningJob("job-2");
  setStatus(finished, "Finished");
  api->addJob(finished);
  communicator->dispatch(
      std::make_shared<plugins::JobOutputRequest>(8, "", "*", "job-2", "job-2", 2));
  ASSERT_TRUE(responses.waitFor([](const std::vector<core::json::Object>& seen) {
    for (core::json::Object response : seen) {
      if (response["requestId"].getInt() == 8 && response["complete"].getBool())
        return true;
    }
    return false;
  }));
  std::string output;
  for (core::json::Object response : responses.seen()) {
    if (response["requestId"].getInt() == 8 && !response["complete"].getBool()) {
      output += response["output"].getString();
      EXPECT_EQ(response["outputType"].getString(), "mixed");
    }
  }
  EXPECT_EQ(output, "all of it");
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
