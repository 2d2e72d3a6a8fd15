// The plugin conformance suite: every case is written once and runs for each plugin
// description, driving the plugin only through the built launcher over HTTP.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <core/StringUtils.hpp>

#include <conformance/PluginDescription.hpp>
#include <conformance/Session.hpp>

#include <testing/LargeOutput.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "TestPrograms.hpp"

namespace conformance_test {

conformance::Programs testPrograms() {
  conformance::Programs programs;
  programs.launcher = VX_LAUNCHER;
  programs.signingKey = VX_REQUEST_SIGNING_KEY;
  programs.sdkTestPlugin = VX_SDK_TEST_PLUGIN;
  programs.localPlugin = VX_LOCAL_PLUGIN;
  programs.slurmPlugin = VX_SLURM_PLUGIN;
  programs.drastel = VX_DRASTEL;
  programs.kubernetesPlugin = VX_KUBERNETES_PLUGIN;
  programs.fakeKubeApi = VX_FAKE_KUBE_API;
  programs.fakeKubeApiCerts = VX_FAKE_KUBE_API_CERTS;
  return programs;
}

// The plugin set here is the Local one, whichever plugin a conformance case is running for.
SampleLauncherPaths samplePaths() {
  SampleLauncherPaths paths;
  paths.sourceDir = VX_SOURCE_DIR;
  paths.launcher = VX_LAUNCHER;
  paths.buildSigningKey = VX_REQUEST_SIGNING_KEY;
  paths.plugin = VX_LOCAL_PLUGIN;
  paths.drastel = VX_DRASTEL;
  return paths;
}

namespace {

using conformance::Answer;
using conformance::decodedJobId;
using conformance::PluginDescription;
using conformance::RecipeJob;
using conformance::Session;
using conformance::Stream;
using conformance::Transport;
using namespace std::chrono_literals;

// The parameter of the suites. A new value needs a case in PrintTo, describe and pluginName and a
// place in the INSTANTIATE lists; the latter two functions treat a value without a case as the
// Slurm plugin.
enum class Plugin { SdkTestPlugin, LocalPlugin, SlurmPlugin, KubernetesPlugin };

// GoogleTest finds this through the namespace of Plugin, so it must stay beside the enum; without
// it a failure would show the parameter as raw bytes or a number.
void PrintTo(Plugin plugin, std::ostream* out) {
  switch (plugin) {
    case Plugin::SdkTestPlugin:
      *out << "sdk-test-plugin";
      break;
    case Plugin::LocalPlugin:
      *out << "Local plugin";
      break;
    case Plugin::SlurmPlugin:
      *out << "Slurm plugin";
      break;
    case Plugin::KubernetesPlugin:
      *out << "Kubernetes plugin";
      break;
  }
}

// Builds a new description on each call, so a Kubernetes case gets its own fake API rather than
// sharing one. Slurm is returned after the switch, which gives every path a return value.
PluginDescription describe(Plugin plugin) {
  switch (plugin) {
    case Plugin::SdkTestPlugin:
      return conformance::sdkTestPlugin(testPrograms());
    case Plugin::LocalPlugin:
      return conformance::localPlugin(testPrograms());
    case Plugin::KubernetesPlugin:
      return conformance::kubernetesPlugin(testPrograms());
    case Plugin::SlurmPlugin:
      break;
  }
  return conformance::slurmPlugin(testPrograms());
}

bool hasMember(const core::json::Object& object, const std::string& name) {
  return object.find(name) != object.end();
}

// An absent member and one that is not a string both read as the empty string, so comparing with
// "" also accepts a missing member. Taken by value because operator[] is used on it.
std::string text(core::json::Object object, const std::string& name) {
  return hasMember(object, name) && object[name].isString() ? object[name].getString()
                                                            : std::string();
}

// The jobs of GET /v1/jobs (with a query), by encoded id.
std::set<std::string> listedIds(const Session& session, const std::string& query = "") {
  // A body that is not an array gives the empty set, just as an empty list does. Being a set, it
  // drops the order of the jobs and any repeated id.
  std::set<std::string> ids;
  const core::json::Value list = session.request("GET", "/v1/jobs" + query).json();
  if (!list.isArray())
    return ids;
  for (const core::json::Value& job : list.getArray()) {
    if (job.isObject())
      ids.insert(text(job.getObject(), "id"));
  }
  return ids;
}

// The text of one output type in an output stream's chunks.
std::string outputOf(const Stream& stream, const std::string& type) {
  // Joins the pieces in the order they came, so it does not matter where the plugin cut the text:
  // chunks "first o" and "ut\n" compare equal to "first out\n".
  std::string output;
  for (core::json::Object chunk : stream.objects()) {
    if (text(chunk, "outputType") == type)
      output += text(chunk, "output");
  }
  return output;
}

// The output an ended stream of `job` must have given for the types asked for (`out` and `err`
// of them); a plugin with mixed output gives all of it as "mixed" whatever was asked for.
void expectOutput(const PluginDescription& description, const Stream& stream, const RecipeJob& job,
                  const std::string& out, const std::string& err) {
  // The job prints its stdout text before its stderr text, so mixed output has one expected order:
  // "a\n" and "b\n" give "a\nb\n". Chunks labelled stdout or stderr must then not occur at all.
  if (description.mixedOutput) {
    EXPECT_EQ(outputOf(stream, "mixed"), job.stdoutText + job.stderrText);
    EXPECT_EQ(outputOf(stream, "stdout") + outputOf(stream, "stderr"), "");
    return;
  }
  EXPECT_EQ(outputOf(stream, "stdout"), out);
  EXPECT_EQ(outputOf(stream, "stderr"), err);
}

// A stopped job may end in different states depending on the plugin, so a case that stops one
// accepts any of these four.
bool isFinal(const std::string& status) {
  return status == "Finished" || status == "Killed" || status == "Failed" || status == "Canceled";
}

// Each case describes its plugin in SetUp, which may skip it, then gets a fresh launcher from
// started() and brings jobs to Running with runningJob(). Expectations that differ between plugins
// are read from description_, so the case bodies need not name a plugin.
class Conformance : public ::testing::TestWithParam<Plugin> {
 protected:
  // GTEST_SKIP returns from SetUp at once and the body of the case is not run, so no launcher is
  // started for a plugin that cannot run here.
  void SetUp() override {
    description_ = describe(GetParam());
    if (description_.needsRoot && ::geteuid() != 0)
      GTEST_SKIP() << description_.name << " needs root (its jobs run as the test accounts)";
    if (description_.needsSlurm)
      VX_REQUIRE_SLURM();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterized case carries its parameter:
    // "ClusterInfoNamesTheCluster/LocalPlugin" is cut to "ClusterInfoNamesTheCluster", the form
    // the two case lists use.
    const std::string caseName = name.substr(0, name.find('/'));
    const std::vector<std::string>& on = description_.casesOn;
    const std::vector<std::string>& notYet = description_.casesNotYet;
    // An empty casesOn means that the plugin takes part in all cases; a filled one admits just
    // those named. casesNotYet excludes a case either way.
    if ((!on.empty() && std::find(on.begin(), on.end(), caseName) == on.end()) ||
        std::find(notYet.begin(), notYet.end(), caseName) != notYet.end())
      GTEST_SKIP() << description_.name << " does not take part in " << caseName << " yet";
  }

  // Returns null after recording the failure, since a function that returns a value cannot use the
  // ASSERT macros. Callers must check the pointer before using it.
  std::unique_ptr<Session> started(Transport transport = Transport::Tcp) {
    auto session = std::make_unique<Session>(description_, testPrograms(), transport, layout());
    if (!session->start()) {
      ADD_FAILURE() << "the launcher did not start:\n" << session->launcherLog();
      return nullptr;
    }
    return session;
  }

  // A submitted job that is Running; empty id when a step failed (the failure is recorded).
  RecipeJob runningJob(Session& session, const std::string& out = "out text\n",
                       const std::string& err = "err text\n") {
    RecipeJob job = session.newJob(out, err);
    std::string reason;
    if (!session.submitRunning(job, &reason)) {
      ADD_FAILURE() << reason << "\n" << session.launcherLog();
      // The submission may have succeeded before a later step failed, so the id is cleared to make
      // the caller's check on it stop the case.
      job.encodedId.clear();
    }
    return job;
  }

  void finish(Session& session, const RecipeJob& job) {
    // ASSERT leaves this helper, not the case that called it: a failed finishing step is recorded,
    // the wait below is skipped, and the caller goes on.
    ASSERT_TRUE(description_.recipe.finish(session, job));
    EXPECT_TRUE(session.waitForStatus(job, description_.finishedStatus))
        << session.request("GET", "/v1/jobs/" + job.encodedId).body;
  }

  // The cases instantiated under "TwoHosts" run on two hosts of one job space.
  static conformance::Layout layout() {
    const std::string suite =
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    // The instantiation prefix leads the suite name, so "TwoHosts/Conformance" gives two hosts and
    // "Plugins/Conformance" one. Renaming that instantiation would quietly turn its cases into
    // runs on one host.
    return suite.rfind("TwoHosts/", 0) == 0 ? conformance::Layout::TwoHosts
                                            : conformance::Layout::OneHost;
  }

  PluginDescription description_;
};

// Looks at the submission's own answer and does not wait for the job to run, so its status need
// not be a particular one, just not empty.
TEST_P(Conformance, SubmitAnswersTheJobWithItsEncodedIdAndCluster) {
  auto session = started();
  ASSERT_TRUE(session);
  RecipeJob job = session->newJob("a\n", "b\n");
  const Answer answer = session->submit(job);
  ASSERT_EQ(answer.status, 200) << answer.body;
  core::json::Object submitted = answer.object();
  EXPECT_EQ(text(submitted, "cluster"), session->cluster());
  EXPECT_EQ(text(submitted, "name"), "conformance");
  EXPECT_EQ(text(submitted, "user"), description_.jobUser);
  const std::string decoded = decodedJobId(text(submitted, "id"));
  // The decoded id is the cluster name, a colon and the plugin's own id. "Conformance:" is 12
  // characters, so the size check below asks for at least 13, that is, a plugin id that is not
  // empty.
  EXPECT_EQ(decoded.rfind(session->cluster() + ":", 0), 0u) << text(submitted, "id");
  EXPECT_GT(decoded.size(), session->cluster().size() + 1);
  EXPECT_FALSE(text(submitted, "status").empty()) << answer.body;
}

// Leaves one job running and finishes another, so that each filter has something to include and
// something to leave out.
TEST_P(Conformance, StateListsAndFiltersJobsAndShowsOneJob) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob running = runningJob(*session);
  ASSERT_FALSE(running.encodedId.empty());
  const RecipeJob done = runningJob(*session);
  ASSERT_FALSE(done.encodedId.empty());
  finish(*session, done);

  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  // The bar joins statuses as alternatives. The Suspended query must find nothing, which would
  // fail if an unknown or unmatched filter were simply ignored.
  const std::vector<Case> cases{
      {"", {running.encodedId, done.encodedId}},
      {"?status=Running", {running.encodedId}},
      {"?status=" + description_.finishedStatus, {done.encodedId}},
      {"?status=Running|" + description_.finishedStatus, {running.encodedId, done.encodedId}},
      {"?status=Suspended", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(listedIds(*session, c.query), c.expected);
  }

  // Every listed job carries its cluster; "fields" narrows what the plugin reports.
  const core::json::Value list = session->request("GET", "/v1/jobs?fields=id,status").json();
  ASSERT_TRUE(list.isArray());
  for (const core::json::Value& value : list.getArray()) {
    core::json::Object job = value.getObject();
    // The cluster is present although the query did not name it, while the command, which was not
    // named either, must be gone.
    EXPECT_EQ(text(job, "cluster"), session->cluster());
    EXPECT_TRUE(hasMember(job, "status"));
    EXPECT_FALSE(hasMember(job, "command")) << job.write();
  }

  const Answer one = session->request("GET", "/v1/jobs/" + running.encodedId);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(text(one.object(), "id"), running.encodedId);
  EXPECT_EQ(text(one.object(), "cluster"), session->cluster());
  EXPECT_EQ(text(one.object(), "status"), "Running");

  // Another caller does not see the job.
  const Answer foreign = session->requestAs("vx-bob", "GET", "/v1/jobs/" + running.encodedId);
  // A job of somebody else is answered as one that is not found, not as one that is forbidden.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(foreign.errorCode(), 3);
  EXPECT_EQ(foreign.message(), "Job not found");
}

TEST_P(Conformance, StatusStreamOfOneJobFollowsItToTheEnd) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob job = runningJob(*session);
  ASSERT_FALSE(job.encodedId.empty());
  auto stream = session->openStream("/v1/jobs/" + job.encodedId + "/status");
  // The first chunk shows that the stream is following the job, so what the finishing step brings
  // about arrives as a change and not as the state at opening.
  ASSERT_TRUE(stream->waitForChunks(1)) << session->launcherLog();
  EXPECT_EQ(stream->status(), 200);
  // Uses the recipe directly instead of finish(), so the final status is awaited through the
  // stream under test and not by polling the job.
  ASSERT_TRUE(description_.recipe.finish(*session, job));
  ASSERT_TRUE(stream->waitFor(
      [&](const Stream&) {
        const auto objects = stream->objects();
        return !objects.empty() && text(objects.back(), "status") == description_.finishedStatus;
      },
      60s))
      << stream->chunks().size();
  for (const std::string& chunk : stream->chunks()) {
    // Checked first because back() on an empty string is undefined. The newline shows that a chunk
    // carries its message through to the end and is not cut off in the middle.
    ASSERT_FALSE(chunk.empty());
    EXPECT_EQ(chunk.back(), '\n') << chunk;
  }
  for (core::json::Object chunk : stream->objects()) {
    EXPECT_EQ(text(chunk, "id"), job.encodedId) << chunk.write();
    // The cluster is expected in the answers of GET /v1/jobs but not in the messages of a status
    // stream.
    EXPECT_FALSE(hasMember(chunk, "cluster")) << chunk.write();
  }
  // A status stream does not end by itself.
  EXPECT_FALSE(stream->complete());
}

// The ids of status chunks with a given status.
std::set<std::string> idsWithStatus(const Stream& stream, const std::string& status) {
  // Looks at all chunks so far, not at the latest for each job, so a job that has since moved on
  // still counts for the statuses it had.
  std::set<std::string> ids;
  for (core::json::Object chunk : stream.objects()) {
    if (text(chunk, "status") == status)
      ids.insert(text(chunk, "id"));
  }
  return ids;
}

TEST_P(Conformance, StatusStreamOfAllJobsShowsEveryJobAndItsChanges) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob first = runningJob(*session);
  ASSERT_FALSE(first.encodedId.empty());
  // The jobs there are when the stream opens come first.
  auto stream = session->openStream("/v1/jobs/status");
  // Waiting for the first job here keeps the two halves apart: the second job is submitted when
  // the stream has already delivered what was there at its opening.
  ASSERT_TRUE(stream->waitFor(
      [&](const Stream&) { return idsWithStatus(*stream, "Running").count(first.encodedId) == 1; },
      60s))
      << stream->chunks().size() << " chunks\n"
      << session->launcherLog();
  // Then what happens to jobs submitted later.
  const RecipeJob second = runningJob(*session);
  ASSERT_FALSE(second.encodedId.empty());
  // Waits for the end by polling, after which the stream is given its own time to show the same
  // change.
  finish(*session, second);
  EXPECT_TRUE(stream->waitFor(
      [&](const Stream&) {
        return idsWithStatus(*stream, description_.finishedStatus).count(second.encodedId) == 1;
      },
      60s))
      << stream->chunks().size() << " chunks";
  for (core::json::Object chunk : stream->objects()) {
    EXPECT_FALSE(hasMember(chunk, "cluster")) << chunk.write();
  }
  EXPECT_EQ(stream->status(), 200);
  EXPECT_FALSE(stream->complete());
}

TEST_P(Conformance, OutputStreamGivesEachOutputTypeAndEndsWithTheJob) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob job = runningJob(*session, "first out\nsecond out\n", "the err\n");
  ASSERT_FALSE(job.encodedId.empty());

  // Followed while the job runs: the stream ends when the job does.
  auto live = session->openStream("/v1/jobs/" + job.encodedId + "/output");
  const bool mixed = description_.mixedOutput;
  ASSERT_TRUE(live->waitFor(
      [&](const Stream&) {
        // With separate outputs just the stdout text is awaited while the job runs; the stderr
        // text is checked after the end, when nothing can still be under way.
        return mixed ? outputOf(*live, "mixed") == job.stdoutText + job.stderrText
                     : outputOf(*live, "stdout") == job.stdoutText;
      },
      60s))
      << live->body();
  finish(*session, job);
  ASSERT_TRUE(live->waitForEnd()) << session->launcherLog();
  EXPECT_TRUE(live->complete());
  EXPECT_FALSE(live->malformed());
  expectOutput(description_, *live, job, job.stdoutText, job.stderrText);

  struct Case {
    std::string query;
    std::string out;
    std::string err;
  };
  // These streams are opened after the job ended and must still give its output from the
  // beginning. The type is accepted in capitals, and leaving it out means the same as "both".
  const std::vector<Case> cases{
      {"?type=stdout", job.stdoutText, ""},
      {"?type=STDERR", "", job.stderrText},
      {"?type=both", job.stdoutText, job.stderrText},
      {"", job.stdoutText, job.stderrText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto stream = session->openStream("/v1/jobs/" + job.encodedId + "/output" + c.query);
    ASSERT_TRUE(stream->waitForEnd());
    EXPECT_TRUE(stream->complete());
    EXPECT_EQ(stream->status(), 200);
    expectOutput(description_, *stream, job, c.out, c.err);
    for (core::json::Object chunk : stream->objects()) {
      // An output chunk without text would tell the caller nothing, so none may appear, not even
      // for a job that is already over.
      EXPECT_FALSE(text(chunk, "output").empty()) << chunk.write();
    }
  }
}

// A job's output need not be UTF-8, while every message from a plugin must be: such output
// streams with U+FFFD in its place, and the plugin and the other jobs go on undisturbed.
TEST_P(Conformance, OutputThatIsNotUtf8StreamsReplacedAndThePluginGoesOn) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob other = runningJob(*session);
  ASSERT_FALSE(other.encodedId.empty());
  // Taken before the odd output exists, to compare with at the end: a plugin that fell over and
  // was restarted would have another process id.
  const pid_t plugin = session->pluginPid();
  const RecipeJob job = runningJob(*session, "caf\xE9\n", "\xFF\xFE\n");
  ASSERT_FALSE(job.encodedId.empty());

  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A copy carries the expected texts, because expectOutput reads them from the job when output is
  // mixed; `job` itself keeps the bytes it was submitted with. The byte E9 before a newline is an
  // unfinished sequence and gives one U+FFFD, while FF and FE cannot occur in UTF-8 and give one
  // each, so two.
  RecipeJob shown = job;
  shown.stdoutText = "caf" + r + "\n";
  shown.stderrText = r + r + "\n";
  auto stream = session->openStream("/v1/jobs/" + job.encodedId + "/output");
  const bool mixed = description_.mixedOutput;
  ASSERT_TRUE(stream->waitFor(
      [&](const Stream&) {
        return mixed ? outputOf(*stream, "mixed") == shown.stdoutText + shown.stderrText
                     : outputOf(*stream, "stdout") == shown.stdoutText &&
                           outputOf(*stream, "stderr") == shown.stderrText;
      },
      60s))
      << stream->body() << "\n"
      << session->launcherLog();
  finish(*session, job);
  ASSERT_TRUE(stream->waitForEnd()) << session->launcherLog();
  EXPECT_TRUE(stream->complete());
  EXPECT_FALSE(stream->malformed());
  expectOutput(description_, *stream, shown, shown.stdoutText, shown.stderrText);

  // The same process id and a neighbour that is still Running show that neither the plugin nor the
  // other job was disturbed.
  EXPECT_EQ(session->pluginPid(), plugin);
  EXPECT_EQ(text(session->request("GET", "/v1/jobs/" + other.encodedId).object(), "status"),
            "Running");
  finish(*session, other);
}

// A job that writes a lot as fast as it can and ends at once, followed while it runs: the
// stream ends only after the last byte, and holds every byte, in order. The size is
// VX_LARGE_OUTPUT_MB (small by default: the whole path runs under the sanitizers).
TEST_P(Conformance, OutputStreamFollowsALargeFastOutputToItsEnd) {
  auto session = started();
  ASSERT_TRUE(session);
  test_support::LargeOutput large(test_support::LargeOutput::bytesFromEnvironment(8));
  // Empty texts, so the large output is all there is and can be compared from its first byte.
  RecipeJob job = session->newJob("", "");
  // Must be set before the submission, because the recipe may build it into the job's command. It
  // does not run until the finishing step, by which time the stream is open.
  job.then = large.command();
  std::string reason;
  ASSERT_TRUE(session->submitRunning(job, &reason)) << reason << "\n" << session->launcherLog();
  auto stream = session->openStream("/v1/jobs/" + job.encodedId + "/output");
  // Hides the fixture's started() for the rest of this case. The clock starts before the finishing
  // step, so the time includes the wait until the job notices it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(description_.recipe.finish(*session, job));
  // The chunks are handled one by one as they arrive and appended to `large`, which does the
  // comparing. Chunks that are not JSON objects and those of stderr are passed over, so they do
  // not shift the position of the compared bytes.
  const bool complete = stream->streamChunks([&](const std::string& chunk) {
    core::json::Value value;
    if (value.parse(chunk) || !value.isObject())
      return;
    const std::string type = text(value.getObject(), "outputType");
    if (type == "stdout" || type == "mixed")
      large.append(text(value.getObject(), "output"));
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ streamed ] " << description_.name << ": " << large.seen() << " of "
            << large.bytes() << " bytes in " << seconds << " s ("
            << static_cast<double>(large.seen()) / 1048576.0 / seconds << " MiB/s)" << std::endl;
  EXPECT_TRUE(complete) << session->launcherLog();
  EXPECT_EQ(stream->status(), 200);
  // The result is a position rather than the texts themselves, since printing two outputs of
  // several megabytes would help nobody.
  EXPECT_TRUE(large.whole()) << "first difference at byte " << large.firstDifference() << " of "
                             << large.bytes() << ", " << large.seen() << " streamed";
  EXPECT_TRUE(session->waitForStatus(job, description_.finishedStatus));
}

// The texts of the status chunks of a stream, in order.
std::vector<std::string> statusesOf(const Stream& stream) {
  // Keeps repeats and order, unlike idsWithStatus, because the caller has to see one status come
  // after another.
  std::vector<std::string> statuses;
  for (core::json::Object chunk : stream.objects())
    statuses.push_back(text(chunk, "status"));
  return statuses;
}

// A job suspended and resumed back to back: its status stream shows both changes, in order,
// and ends on the job's last status. A plugin whose control statuses show after the answer is
// given the time to show the first.
TEST_P(Conformance, BackToBackStatusChangesBothReachTheStatusStream) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob job = runningJob(*session);
  ASSERT_FALSE(job.encodedId.empty());
  auto stream = session->openStream("/v1/jobs/" + job.encodedId + "/status");
  ASSERT_TRUE(stream->waitForChunks(1)) << session->launcherLog();
  const Answer suspended = session->control(job, "suspend");
  ASSERT_EQ(suspended.status, 200) << suspended.body;
  // A plugin that learns statuses by polling could miss a suspension undone before its next poll,
  // and with two hosts the change must first reach A. For the others the resume follows the answer
  // directly, which is the harder case.
  if (description_.statusAfterAnswer || layout() == conformance::Layout::TwoHosts) {
    ASSERT_TRUE(session->waitForStatus(job, "Suspended"));
  }
  const Answer resumed = session->control(job, "resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_TRUE(stream->waitFor(
      [&](const Stream&) {
        const std::vector<std::string> statuses = statusesOf(*stream);
        const auto suspendedAt = std::find(statuses.begin(), statuses.end(), "Suspended");
        // Wants Suspended, a Running after it and Running as the last: "Running Suspended Running"
        // passes, while "Running" or "Running Suspended" goes on waiting. The first test also
        // guards back(), since a list in which Suspended was found is not empty.
        return suspendedAt != statuses.end() &&
               std::find(suspendedAt, statuses.end(), "Running") != statuses.end() &&
               statuses.back() == "Running";
      },
      60s))
      << core::string_utils::join(statusesOf(*stream), " ");
  finish(*session, job);
}

// A suspend and a kill of the same jobs sent at the same moment: whichever the plugin takes
// first, every job ends killed and stays so.
TEST_P(Conformance, SuspendAndKillSentAtOnceEndEveryJobKilled) {
  auto session = started();
  ASSERT_TRUE(session);
  std::vector<RecipeJob> jobs;
  // Eight jobs give sixteen requests at once, so that both orders of suspend and kill have a
  // chance to occur.
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(runningJob(*session));
    ASSERT_FALSE(jobs.back().encodedId.empty());
  }
  std::vector<std::thread> senders;
  // The threads hold references into `jobs`, so the vector must not grow until they are joined;
  // `operation` changes with the loop and is copied. Their answers are ignored, because a suspend
  // that arrives after the kill may well be refused.
  for (const RecipeJob& job : jobs) {
    for (const char* operation : {"suspend", "kill"})
      senders.emplace_back([&session, &job, operation] { session->control(job, operation); });
  }
  // Nothing between starting and joining the threads may leave the case, as an ASSERT would:
  // destroying a thread that is still joinable ends the whole program.
  for (std::thread& sender : senders)
    sender.join();
  for (const RecipeJob& job : jobs) {
    EXPECT_TRUE(session->waitForStatus(job, description_.killedStatus))
        << session->request("GET", "/v1/jobs/" + job.encodedId).body;
  }
  // A late change does not bring any of them back.
  std::this_thread::sleep_for(1s);
  // Read once without waiting: a suspension recorded late would show here as a job that had
  // already been seen killed and then changed.
  for (const RecipeJob& job : jobs) {
    EXPECT_EQ(text(session->request("GET", "/v1/jobs/" + job.encodedId).object(), "status"),
              description_.killedStatus);
  }
}

TEST_P(Conformance, ResourceStreamReportsSamplesOfARunningJob) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob job = runningJob(*session);
  ASSERT_FALSE(job.encodedId.empty());
  auto stream = session->openStream("/v1/jobs/" + job.encodedId + "/resourceUtilization");
  ASSERT_TRUE(stream->waitForChunks(1)) << session->launcherLog();
  EXPECT_EQ(stream->status(), 200);
  // A sample leaves out a figure the cluster did not have at that poll (Slurm's sstat now and
  // then prints no resident size), so one of the first few samples must have every figure.
  const auto hasEveryFigure = [&](core::json::Object sample) {
    // Asks for the member's presence alone, since the values depend on the machine and the moment.
    // An empty chunk object fails as soon as the description expects a figure.
    for (const std::string& member : description_.resourceMembers) {
      if (!hasMember(sample, member))
        return false;
    }
    return true;
  };
  EXPECT_TRUE(stream->waitFor(
      [&](const Stream& s) {
        // Goes over all samples so far each time, so a complete one counts even when a partial one
        // follows it.
        const std::vector<core::json::Object> samples = s.objects();
        return std::any_of(samples.begin(), samples.end(), hasEveryFigure);
      },
      30s))
      << "no sample with " << core::string_utils::join(description_.resourceMembers, ", ")
      << " among " << core::string_utils::join(stream->chunks(), " ");
  // The request id belongs to the exchange between launcher and plugin and must not reach the HTTP
  // caller.
  for (core::json::Object sample : stream->objects())
    EXPECT_FALSE(hasMember(sample, "requestId")) << sample.write();
  stream->close();
  // The launcher goes on serving after the caller left.
  EXPECT_EQ(session->request("GET", "/v1/jobs/" + job.encodedId).status, 200);
}

// Checks the shape of a control's answer with one job, then the exit code with another that ends
// through its recipe, because a stopped job need not end with the code of an ordinary finish.
TEST_P(Conformance, ControlAnswersItsResultAndEndsTheJob) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob job = runningJob(*session);
  ASSERT_FALSE(job.encodedId.empty());
  // Written in capitals on purpose of the check: the operation must be understood in either case,
  // and other cases send it in small letters.
  const Answer answer = session->control(job, "STOP");
  ASSERT_EQ(answer.status, 200) << answer.body;
  core::json::Object result = answer.object();
  EXPECT_TRUE(hasMember(result, "statusMessage")) << answer.body;
  ASSERT_TRUE(hasMember(result, "operationComplete")) << answer.body;
  // Just the type is checked, as a plugin may answer before the operation has taken effect; the
  // polling below waits for the actual end.
  EXPECT_TRUE(result["operationComplete"].isBool());
  for (const char* absent : {"id", "cluster", "requestId", "messageType"}) {
    EXPECT_FALSE(hasMember(result, absent)) << absent << " in " << answer.body;
  }
  std::string status;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        // Stored outside the lambda so that the failure message can show the last status seen.
        status = text(session->request("GET", "/v1/jobs/" + job.encodedId).object(), "status");
        return isFinal(status);
      },
      60s))
      << status;

  // The finished job of the recipe keeps its exit code, where the plugin sets one.
  const RecipeJob ended = runningJob(*session);
  ASSERT_FALSE(ended.encodedId.empty());
  finish(*session, ended);
  core::json::Object shown = session->request("GET", "/v1/jobs/" + ended.encodedId).object();
  // An optional: a description without an exit code skips the check, while one that holds 0 still
  // demands that the member is there and is 0.
  if (description_.exitCode) {
    ASSERT_TRUE(hasMember(shown, "exitCode")) << shown.write();
    EXPECT_EQ(shown["exitCode"].getInt(), *description_.exitCode);
  }
}

TEST_P(Conformance, NetworkAnswersAsThePluginDoes) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob job = runningJob(*session);
  ASSERT_FALSE(job.encodedId.empty());
  const Answer answer = session->request("GET", "/v1/jobs/" + job.encodedId + "/network");
  EXPECT_EQ(answer.status, description_.networkStatus) << answer.body;
  // The code is optional, so an expected 0 is a real expectation. errorCode() gives -1000 when the
  // body has none, so an answer lacking the code does not pass for 0.
  if (description_.networkErrorCode) {
    EXPECT_EQ(answer.errorCode(), *description_.networkErrorCode) << answer.body;
  }
  core::json::Object network = answer.object();
  // A plugin whose network answer is an error lists no members, and the loop then checks nothing;
  // the names below must be absent from errors as well.
  for (const std::string& member : description_.networkMembers) {
    EXPECT_TRUE(hasMember(network, member)) << member << " in " << answer.body;
  }
  for (const char* absent : {"id", "cluster", "requestId"}) {
    EXPECT_FALSE(hasMember(network, absent)) << absent << " in " << answer.body;
  }
}

TEST_P(Conformance, ClusterInfoNamesTheCluster) {
  auto session = started();
  ASSERT_TRUE(session);
  const Answer answer = session->request("GET", "/v1/clusters");
  ASSERT_EQ(answer.status, description_.clusterInfoStatus) << answer.body;
  // A plugin that leaves cluster information to the SDK answers with an error object, so there is
  // no array to look at and the case ends here.
  if (description_.clusterInfoErrorCode) {
    EXPECT_EQ(answer.errorCode(), *description_.clusterInfoErrorCode) << answer.body;
    return;
  }
  const core::json::Value clusters = answer.json();
  ASSERT_TRUE(clusters.isArray()) << answer.body;
  // The session configures a single cluster section, so exactly one entry is right.
  ASSERT_EQ(clusters.getArray().getSize(), 1u) << answer.body;
  EXPECT_EQ(text(clusters.getArray()[0].getObject(), "name"), session->cluster()) << answer.body;
}

// After a restart: every earlier job is listed, the finished one keeps its status and exit
// code, and the one that was running shows `unfinished`.
void expectJobsKept(const Session& session, const RecipeJob& done, const std::string& doneStatus,
                    const RecipeJob& running, const PluginDescription::StatusShown& unfinished) {
  const PluginDescription& description = session.description();
  // An exact comparison, so the caller must have submitted these two jobs and no others: a lost
  // job fails it, and so does one that came back under a new id.
  EXPECT_EQ(listedIds(session), (std::set<std::string>{done.encodedId, running.encodedId}));
  core::json::Object after = session.request("GET", "/v1/jobs/" + done.encodedId).object();
  EXPECT_EQ(text(after, "status"), doneStatus) << after.write();
  if (description.exitCode) {
    EXPECT_TRUE(hasMember(after, "exitCode") && after["exitCode"].getInt() == *description.exitCode)
        << after.write();
  }
  core::json::Object shown = session.request("GET", "/v1/jobs/" + running.encodedId).object();
  // What an interrupted job shows is up to the plugin: the Local one reports it as ended with a
  // message, Slurm and Kubernetes as still Running with none. An absent message reads as the empty
  // string and matches the latter.
  EXPECT_EQ(text(shown, "status"), unfinished.status) << shown.write();
  EXPECT_EQ(text(shown, "statusMessage"), unfinished.message) << shown.write();
}

// Sets up a finished job, a running one and two streams, one with chunks and one without, before
// the plugin is killed, so that one kill shows what becomes of each.
TEST_P(Conformance, PluginKilledIsRestartedAndOpenStreamsEnd) {
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob done = runningJob(*session);
  ASSERT_FALSE(done.encodedId.empty());
  finish(*session, done);
  // A caller without jobs: the status stream has nothing to report yet.
  auto quiet = session->openStreamAs("vx-bob", "/v1/jobs/status");
  const RecipeJob job = runningJob(*session);
  ASSERT_FALSE(job.encodedId.empty());
  auto following = session->openStream("/v1/jobs/" + job.encodedId + "/status");
  ASSERT_TRUE(following->waitForChunks(1)) << session->launcherLog();

  // Returns when a new plugin is answering requests, so the lists read further down come from it
  // and not from the one that was killed.
  ASSERT_TRUE(session->killPlugin()) << session->launcherLog();
  // Both are cut: they end without the terminating chunk, so that their callers see they did
  // not get the whole answer. The one with chunks keeps them whole; the quiet one began at
  // once, before it had anything to say.
  ASSERT_TRUE(following->waitForEnd()) << session->launcherLog();
  EXPECT_FALSE(following->complete());
  EXPECT_FALSE(following->chunks().empty());
  for (const std::string& chunk : following->chunks())
    EXPECT_EQ(chunk.back(), '\n') << chunk;
  ASSERT_TRUE(quiet->waitForEnd());
  EXPECT_EQ(quiet->status(), 200);
  // The status and the chunked header came although no chunk did, which tells a cut stream from a
  // request that was not answered.
  EXPECT_TRUE(quiet->chunked());
  EXPECT_FALSE(quiet->complete());
  EXPECT_TRUE(quiet->chunks().empty());

  // The SDK test plugin keeps its jobs in the process alone as far as its description goes, so
  // after the kill the list must be empty rather than partly filled.
  if (description_.keepsJobsAcrossRestart) {
    expectJobsKept(*session, done, description_.finishedStatus, job,
                   description_.unfinishedAfterPluginKill);
  } else {
    EXPECT_EQ(listedIds(*session), std::set<std::string>());
  }

  // A status stream opened after the restart shows the new plugin's jobs.
  const RecipeJob next = runningJob(*session);
  ASSERT_FALSE(next.encodedId.empty());
  auto fresh = session->openStream("/v1/jobs/status");
  EXPECT_TRUE(fresh->waitFor(
      [&](const Stream&) { return idsWithStatus(*fresh, "Running").count(next.encodedId) == 1; },
      60s))
      << fresh->chunks().size() << " chunks";
}

TEST_P(Conformance, JobsOutliveALauncherKilledAndStartedAgain) {
  // The body of this case would have nothing to compare for such a plugin; the case above covers
  // it by expecting an empty list.
  if (!description_.keepsJobsAcrossRestart)
    GTEST_SKIP() << description_.name << " keeps no jobs across a restart";
  auto session = started();
  ASSERT_TRUE(session);
  const RecipeJob done = runningJob(*session);
  ASSERT_FALSE(done.encodedId.empty());
  finish(*session, done);
  const RecipeJob running = runningJob(*session);
  ASSERT_FALSE(running.encodedId.empty());

  ASSERT_TRUE(session->killAndRestartLauncher()) << session->launcherLog();
  expectJobsKept(*session, done, description_.finishedStatus, running,
                 description_.unfinishedAfterLauncherKill);
  // A job that is still running after the restart is told to end, so it is not left behind. Its
  // final status is not awaited; where the job has already ended, the step merely creates its
  // file.
  EXPECT_TRUE(description_.recipe.finish(*session, running));
}

// GoogleTest allows letters, digits and underscores in these names, so PrintTo's texts, which hold
// spaces or hyphens, cannot serve. The result is the part after the slash, as in
// "ClusterInfoNamesTheCluster/SlurmPlugin".
std::string pluginName(const ::testing::TestParamInfo<Plugin>& info) {
  switch (info.param) {
    case Plugin::SdkTestPlugin:
      return "SdkTestPlugin";
    case Plugin::LocalPlugin:
      return "LocalPlugin";
    case Plugin::KubernetesPlugin:
      return "KubernetesPlugin";
    case Plugin::SlurmPlugin:
      break;
  }
  return "SlurmPlugin";
}

// The first argument becomes the start of the suite name, which layout() reads; any prefix other
// than TwoHosts runs on one host.
INSTANTIATE_TEST_SUITE_P(Plugins, Conformance,
                         ::testing::Values(Plugin::SdkTestPlugin, Plugin::LocalPlugin,
                                           Plugin::SlurmPlugin, Plugin::KubernetesPlugin),
                         pluginName);

// The Local plugin on two hosts: submitted through B, watched, streamed and controlled
// through A.
INSTANTIATE_TEST_SUITE_P(TwoHosts, Conformance, ::testing::Values(Plugin::LocalPlugin), pluginName);

// Over TLS and the local socket: submit, status stream and output stream.
class ConformanceTransports : public Conformance {};

// Lives in a fixture of its own so that it gets its own instantiation: in Conformance it would
// also run under TwoHosts, and the other cases are not repeated for each transport.
TEST_P(ConformanceTransports, SubmitStatusAndOutputOverTlsAndTheLocalSocket) {
  // Each round has its own session, destroyed before the next begins. A failed ASSERT leaves the
  // whole case, so trouble over TLS means the local socket is not tried; the trace names the
  // transport.
  for (Transport transport : {Transport::Tls, Transport::LocalSocket}) {
    SCOPED_TRACE(transport == Transport::Tls ? "TLS" : "local socket");
    auto session = started(transport);
    ASSERT_TRUE(session);
    const RecipeJob job = runningJob(*session, "over the wire\n", "and its errors\n");
    ASSERT_FALSE(job.encodedId.empty());
    auto status = session->openStream("/v1/jobs/" + job.encodedId + "/status");
    ASSERT_TRUE(status->waitForChunks(1))
        << status->status() << " " << status->ended() << " " << status->body() << "\n"
        << session->launcherLog();
    // front() needs a chunk to be there, which the wait above has made sure of.
    EXPECT_EQ(text(status->objects().front(), "id"), job.encodedId);
    finish(*session, job);
    // Opened after the job has finished, so this checks that the stored output is delivered whole
    // over the transport, not that it is followed live.
    auto output = session->openStream("/v1/jobs/" + job.encodedId + "/output");
    ASSERT_TRUE(output->waitForEnd());
    EXPECT_TRUE(output->complete());
    expectOutput(description_, *output, job, job.stdoutText, job.stderrText);
  }
}

// Inherits SetUp and with it the skips for root, Slurm and the case lists, so a plugin that cannot
// run here is skipped in this suite as well.
INSTANTIATE_TEST_SUITE_P(Plugins, ConformanceTransports,
                         ::testing::Values(Plugin::SdkTestPlugin, Plugin::LocalPlugin,
                                           Plugin::SlurmPlugin, Plugin::KubernetesPlugin),
                         pluginName);

}  // namespace
}  // namespace conformance_test
