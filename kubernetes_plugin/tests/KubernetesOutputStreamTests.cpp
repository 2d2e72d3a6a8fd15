// The output stream against the fake API server's log follows through the real client: logs
// sent in random pieces with the node's time stamps, follows the server ends on cue, a rotated
// log and a restarted server, the reconnection rules with a clock and timers the test moves,
// failures, and the SDK's answers. Every line must reach the caller once, in order.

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
#include <testing/RandomInput.hpp>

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

std::string line(int number) {
  return "line " + std::to_string(number) + "\n";
}

std::string lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += line(i);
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

// Waits for an open follow of the pod's container and has the server end it.
bool endOpenFollow(Cluster& cluster, const std::string& pod) {
  return test_support::FakeKubeApi::waitFor(
      [&] { return cluster.fake.closeFollows(pod, kContainer) == 1; });
}

// The container ends: the job's status is final, as the watcher sets it, and its log ends.
void containerEnds(Cluster& cluster, const std::string& pod, const JobPtr& job) {
  setStatus(job, "Finished");
  cluster.fake.endLog(pod, kContainer);
}

TEST(LogTime, ReadsRfc3339TimesToTheNanosecond) {
  struct Row {
    std::string text;
    bool valid;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  };
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2030-01-01T00:00:01.5Z", true, 1893456001, 500000000},
      {"2030-01-01T00:00:01.000000007Z", true, 1893456001, 7},
      {"2030-01-01T02:00:01.25+02:00", true, 1893456001, 250000000},
      {"2029-12-31T23:30:01-00:30", true, 1893456001, 0},
      {"2024-02-29T12:00:00Z", true, 1709208000, 0},
      {"2030-01-01T00:00:01", false, 0, 0},
      {"2030-01-01T00:00:01.Z", false, 0, 0},
      {"2030-01-01T00:00:01.1234567890Z", false, 0, 0},
      {"2030-01-01 00:00:01Z", false, 0, 0},
      {"2030-13-01T00:00:01Z", false, 0, 0},
      {"2030-01-01T00:00:01+0200", false, 0, 0},
      {"2030-01-01T00:00:01Zx", false, 0, 0},
      {"line one", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<LogTime> time = parseLogTime(row.text);
    ASSERT_EQ(time.has_value(), row.valid);
    if (time) {
      EXPECT_EQ(time->seconds, row.seconds);
      EXPECT_EQ(time->nanoseconds, row.nanoseconds);
    }
  }
}

// What the resume point makes of follows as the server sends them: the time stamps go, a line
// delivered in part is completed from its resent copy, lines of the last second before the
// resume time are dropped, and a server without time stamps is resumed by byte count.
TEST(LogResume, DeliversEachLineOnceWithoutItsTimeStamp) {
  struct Row {
    std::string name;
    std::vector<std::vector<std::string>> follows;  // the chunks of each follow, in order
    std::string delivered;
    std::string sinceTime;  // after the last follow
  };
  const std::string a = "2030-01-01T00:00:01.1Z ";
  const std::string b = "2030-01-01T00:00:01.2Z ";
  const std::string c = "2030-01-01T00:00:02Z ";
  const std::vector<Row> rows = {
      {"one follow in odd chunks",
       {{a.substr(0, 5), a.substr(5) + "one\n" + b + "tw", "o\n" + c, "three\n"}},
       "one\ntwo\nthree\n",
       "2030-01-01T00:00:02Z"},
      {"resent from the start of the second",
       {{a + "one\n" + b + "two\n"}, {a + "one\n" + b + "two\n" + c + "three\n"}},
       "one\ntwo\nthree\n",
       "2030-01-01T00:00:02Z"},
      {"a line cut short is completed",
       {{a + "one\n" + b + "tw"}, {a + "one\n", b + "two\n"}},
       "one\ntwo\n",
       "2030-01-01T00:00:01.2Z"},
      {"cut inside a time stamp",
       {{a + "one\n" + b.substr(0, 9)}, {a + "one\n" + b + "two\n"}},
       "one\ntwo\n",
       "2030-01-01T00:00:01.2Z"},
      {"lines of the same instant",
       {{a + "x\n" + a + "x\n"}, {a + "x\n" + a + "x\n" + a + "x\n"}},
       "x\nx\nx\n",
       "2030-01-01T00:00:01.1Z"},
      {"a rotated log resent from the resume time only",
       {{a + "one\n" + b + "two\n"}, {b + "two\n" + c + "three\n"}},
       "one\ntwo\nthree\n",
       "2030-01-01T00:00:02Z"},
      {"no time stamps", {{"one\ntw"}, {"one\ntwo\n", "three"}}, "one\ntwo\nthree", ""},
      {"a line that only looks like a time at first",
       {{"2030-01-01 is a date\n" + c + "2030-01-01T00:00:02Z is a time\n"}},
       "2030-01-01 is a date\n2030-01-01T00:00:02Z is a time\n",
       "2030-01-01T00:00:02Z"},
      {"an empty line and a blank one",
       {{a + "\n" + b + " \n"}},
       "\n \n",
       "2030-01-01T00:00:01.2Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogResume resume;
    std::string out;
    for (const std::vector<std::string>& follow : row.follows) {
      resume.newFollow();
      for (const std::string& chunk : follow)
        resume.take(chunk, &out);
    }
    EXPECT_EQ(out, row.delivered);
    EXPECT_EQ(resume.sinceTime(), row.sinceTime);
  }
}

// Random logs cut at random places, each follow resent from the start of the resume time's
// second (as the API server does): the caller still gets the log once.
TEST(LogResume, RandomCutsAndResendsDeliverTheLogOnce) {
  testing_support::forEachRandomInput(0x10651e5a11ce, [](testing_support::RandomInput& random) {
    // Lines stamped over a few seconds, several to an instant.
    std::vector<std::pair<std::string, std::string>> stamped;
    std::string plain;
    std::int64_t nanoseconds = 0;
    for (std::size_t i = 1 + random.below(40); i > 0; --i) {
      if (random.oneIn(3))
        nanoseconds += static_cast<std::int64_t>(random.below(1500000000));
      char stamp[64];
      std::snprintf(stamp, sizeof(stamp), "2030-01-01T00:00:%02lld.%09lldZ",
                    static_cast<long long>(nanoseconds / 1000000000),
                    static_cast<long long>(nanoseconds % 1000000000));
      std::string text = random.bytes(20);
      for (char& ch : text) {
        if (ch == '\n')
          ch = '.';
      }
      text += "\n";
      stamped.emplace_back(stamp, text);
      plain += text;
    }
    LogResume resume;
    std::string out;
    bool first = true;
    bool whole = false;
    for (int follows = 0; follows < 50 && !whole; ++follows) {
      // The server resends from the second of the resume time on.
      std::string sent;
      const std::string since = resume.sinceTime();
      for (const auto& [stamp, text] : stamped) {
        if (first || stamp.substr(0, 19) >= since.substr(0, 19))
          sent += stamp + " " + text;
      }
      first = false;
      resume.newFollow();
      // Cut short somewhere, in chunks of any size, except now and then.
      const std::size_t cut = random.oneIn(4) ? sent.size() : random.below(sent.size() + 1);
      for (std::size_t at = 0; at < cut;) {
        const std::size_t size = std::min(cut - at, 1 + random.below(30));
        resume.take(std::string_view(sent).substr(at, size), &out);
        at += size;
      }
      whole = cut == sent.size();
    }
    if (whole) {
      EXPECT_EQ(out, plain);
    } else {
      EXPECT_EQ(plain.rfind(out, 0), 0u) << "delivered what the log does not hold: " << out;
    }
  });
}

TEST(KubernetesOutputStream, ResentLogReachesTheCallerOnceInOrderThenCompletes) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  const std::string log = randomLog(3 << 20, 7);
  cluster.fake.appendLog("pod-1", kContainer, log);
  // The first follow ends after 1 MiB; the next sends the log again from the second of the
  // last line delivered (here: all of it) and stays open.
  cluster.fake.logFollows("pod-1", kContainer, 1, 65536, {1 << 20});
  OutputRecorder recorder;
  TestClock clock(60);
  const JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder, {clock.clock(), {}});
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(recorder.waitForOutput(log.size()));
  containerEnds(cluster, "pod-1", job);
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
  // The third follow, opened once the job had ended, read the log to its end.
  const std::vector<std::string> follows =
      cluster.requestsTo("/api/v1/namespaces/default/pods/pod-1/log");
  ASSERT_EQ(follows.size(), 3u);
  for (std::size_t i = 0; i < follows.size(); ++i) {
    const std::string& uri = follows[i];
    EXPECT_TRUE(has(uri, "follow=true")) << uri;
    EXPECT_TRUE(has(uri, "container=vx-launcher-container")) << uri;
    EXPECT_TRUE(has(uri, "timeoutSeconds=180")) << uri;
    EXPECT_TRUE(has(uri, "timestamps=true")) << uri;
    EXPECT_EQ(has(uri, "&sinceTime=20"), i > 0) << uri;
  }
}

// A follow that the server, a proxy or the client's time-out ends while the job runs, however
// soon after its first output, is reopened; no line is lost or repeated, and the stream
// completes after the container ended.
TEST(KubernetesOutputStream, FollowsEndedAfterOneTenOrThirtySecondsLoseNoLine) {
  Cluster cluster;
  int row = 0;
  for (const std::uint32_t timeout : {180u, 9u}) {
    for (const int seconds : {1, 10, 30}) {
      SCOPED_TRACE(std::to_string(timeout) + " s time-out, ended after " + std::to_string(seconds) +
                   " s");
      const std::string id = "job-" + std::to_string(row);
      const std::string pod = "pod-" + std::to_string(row++);
      cluster.fake.seed("pods", podText(pod, id));
      test_support::LogCapture log;
      OutputRecorder recorder;
      TestClock clock;
      const JobPtr job = runningJob(id);
      auto stream = makeStream(cluster, id, job, recorder, {clock.clock(), {}}, timeout);
      ASSERT_FALSE(stream->init());
      for (int i = 1; i <= 4; ++i)
        cluster.fake.appendLog(pod, kContainer, line(i));
      ASSERT_TRUE(recorder.waitForOutput(lines(1, 4).size()));
      clock.advance(seconds);
      EXPECT_EQ(cluster.fake.closeFollows(pod, kContainer), 1);
      for (int i = 5; i <= 10; ++i)
        cluster.fake.appendLog(pod, kContainer, line(i));
      ASSERT_TRUE(recorder.waitForOutput(lines(1, 10).size()));
      containerEnds(cluster, pod, job);
      ASSERT_TRUE(recorder.waitForEnd());
      EXPECT_TRUE(recorder.completed);
      EXPECT_EQ(recorder.output, lines(1, 10));
      EXPECT_EQ(log.count(LogLevel::DEBUG,
                          {"Job outputstream ended - attempting to reconnect", "jobName: " + id,
                           "streamDuration: " + std::to_string(seconds)}),
                1u);
      EXPECT_FALSE(log.contains(LogLevel::DEBUG, "too quickly"));
      EXPECT_EQ(cluster.follows(pod), 3u);
    }
  }
}

// The node rotates the container's log mid-job: a follow reopened afterwards finds only the
// new file, and still every line reaches the caller once.
TEST(KubernetesOutputStream, ALogRotatedMidJobLosesNothing) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  OutputRecorder recorder;
  const JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder);
  ASSERT_FALSE(stream->init());
  for (int i = 1; i <= 4; ++i)
    cluster.fake.appendLog("pod-1", kContainer, line(i));
  ASSERT_TRUE(recorder.waitForOutput(lines(1, 4).size()));
  cluster.fake.rotateLog("pod-1", kContainer);
  for (int i = 5; i <= 7; ++i)
    cluster.fake.appendLog("pod-1", kContainer, line(i));
  ASSERT_TRUE(recorder.waitForOutput(lines(1, 7).size()));
  EXPECT_EQ(cluster.fake.closeFollows("pod-1", kContainer), 1);
  for (int i = 8; i <= 10; ++i)
    cluster.fake.appendLog("pod-1", kContainer, line(i));
  ASSERT_TRUE(recorder.waitForOutput(lines(1, 10).size()));
  containerEnds(cluster, "pod-1", job);
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_TRUE(recorder.completed);
  EXPECT_EQ(recorder.output, lines(1, 10));
}

// The API server restarts mid-follow: the follow is cut, the next ones are refused until the
// server is back; the stream asks again with the watches' delays and resumes where it stopped.
TEST(KubernetesOutputStream, AnApiServerRestartedMidFollowLosesNothing) {
  Cluster cluster;
  cluster.fake.seed("pods", podText("pod-1", "job-1"));
  test_support::LogCapture log;
  OutputRecorder recorder;
  const JobPtr job = runningJob("job-1");
  auto stream = makeStream(cluster, "job-1", job, recorder);
  ASSERT_FALSE(stream->init());
  cluster.fake.appendLog("pod-1", kContainer, lines(1, 3));
  ASSERT_TRUE(recorder.waitForOutput(lines(1, 3).size()));
  cluster.fake.restart(600);
  // Written while the server is down: the node keeps the log.
  for (int i = 4; i <= 6; ++i)
    cluster.fake.appendLog("pod-1", kContainer, line(i));
  ASSERT_TRUE(recorder.waitForOutput(lines(1, 6).size()));
  cluster.fake.appendLog("pod-1", kContainer, lines(7, 8));
  ASSERT_TRUE(recorder.waitForOutput(lines(1, 8).size()));
  containerEnds(cluster, "pod-1", job);
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_TRUE(recorder.completed);
  EXPECT_EQ(recorder.output, lines(1, 8));
  EXPECT_FALSE(log.contains(LogLevel::WARNING, "Giving up"));
}

TEST(KubernetesOutputStream, CompletesWhenAFollowOpenedAfterTheJobEndedEnds) {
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
    // The container ends after one more piece; the stream learns it one of three ways.
    cluster.fake.appendLog(pod, kContainer, "second");
    ASSERT_TRUE(recorder.waitForOutput(12));
    if (how == "endStream")
      stream->endStream();
    else if (how == "dropped")
      job.reset();
    else
      setStatus(job, "Killed");
    EXPECT_FALSE(recorder.completed);
    // The follow open since before the end is not trusted to have read the log to its end:
    // one more, opened after it, is.
    cluster.fake.endLog(pod, kContainer);
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_TRUE(recorder.completed);
    EXPECT_EQ(recorder.output, "first second");
    EXPECT_EQ(cluster.follows(pod), 2u);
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

// What cannot be followed ends the request with the SDK's error, or, after some output, with
// a completion: no pods, a failing listing, a pod or container the server does not know.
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
      {"pod gone before output",
       [&](const std::string& id, const std::string& pod) {
         cluster.fake.seed("pods", podText(pod, id));
         cluster.fake.failNext("GET", logPath + pod + "/log", 1, 404,
                               R"({"kind":"Status","code":404})");
       },
       "received non-streaming response", false, ""},
      // The first follow sends the output and ends; the next finds no pod.
      {"pod gone after output",
       [&](const std::string& id, const std::string& pod) {
         cluster.fake.seed("pods", podText(pod, id));
         cluster.fake.appendLog(pod, kContainer, "some output\n");
       },
       "", true, "some output\n"},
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
    if (c.name == "pod gone after output") {
      ASSERT_TRUE(recorder.waitForOutput(c.output.size()));
      cluster.fake.failNext("GET", logPath + pod + "/log", 1, 404,
                            R"({"kind":"Status","code":404})");
      EXPECT_EQ(cluster.fake.closeFollows(pod, kContainer), 1);
    }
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

// A server that ends every follow without new output is asked again after 100 ms, doubling to
// 5 s, as the watches are; a follow that delivers starts the count again.
TEST(KubernetesOutputStream, FollowsWithoutNewOutputAreReopenedAfterGrowingDelays) {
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
  // The next follow sends the log and stays open until the server ends it; the one after it
  // sends that line again, which is nothing new.
  cluster.fake.appendLog("pod-1", kContainer, "text\n");
  cluster.fake.logFollows("pod-1", kContainer, 0, 0, {});
  ASSERT_TRUE(timers.last()->fire());
  ASSERT_TRUE(recorder.waitForOutput(5));
  EXPECT_EQ(cluster.fake.closeFollows("pod-1", kContainer), 1);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return cluster.follows("pod-1") == 10; }));
  ASSERT_TRUE(endOpenFollow(cluster, "pod-1"));
  ASSERT_TRUE(timers.waitArmed());
  EXPECT_EQ(timers.last()->duration(), boost::posix_time::milliseconds(100));

  // Once the job has ended, the next follow reads the rest of the log and completes it.
  containerEnds(cluster, "pod-1", job);
  ASSERT_TRUE(timers.last()->fire());
  ASSERT_TRUE(recorder.waitForEnd());
  EXPECT_TRUE(recorder.completed);
  EXPECT_EQ(cluster.follows("pod-1"), 11u);
  EXPECT_EQ(recorder.output, "text\n");
}

// Follows that keep ending without new output are given up after kMaxFollowRetries of them in
// a row, with a WARNING naming the job: the request ends with what was delivered, or with the
// SDK's error when nothing was.
TEST(KubernetesOutputStream, FollowsThatNeverWorkAreGivenUpWithAWarning) {
  Cluster cluster;
  int row = 0;
  for (const bool output : {false, true}) {
    SCOPED_TRACE(output ? "after output" : "without output");
    const std::string id = "job-" + std::to_string(row);
    const std::string pod = "pod-" + std::to_string(row++);
    cluster.fake.seed("pods", podText(pod, id));
    if (output)
      cluster.fake.appendLog(pod, kContainer, "only line\n");
    else
      cluster.fake.logFollows(pod, kContainer, 0, 0, {}, 0);
    test_support::LogCapture log;
    OutputRecorder recorder;
    stream_test::Timers timers;
    const JobPtr job = runningJob(id);
    auto stream = makeStream(cluster, id, job, recorder, {{}, timers.factory()});
    ASSERT_FALSE(stream->init());
    if (output) {
      ASSERT_TRUE(recorder.waitForOutput(10));
      cluster.fake.logFollows(pod, kContainer, 0, 0, {}, 0);
      EXPECT_EQ(cluster.fake.closeFollows(pod, kContainer), 1);
    }
    for (std::uint32_t i = 1; i <= KubernetesOutputStream::kMaxFollowRetries; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(timers.waitArmed());
      ASSERT_TRUE(timers.last()->fire());
    }
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.completed, output);
    EXPECT_EQ(recorder.errors, output ? 0 : 1);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"Giving up on the output of job " + id +
                                            ": 30 follows of its log in a "
                                            "row ended without new output"}),
              1u);
    EXPECT_EQ(cluster.follows(pod), KubernetesOutputStream::kMaxFollowRetries + 1 + output);
  }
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

  // A running job whose last follows end at once, without new output: once the job has ended
  // the SDK holds the stream no longer, and the stream still reads the log to its end.
  cluster.fake.seed("pods", podText("pod-3", "job-3"));
  cluster.fake.appendLog("pod-3", kContainer, "running\n");
  JobPtr running = runningJob("job-3");
  api->addJob(running);
  communicator->dispatch(
      std::make_shared<plugins::JobOutputRequest>(9, "", "*", "job-3", "job-3", 2));
  const auto outputOf = [&responses](int requestId) {
    std::string text;
    for (core::json::Object response : responses.seen()) {
      if (response["requestId"].getInt() == requestId && !response["complete"].getBool())
        text += response["output"].getString();
    }
    return text;
  };
  ASSERT_TRUE(responses.waitFor(
      [&](const std::vector<core::json::Object>&) { return outputOf(9) == "running\n"; }));
  cluster.fake.logFollows("pod-3", kContainer, 0, 0, {}, 0);
  EXPECT_EQ(cluster.fake.closeFollows("pod-3", kContainer), 1);
  cluster.fake.appendLog("pod-3", kContainer, "last\n");
  // While the stream waits to follow again, the job ends.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return cluster.follows("pod-3") >= 3; }));
  api->updateStatus(running, "Finished");
  cluster.fake.logFollows("pod-3", kContainer, 0, 0, {});
  cluster.fake.endLog("pod-3", kContainer);
  ASSERT_TRUE(responses.waitFor([](const std::vector<core::json::Object>& seen) {
    for (core::json::Object response : seen) {
      if (response["requestId"].getInt() == 9 && response["complete"].getBool())
        return true;
    }
    return false;
  }));
  EXPECT_EQ(outputOf(9), "running\nlast\n");
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
