// The plugin manager over real scripted plugins: refusals and access, version floors, the
// size limit, deadlines and response dispatch, start and stop.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/PluginManager.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include "PluginManagerTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using launcher_test::bootstrapVersion;
using launcher_test::clusterInfoAnswer;
using launcher_test::clusterInfoRequest;
using launcher_test::jobStateAnswer;
using launcher_test::jobStateRequest;
using launcher_test::jobStateRequestWithId;
using launcher_test::ManagerRun;
using launcher_test::Outcome;
using launcher_test::script;
using launcher_test::ScriptedCluster;
using namespace std::chrono_literals;

// Sends requests through a manager with real plugin processes behind it and checks how they end. A
// request is either refused by the error that sendRequest returns, or accepted and answered later
// through the callbacks of its recorder. The tests script the plugins, build and start the
// manager, send, and then wait on the recorder, on recorded frames or on log lines before
// checking. The first group covers refusals and routing, the fixture's tests the matching of
// answers to requests and deadlines, and the last group start, retry and stop. Recorders must
// outlive their pending requests, since the callbacks write into them.
std::string answering(const std::string& requestType, const std::string& action,
                      const std::string& more = std::string()) {
  // The comma is added only behind a non-empty `more`, as a stray one would break the JSON:
  // answering("9", X) gives {"requests":{"9":[X]}}. The action may itself be several, joined by
  // commas.
  return "{" + more + (more.empty() ? "" : ",") + "\"requests\":{\"" + requestType + "\":[" +
         action + "]}}";
}

// The ASSERT leaves this helper and not the test that called it, so a request accepted by mistake
// is reported and the test goes on. The message is attached to tell several calls in one test
// apart.
void expectRefusal(const core::Error& error, int status, const std::string& message) {
  ASSERT_TRUE(error) << message;
  EXPECT_EQ(error.getCode(), status) << message;
  EXPECT_EQ(error.getProperty("description"), message);
}

// Tries three cases in which a request is turned away: before start, with an unknown name, and
// after stop. The first two give the same 404, since a configured cluster becomes known at start.
TEST(PluginManagerRequests, RefusalsRegisterNothing) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("open", answering("9", clusterInfoAnswer()));
  std::shared_ptr<PluginManager> manager = run.make();

  // Before start no cluster is known.
  Outcome early;
  expectRefusal(
      manager->sendRequest("open", clusterInfoRequest(), early.handler<ClusterInfoResponse>(),
                           early.onError(), early.onComplete()),
      404, "Cluster does not exist");
  ASSERT_FALSE(manager->start());
  Outcome unknown;
  expectRefusal(
      manager->sendRequest("nowhere", clusterInfoRequest(), unknown.handler<ClusterInfoResponse>(),
                           unknown.onError(), unknown.onComplete()),
      404, "Cluster does not exist");

  // Stops through the run, which notes it, so that its destructor does not stop the manager a
  // second time.
  run.stop();
  Outcome stopping;
  expectRefusal(
      manager->sendRequest("open", clusterInfoRequest(), stopping.handler<ClusterInfoResponse>(),
                           stopping.onError(), stopping.onComplete()),
      503, "Launcher is shutting down. Please try again later.");
  // Nothing was registered: stop cancelled nothing, and the plugin read no request.
  for (Outcome* outcome : {&early, &unknown, &stopping}) {
    // A request still registered at stop would have been failed with an error, as
    // StopFailsPendingRequestsAndEndsThePlugins shows, so empty recorders mean that none was.
    EXPECT_EQ(outcome->responses(), 0U);
    EXPECT_TRUE(outcome->errors().empty());
    EXPECT_EQ(outcome->completions(), 0);
  }
  EXPECT_TRUE(run.cluster("open").frames(ClusterInfoRequestType).empty());
}

// The one plugin exits during bootstrap, so start returns an error. The request then gets a 503,
// not the 404 of an unknown name.
TEST(PluginManagerRequests, AllClustersWithNoPluginRunning) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("only", script("{'bootstrap':[{'exit':1}]}"));
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_TRUE(manager->start());
  Outcome outcome;
  expectRefusal(
      manager->sendRequest("*", clusterInfoRequest(), outcome.handler<ClusterInfoResponse>(),
                           outcome.onError(), outcome.onComplete()),
      503, "Clusters are currently unavailable. Please try again later.");
  // Yellow is what a partly failed start gives in StartsInNameOrderAndRetriesAFailedPlugin; with
  // no plugin up at all, the status expected is Green.
  EXPECT_EQ(manager->getCurrentStatus(), PluginManager::kStatusGreen);
}

// A named cluster the user may not use is refused with 403, while "*" leaves such a cluster out
// and asks the rest: vx-bob gets one answer, from open, where the user "*" gets two.
TEST(PluginManagerRequests, AccessFollowsAllowedGroups) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("open", answering("9", clusterInfoAnswer()));
  run.add("staff", answering("9", clusterInfoAnswer()), "Local", {"vx-nobody-group", "vx-staff"});
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());

  // `answers` is the number of clusters expected to answer, which is 0 for a refused case.
  struct Case {
    std::string user;
    std::string cluster;
    int status;  // 0: accepted
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"*", "staff", 0, 1},
      {"*", "*", 0, 2},
      {"vx-bob", "open", 0, 1},
      {"vx-alice", "staff", 0, 1},
      {"vx-bob", "staff", 403, 0},
      {"vx-no-such-user", "staff", 403, 0},
      // The unknown user still reaches the cluster without groups.
      {"vx-no-such-user", "*", 0, 1},
      {"vx-bob", "*", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " on " + c.cluster);
    Outcome outcome;
    const core::Error error = manager->sendRequest(c.cluster, clusterInfoRequest(c.user),
                                                   outcome.handler<ClusterInfoResponse>(),
                                                   outcome.onError(), outcome.onComplete());
    // A refused request gets no callback, so waiting for its end would use up the recorder's full
    // 60 seconds and fail.
    if (c.status != 0) {
      expectRefusal(error, c.status, "Access denied");
      continue;
    }
    ASSERT_FALSE(error);
    ASSERT_TRUE(outcome.waitEnded());
    EXPECT_EQ(outcome.responses(), c.answers);
    // One completion is expected whether one cluster answered or two.
    EXPECT_EQ(outcome.completions(), 1);
    EXPECT_TRUE(outcome.errors().empty());
  }
}

// The patch number does not help below the floor: 3.5.9 is too old although its patch is higher
// than that of 3.6.0, and 3.6.0 itself passes.
TEST(PluginManagerRequests, VersionFloors) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("old", "{" + bootstrapVersion(3, 5, 9) + "}");
  run.add("new", "{" + bootstrapVersion(3, 6, 0) + "}");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());

  // One plugin below 3.6.0: nobody reads the reload.
  Outcome all;
  // The call itself succeeds; that the request is not supported is reported through the error
  // handler, so the returned error stays empty.
  ASSERT_FALSE(
      manager->sendRequest("*", ConfigReloadRequest(launcher_test::nextRequestId(), "*", "*"),
                           all.handler<ConfigReloadResponse>(), all.onError(), all.onComplete()));
  ASSERT_TRUE(all.waitEnded());
  ASSERT_EQ(all.errors().size(), 1U);
  EXPECT_EQ(all.errors()[0]->getErrorCode(), ErrorResponse::RequestNotSupported);
  EXPECT_EQ(all.errors()[0]->getErrorMessage(), "Request not supported");
  EXPECT_EQ(all.completions(), 0);

  // 3.6 is new enough: the request is written.
  Outcome one;
  ASSERT_FALSE(
      manager->sendRequest("new", ConfigReloadRequest(launcher_test::nextRequestId(), "*", "*"),
                           one.handler<ConfigReloadResponse>(), one.onError(), one.onComplete()));
  ASSERT_TRUE(run.cluster("new").waitForFrames(ConfigReloadRequestType, 1));
  // No frame at old and exactly one at new also shows that the earlier "*" request was written to
  // neither of them.
  EXPECT_TRUE(run.cluster("old").frames(ConfigReloadRequestType).empty());
  EXPECT_EQ(run.cluster("new").frames(ConfigReloadRequestType).size(), 1U);
  // Ends the unanswered request while its recorder still exists.
  run.stop();
}

// An empty cluster name leaves it to the manager to find the local cluster. The blocks cover none,
// one and two of them, and each has its own run, so one block's plugins are gone before the next
// block starts.
TEST(PluginManagerRequests, LoadBalancerNodesFindTheLocalCluster) {
  const std::string lbAnswer = launcher_test::answerAction(SetLoadBalancerNodesResponse(0, 1));
  // Makes a fresh id per call, because two of the requests below go to the same manager.
  auto nodesRequest = []() {
    return SetLoadBalancerNodesRequest(launcher_test::nextRequestId(), "*", "*", {});
  };
  {
    SCOPED_TRACE("no local cluster");
    ManagerRun run(VX_SCRIPTED_PLUGIN);
    run.add("k8s", "", "Kubernetes");
    std::shared_ptr<PluginManager> manager = run.make();
    ASSERT_FALSE(manager->start());
    Outcome outcome;
    ASSERT_FALSE(manager->sendRequest("", nodesRequest(),
                                      outcome.handler<SetLoadBalancerNodesResponse>(),
                                      outcome.onError(), outcome.onComplete()));
    // The empty answer comes without a completion; wait for the handler instead.
    for (int i = 0; i < 3000 && outcome.responses() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(outcome.responses(), 1U);
    // This answer comes from the manager and not from a plugin: its id is 0, while the ids from
    // nextRequestId start at 1.
    EXPECT_EQ(outcome.responseList()[0]->getRequestId(), 0U);
    EXPECT_TRUE(run.cluster("k8s").frames(SetLoadBalancerNodesRequestType).empty());
  }
  {
    SCOPED_TRACE("type Local counts; a named cluster skips the floor");
    ManagerRun run(VX_SCRIPTED_PLUGIN);
    // Version 3.1.0 is too old for the request when the manager picks the cluster, yet the same
    // plugin receives it when the caller names "mine".
    run.add("mine", "{" + bootstrapVersion(3, 1, 0) + ",\"requests\":{\"201\":[" + lbAnswer + "]}}",
            "Local");
    run.add("k8s", "", "Kubernetes");
    std::shared_ptr<PluginManager> manager = run.make();
    ASSERT_FALSE(manager->start());
    Outcome unnamed;
    ASSERT_FALSE(manager->sendRequest("", nodesRequest(),
                                      unnamed.handler<SetLoadBalancerNodesResponse>(),
                                      unnamed.onError(), unnamed.onComplete()));
    // The plugin has an answer scripted for this request, so a normal completion here would mean
    // that the version floor had not been applied.
    ASSERT_TRUE(unnamed.waitEnded());
    ASSERT_EQ(unnamed.errors().size(), 1U);
    EXPECT_EQ(unnamed.errors()[0]->getErrorCode(), ErrorResponse::RequestNotSupported);
    Outcome named;
    ASSERT_FALSE(manager->sendRequest("mine", nodesRequest(),
                                      named.handler<SetLoadBalancerNodesResponse>(),
                                      named.onError(), named.onComplete()));
    ASSERT_TRUE(named.waitEnded());
    EXPECT_EQ(named.responses(), 1U);
    EXPECT_EQ(named.completions(), 1);
  }
  {
    SCOPED_TRACE("two local clusters");
    ManagerRun run(VX_SCRIPTED_PLUGIN);
    // The two spellings show that the type is compared without regard to case, as both have to
    // count for the conflict to arise.
    run.add("one", "", "local");
    run.add("two", "", "Local");
    std::shared_ptr<PluginManager> manager = run.make();
    ASSERT_FALSE(manager->start());
    test_support::LogCapture log;
    Outcome outcome;
    expectRefusal(
        manager->sendRequest("", nodesRequest(), outcome.handler<SetLoadBalancerNodesResponse>(),
                             outcome.onError(), outcome.onComplete()),
        409, "Cannot set load balance status since multiple local clusters are defined.");
    EXPECT_TRUE(log.contains(
        core::log::LogLevel::ERROR,
        "SetLoadBalancerNodesRequest received, but there are multiple local clusters defined"));
  }
}

// The large request must be turned away before it is written, so that the plugin sees nothing of
// it and keeps running.
TEST(PluginManagerRequests, OversizedRequestIsRefusedAndThePluginLives) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("Local", answering("2", jobStateAnswer()));
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());
  const pid_t pid = run.cluster("Local").pid();

  core::json::Object job;
  // The name alone is as long as the limit, 5242880 characters, so the quotes and the other fields
  // push the message over it.
  job["name"] = std::string(PluginMessageHandler::kDefaultMaxMessageSize, 'x');
  Outcome big;
  expectRefusal(
      manager->sendRequest("Local", SubmitJobRequest(launcher_test::nextRequestId(), "*", "*", job),
                           big.handler<JobStateResponse>(), big.onError(), big.onComplete()),
      413, "Request exceeds the maximum plugin message size of 5242880 bytes");

  job["name"] = std::string("small");
  Outcome small;
  ASSERT_FALSE(
      manager->sendRequest("Local", SubmitJobRequest(launcher_test::nextRequestId(), "*", "*", job),
                           small.handler<JobStateResponse>(), small.onError(), small.onComplete()));
  ASSERT_TRUE(small.waitEnded());
  EXPECT_EQ(small.responses(), 1U);
  EXPECT_EQ(small.completions(), 1);
  // One frame and an unchanged pid: the large request was not written, and the plugin was not
  // restarted because of it.
  EXPECT_EQ(run.cluster("Local").frames(SubmitJobRequestType).size(), 1U);
  EXPECT_EQ(run.cluster("Local").pid(), pid);
  // The sum is 0 only when no callback of the refused request ran.
  EXPECT_EQ(big.responses() + big.errors().size() + big.completions(), 0U);
}

// The fixture's run is destroyed after the test body, and that is when the manager stops.
// Recorders are locals of the body, so a request must have ended, or its stream handle been
// released, before the body returns; otherwise the stop would call into a recorder that no longer
// exists.
class PluginManagerDispatch : public ::testing::Test {
 protected:
  // 1000 * 1000 microseconds is one second: short enough for tests that wait for the deadline, and
  // enough for plugins that answer without a delay.
  ManagerRun::Options oneSecond() {
    ManagerRun::Options options;
    options.requestTimeoutMicroseconds = 1000 * 1000;
    return options;
  }
  // The manager over the clusters added, started, with a deadline that late answers meet.
  std::shared_ptr<PluginManager> startWithTenSeconds() {
    ManagerRun::Options options;
    // Ten seconds, against scripted delays of at most 2000 ms in the tests that use it.
    options.requestTimeoutMicroseconds = 10 * 1000 * 1000;
    std::shared_ptr<PluginManager> manager = run_.make(options);
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
    EXPECT_FALSE(manager->start());
    return manager;
  }
  ManagerRun run_{VX_SCRIPTED_PLUGIN};
};

// The plugin has no script entry for job state requests, so the one-second deadline is what ends
// this one.
TEST_F(PluginManagerDispatch, SilentClusterTimesOut) {
  run_.add("quiet");
  std::shared_ptr<PluginManager> manager = run_.make(oneSecond());
  ASSERT_FALSE(manager->start());
  test_support::LogCapture log;
  Outcome outcome;
  // Kept in a variable because the log line checked below names its id.
  JobStateRequest request = jobStateRequest();
  ASSERT_FALSE(manager->sendRequest("quiet", request, outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  ASSERT_EQ(outcome.errors().size(), 1U);
  EXPECT_EQ(outcome.errors()[0]->getErrorCode(), ErrorResponse::RequestTimeout);
  EXPECT_EQ(outcome.errors()[0]->getErrorMessage(),
            "No response received from cluster quiet within timeout");
  EXPECT_EQ(outcome.completions(), 0);
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "Request timed out for request id: " +
                                                           std::to_string(request.getRequestId()) +
                                                           ", cluster: quiet"));
}

// The completion has to follow the third answer. lateCalls counts a response recorded after the
// completion, so its 0 confirms the order as well.
TEST_F(PluginManagerDispatch, AllClustersAnswerThenComplete) {
  for (const char* name : {"a", "b", "c"})
    run_.add(name, answering("3", jobStateAnswer()));
  std::shared_ptr<PluginManager> manager = run_.make(oneSecond());
  ASSERT_FALSE(manager->start());
  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("*", jobStateRequest(), outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  EXPECT_EQ(outcome.responses(), 3U);
  EXPECT_EQ(outcome.completions(), 1);
  EXPECT_TRUE(outcome.errors().empty());
  EXPECT_EQ(outcome.lateCalls(), 0);
}

// The error from b alone ends a request sent to three clusters. Afterwards a and c still answer,
// and those answers must be dropped without reaching the handler.
TEST_F(PluginManagerDispatch, ErrorFromOneClusterEndsTheRequest) {
  // The other two answer well after the error, and well within the deadline.
  run_.add("a", answering("3", jobStateAnswer("\"delayMs\":2000,")));
  run_.add("b",
           answering("3", launcher_test::answerAction(ErrorResponse(0, 1, 3, "Job not found"))));
  run_.add("c", answering("3", jobStateAnswer("\"delayMs\":2000,")));
  std::shared_ptr<PluginManager> manager = startWithTenSeconds();
  test_support::LogCapture log;
  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("*", jobStateRequest(), outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  // The two late answers find no entry.
  for (int i = 0; i < 3000 && log.count(core::log::LogLevel::DEBUG,
                                        {"Received response for unregistered callback"}) < 2;
       ++i)
    std::this_thread::sleep_for(10ms);
  // The loop above ends either at two lines or after 30 seconds (3000 times 10 ms); this check
  // tells the two apart. Only after it does an empty response list say anything about the late
  // answers.
  EXPECT_EQ(log.count(core::log::LogLevel::DEBUG, {"Received response for unregistered callback"}),
            2U);
  ASSERT_EQ(outcome.errors().size(), 1U);
  EXPECT_EQ(outcome.errors()[0]->getErrorCode(), 3);
  EXPECT_EQ(outcome.errors()[0]->getErrorMessage(), "Job not found");
  EXPECT_EQ(outcome.completions(), 0);
  EXPECT_EQ(outcome.responses(), 0U);
}

// Merely counting answers would not do: the two from a would equal the two clusters asked and
// complete the request before b spoke. The second answer of a has to be ignored instead.
TEST_F(PluginManagerDispatch, EachClusterAnswersOnceForTheRequestsSentToIt) {
  // "a" answers twice at once, "b" later: the request waits for "b".
  run_.add("a", answering("9", clusterInfoAnswer() + "," + clusterInfoAnswer()));
  run_.add("b", answering("9", clusterInfoAnswer("\"delayMs\":500,")));
  std::shared_ptr<PluginManager> manager = startWithTenSeconds();
  test_support::LogCapture log;
  Outcome outcome;
  ClusterInfoRequest request = clusterInfoRequest();
  ASSERT_FALSE(manager->sendRequest("*", request, outcome.handler<ClusterInfoResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  std::vector<std::string> clusters;
  // The responses carry the name of the cluster they came from. Sorting keeps the check
  // independent of the order of arrival.
  for (const auto& response : outcome.responseList())
    clusters.push_back(response->getClusterName());
  std::sort(clusters.begin(), clusters.end());
  EXPECT_EQ(clusters, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outcome.completions(), 1);
  EXPECT_TRUE(outcome.errors().empty());
  EXPECT_TRUE(log.contains(
      core::log::LogLevel::DEBUG,
      "Ignored response of cluster a for request " + std::to_string(request.getRequestId())));
}

// The frames from b carry ids that really are pending and types that fit them, so the sending
// cluster is what gives them away.
TEST_F(PluginManagerDispatch, AClusterCannotAnswerForAnother) {
  // Requests to "a", which never answers them; "b" answers its own request with frames that
  // name theirs: a network answer, a status stream's response and an error.
  const std::uint64_t network = launcher_test::nextRequestId();
  const std::uint64_t status = launcher_test::nextRequestId();
  const std::uint64_t failed = launcher_test::nextRequestId();
  core::json::Object forged = JobNetworkResponse(network, 1, "forged-by-b", {"6.6.6.6"}).toJson();
  // Number 1 is what a new stream waits for, so the sequence check alone would let this response
  // through.
  const std::string statusFrame =
      "{\"messageType\":3,\"requestId\":0,\"responseId\":2,\"sequences\":[{\"requestId\":" +
      std::to_string(status) +
      ",\"seqId\":1}],\"id\":\"job1\",\"name\":\"job1\",\"status\":\"Failed\"}";
  const std::string errorFrame = ErrorResponse(failed, 3, 3, "forged by b").toJson().write();
  run_.add("a");
  // The genuine answer is listed last, behind the three others, so b has sent those by the time
  // its own request completes.
  run_.add("b", answering("9", "{\"frame\":" + forged.write() + "},{\"frame\":" + statusFrame +
                                   "},{\"frame\":" + errorFrame + "}," + clusterInfoAnswer()));
  std::shared_ptr<PluginManager> manager = run_.make(oneSecond());
  ASSERT_FALSE(manager->start());
  test_support::LogCapture log;

  Outcome networkOutcome;
  // The requests to a are registered before the one to b, since that one sets off b's frames. In
  // the other order the frames could find no entry, and the check on the sender would not be
  // reached.
  ASSERT_FALSE(manager->sendRequest("a", JobNetworkRequest(network, "*", "*", "enc", "job1"),
                                    networkOutcome.handler<JobNetworkResponse>(),
                                    networkOutcome.onError(), networkOutcome.onComplete()));
  Outcome statusOutcome;
  std::shared_ptr<StreamHandle> handle;
  ASSERT_FALSE(manager->sendStreamRequest("a",
                                          JobStatusRequest(status, "*", "*", "enc", "job1", false),
                                          handle, statusOutcome.handler<JobStatusResponse>(),
                                          statusOutcome.onError(), statusOutcome.onComplete()));
  Outcome failedOutcome;
  ASSERT_FALSE(manager->sendRequest("a", jobStateRequestWithId(failed),
                                    failedOutcome.handler<JobStateResponse>(),
                                    failedOutcome.onError(), failedOutcome.onComplete()));
  Outcome own;
  ASSERT_FALSE(manager->sendRequest("b", clusterInfoRequest(), own.handler<ClusterInfoResponse>(),
                                    own.onError(), own.onComplete()));
  ASSERT_TRUE(own.waitEnded());
  EXPECT_EQ(own.completions(), 1);

  // The requests to "a" end with its deadline, untouched by what "b" sent.
  for (Outcome* outcome : {&networkOutcome, &failedOutcome}) {
    // An accepted frame would have ended these differently: the network request with a response,
    // the failed one with code 3 instead of the timeout.
    ASSERT_TRUE(outcome->waitEnded());
    EXPECT_EQ(outcome->responses(), 0U);
    EXPECT_EQ(outcome->completions(), 0);
    ASSERT_EQ(outcome->errors().size(), 1U);
    EXPECT_EQ(outcome->errors()[0]->getErrorCode(), ErrorResponse::RequestTimeout);
  }
  for (std::uint64_t id : {network, status, failed}) {
    EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG,
                             "Ignored response of cluster b for request " + std::to_string(id)))
        << id;
  }
  // The stream outlasts the one-second deadline that ended the other two: it has neither a
  // response nor an error by now.
  EXPECT_EQ(statusOutcome.responses(), 0U);
  EXPECT_TRUE(statusOutcome.errors().empty());
  // Cancels the stream while its recorder still exists.
  handle.reset();
}

// The answer is a well-formed message of the wrong kind: a JobControlResponse is type 4, and a job
// state request expects type 2. The caller gets code -1 in place of a response, and the same text
// goes to the log.
TEST_F(PluginManagerDispatch, WrongResponseTypeIsAProtocolError) {
  run_.add("Local",
           answering("3", launcher_test::answerAction(JobControlResponse(0, 1, "done", true))));
  std::shared_ptr<PluginManager> manager = run_.make(oneSecond());
  ASSERT_FALSE(manager->start());
  test_support::LogCapture log;
  Outcome outcome;
  JobStateRequest request = jobStateRequest();
  ASSERT_FALSE(manager->sendRequest("Local", request, outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  const std::string expected = "Invalid message type 4 received for request " +
                               std::to_string(request.getRequestId()) +
                               " but expected message type 2";
  ASSERT_EQ(outcome.errors().size(), 1U);
  EXPECT_EQ(outcome.errors()[0]->getErrorCode(), -1);
  EXPECT_EQ(outcome.errors()[0]->getErrorMessage(), expected);
  EXPECT_EQ(outcome.responses(), 0U);
  EXPECT_EQ(outcome.completions(), 0);
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, expected));
}

// The plugin puts a name and type of its own into the answer; the caller must see the configured
// "east" and "Kubernetes" instead.
TEST_F(PluginManagerDispatch, ClusterInfoCarriesTheLaunchersNameAndType) {
  core::json::Object info = ClusterInfoResponse(0, 1, false, {}, {}, {}, {}, {}).toJson();
  info["name"] = std::string("what-the-plugin-says");
  info["type"] = std::string("Other");
  // Set by hand because this frame is not built through answerTo, which would put the placeholder
  // in.
  info["requestId"] = std::string("$requestId");
  run_.add("east", answering("9", "{\"frame\":" + info.write() + "}"), "Kubernetes");
  std::shared_ptr<PluginManager> manager = run_.make(oneSecond());
  ASSERT_FALSE(manager->start());
  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("east", clusterInfoRequest(),
                                    outcome.handler<ClusterInfoResponse>(), outcome.onError(),
                                    outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  ASSERT_EQ(outcome.responses(), 1U);
  core::json::Object json = outcome.responseList()[0]->toJson();
  EXPECT_EQ(json["name"].getString(), "east");
  EXPECT_EQ(json["type"].getString(), "Kubernetes");
}

// The plugin sends this message unasked after its start, with requestId 0. There is no request to
// wait on, so the gauge is polled for up to 30 seconds.
TEST_F(PluginManagerDispatch, MetricsMessagesSetThePluginGauges) {
  run_.add("Local", script("{'start':[{'delayMs':200,'frame':{'messageType':203,'requestId':0,"
                           "'responseId':0,'uptimeSeconds':42,'memoryUsageBytes':4096}}]}"));
  std::shared_ptr<PluginManager> manager = run_.make(oneSecond());
  ASSERT_FALSE(manager->start());
  for (int i = 0; i < 3000 && run_.metric("kvd_plugin_uptime_seconds", "Local") != 42; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run_.metric("kvd_plugin_uptime_seconds", "Local"), 42);
  EXPECT_EQ(run_.metric("kvd_plugin_memory_bytes", "Local"), 4096);
  // Both restart series exist before any restart.
  EXPECT_EQ(run_.metric("kvd_launcher_plugin_restarts_total", "Local"), 0);
  // metric() gives -1 for a series that is absent, so 0 means that the series is there with that
  // value.
  EXPECT_EQ(run_.metric("kvd_launcher_plugin_restarts_deferred_total", "Local"), 0);
}

// A plugin that fails its start does not keep the others from starting, in name order: it is
// left out (the status is Yellow), retried after the first wait, and in once it starts.
TEST(PluginManagerStart, StartsInNameOrderAndRetriesAFailedPlugin) {
  // Added as c, a, b, so that starting in name order can be told from starting in the order of
  // adding.
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("c");
  run.add("a");
  run.add("b", script("{'bootstrap':[{'exit':3}]}"));
  std::shared_ptr<PluginManager> manager = run.make();
  test_support::LogCapture log;
  const core::Error error = manager->start();
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {"Could not start plugin b"}), 1U);
  // Takes the first frame, since retries of b add more. A plugin without a frame yields the
  // largest time point, so the chain a < b < c fails on it instead of reading an empty list.
  const auto firstBootstrap = [&](const std::string& name) {
    std::vector<launcher_test::RecordedFrame> frames =
        run.cluster(name).frames(BootstrapRequestType);
    return frames.empty() ? std::chrono::steady_clock::time_point::max() : frames.front().at;
  };
  EXPECT_LT(firstBootstrap("a"), firstBootstrap("b"));
  EXPECT_LT(firstBootstrap("b"), firstBootstrap("c"));
  EXPECT_TRUE(manager->getPlugin("a"));
  EXPECT_TRUE(manager->getPlugin("c"));
  EXPECT_FALSE(manager->getPlugin("b"));
  EXPECT_EQ(manager->getCurrentStatus(), PluginManager::kStatusYellow);
  Outcome outcome;
  // The cluster is configured but its plugin is down, so this is a 503 in the singular wording,
  // where "*" gets the plural one.
  expectRefusal(
      manager->sendRequest("b", clusterInfoRequest(), outcome.handler<ClusterInfoResponse>(),
                           outcome.onError(), outcome.onComplete()),
      503, "Cluster is currently unavailable. Please try again later.");

  // The new script no longer exits during bootstrap, so a retry can now succeed; one made before
  // this line would fail as the first start did.
  run.cluster("b").writeScript("{}");
  ASSERT_TRUE(testing_support::waitUntil([&] { return manager->getPlugin("b") != nullptr; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(manager->getCurrentStatus(), PluginManager::kStatusGreen);
  // The failed first start is not counted as a restart; the retry that brought b in is.
  EXPECT_EQ(run.metric("kvd_launcher_plugin_restarts_total", "b"), 1);
}

// A plugin that never bootstraps and never reads its input would otherwise outlive the
// launcher, which ends when no plugin starts.
TEST(PluginManagerStart, APluginThatFailsItsStartIsEnded) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  const std::string exe = run.dir() + "/mute-plugin";
  // Added before its program exists, because the shell script written next needs the plugin
  // directory to know where to leave its pid.
  ScriptedCluster& mute = run.add("mute", "", "Local", {}, exe);
  // The shell writes its own pid to the plugin's pid file, and exec then turns the same process
  // into sleep, so the number stays right. The temporary stream closes at the end of the
  // statement, so the file is complete before it is run.
  std::ofstream(exe) << "#!/bin/sh\necho $$ > '" << mute.pluginDir() << "/pid'\nexec sleep 100\n";
  ::chmod(exe.c_str(), 0755);
  ManagerRun::Options options;
  // Start gives up after one second instead of the default 30, long before sleep 100 would end by
  // itself.
  options.bootstrapTimeoutSeconds = 1;
  std::shared_ptr<PluginManager> manager = run.make(options);
  const core::Error error = manager->start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ETIMEDOUT);
  const pid_t pid = mute.pid();
  // kill takes 0 and negative numbers as process groups, so the pid is checked before it can get
  // there.
  ASSERT_GT(pid, 0);
  // Checked without a wait: the plugin has to be ended by the time start returns. A zombie counts
  // as not running.
  EXPECT_FALSE(launcher_test::isRunning(pid));
  // Ends the process if the expectation above failed, so that a failing test leaves no sleep
  // behind.
  if (launcher_test::isRunning(pid))
    ::kill(pid, SIGKILL);
}

// The plugins have no answer scripted, so the request is still pending when the stop comes. It
// ends with one error although two clusters held it.
TEST(PluginManagerStart, StopFailsPendingRequestsAndEndsThePlugins) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("a");
  run.add("b");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());
  EXPECT_EQ(manager->getCurrentStatus(), PluginManager::kStatusGreen);
  const pid_t a = run.cluster("a").pid();
  const pid_t b = run.cluster("b").pid();

  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("*", jobStateRequest(), outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  // Both plugins must have read the request first, so that the stop meets one that is already in
  // their hands.
  ASSERT_TRUE(run.cluster("a").waitForFrames(JobStateRequestType, 1));
  ASSERT_TRUE(run.cluster("b").waitForFrames(JobStateRequestType, 1));
  test_support::LogCapture log;
  run.stop();
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO, "Stopping PluginManager"));
  EXPECT_FALSE(log.contains(core::log::LogLevel::ERROR,
                            "Timed out waiting for all plugins to exit gracefully"));
  ASSERT_EQ(outcome.errors().size(), 1U);
  // The code is the same as for a restarted plugin; the message is what tells a stopping launcher
  // apart.
  EXPECT_EQ(outcome.errors()[0]->getErrorCode(), ErrorResponse::PluginRestarted);
  EXPECT_EQ(outcome.errors()[0]->getErrorMessage(), "The launcher is stopping");
  EXPECT_EQ(outcome.completions(), 0);
  EXPECT_TRUE(launcher_test::waitUntilNotRunning(a));
  EXPECT_TRUE(launcher_test::waitUntilNotRunning(b));
}

// A stop that begins while plugins hold a submission and a control request answers them with
// what the plugins answer (the job may exist already: a caller told to try again would start
// it twice), ends the requests that only read at once with code 4, and refuses what comes
// after it began without handing it to any plugin. A submission a plugin never answers fails
// after the stop wait with code 0, saying that it may have taken effect.
TEST(PluginManagerStart, StopWaitsForTheAnswersToTheJobChangesThePluginsHave) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  // 1500 ms lies within the 4 second stop wait set below, so these answers arrive while the
  // manager is still waiting for them.
  const std::string late = "\"delayMs\":1500,";
  // Submissions (2) and control requests (5) have an answer here, job state requests do not, so
  // the reading request stays pending until the stop ends it.
  run.add("slow", "{\"requests\":{\"2\":[" + jobStateAnswer(late) + "],\"5\":[" +
                      launcher_test::answerAction(JobControlResponse(0, 1, "stopped", true), late) +
                      "]}}");
  run.add("mute");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());
  // This also sets how long the test takes: "mute" has no answer to give, so the stop runs to this
  // limit.
  manager->setStopWaitForTest(std::chrono::seconds(4));
  core::json::Object job;
  job["name"] = std::string("submitted");

  Outcome submitted;
  Outcome controlled;
  Outcome read;
  Outcome unanswered;
  ASSERT_FALSE(manager->sendRequest("slow", SubmitJobRequest(nextRequestId(), "*", "*", job),
                                    submitted.handler<JobStateResponse>(), submitted.onError(),
                                    submitted.onComplete()));
  ASSERT_FALSE(manager->sendRequest(
      "slow", JobControlRequest(nextRequestId(), "*", "*", "enc", "job-1", JobControlStop),
      controlled.handler<JobControlResponse>(), controlled.onError(), controlled.onComplete()));
  ASSERT_FALSE(manager->sendRequest("slow", jobStateRequest(), read.handler<JobStateResponse>(),
                                    read.onError(), read.onComplete()));
  ASSERT_FALSE(manager->sendRequest("mute", SubmitJobRequest(nextRequestId(), "*", "*", job),
                                    unanswered.handler<JobStateResponse>(), unanswered.onError(),
                                    unanswered.onComplete()));
  // The wait applies to changes the plugins already have, so the stop must not begin before the
  // frames of these requests are on record.
  ASSERT_TRUE(run.cluster("slow").waitForFrames(SubmitJobRequestType, 1));
  ASSERT_TRUE(run.cluster("slow").waitForFrames(JobControlRequestType, 1));
  ASSERT_TRUE(run.cluster("slow").waitForFrames(JobStateRequestType, 1));
  ASSERT_TRUE(run.cluster("mute").waitForFrames(SubmitJobRequestType, 1));

  // Begins the stop without finishing it: the reading request ends and a new submission is refused
  // while the delayed answers are still due. run.stop() below waits for the rest.
  manager->beginStop();
  ASSERT_TRUE(read.waitEnded());
  ASSERT_EQ(read.errors().size(), 1U);
  EXPECT_EQ(read.errors()[0]->getErrorCode(), ErrorResponse::PluginRestarted);
  EXPECT_EQ(read.errors()[0]->getErrorMessage(), "The launcher is stopping");
  Outcome after;
  expectRefusal(
      manager->sendRequest("slow", SubmitJobRequest(nextRequestId(), "*", "*", job),
                           after.handler<JobStateResponse>(), after.onError(), after.onComplete()),
      503, "Launcher is shutting down. Please try again later.");
  run.stop();

  // These requests are settled by the time the stop returns, so they are checked without a further
  // wait.
  for (Outcome* answered : {&submitted, &controlled}) {
    EXPECT_TRUE(answered->errors().empty());
    EXPECT_EQ(answered->responses(), 1U);
    EXPECT_EQ(answered->completions(), 1);
  }
  ASSERT_EQ(unanswered.errors().size(), 1U);
  EXPECT_EQ(unanswered.errors()[0]->getErrorCode(), ErrorResponse::Unknown);
  EXPECT_EQ(unanswered.errors()[0]->getErrorMessage(),
            "The launcher stopped before cluster mute answered; the request may still have "
            "taken effect");
  // One submission on record means that the refused one was not passed on.
  EXPECT_EQ(run.cluster("slow").frames(SubmitJobRequestType).size(), 1U);
  EXPECT_EQ(after.responses() + after.errors().size() + after.completions(), 0U);
}

// A plugin built on the plugin SDK beside a scripted one: both answer a request to every
// cluster, the SDK plugin's own metrics reach the gauges, and stop ends both.
TEST(PluginManagerStart, SdkPluginBesideAScriptedOne) {
  // The account is needed just when running as root, where it becomes the server user in the
  // configuration below.
  if (testing_support::isRoot())
    VX_REQUIRE_ACCOUNT("vx-bob");
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("scripted", answering("3", jobStateAnswer()), "Kubernetes");
  // The last argument replaces the scripted program for this one cluster.
  run.add("sdk", "", "Local", {}, VX_SDK_TEST_PLUGIN);
  // As root the SDK plugin lowers privilege to the server user, which must reach the scratch
  // and logging directories; its log goes to the test's directory.
  ::chmod(run.dir().c_str(), 0755);
  // The modes are set by a separate chmod, since the umask limits what create_directories gives.
  std::filesystem::create_directories(run.dir() + "/logs");
  ::chmod((run.dir() + "/logs").c_str(), 0777);
  std::filesystem::create_directories(run.dir() + "/scratch");
  ::chmod((run.dir() + "/scratch").c_str(), 0777);
  ::setenv("VX_LOG_DIR", (run.dir() + "/logs").c_str(), 1);
  ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
  ManagerRun::Options options;
  options.heartbeatIntervalSeconds = 1;
  // This line goes into the [server] section of the launcher.conf that make() writes and loads.
  options.serverLines = {"plugin-metrics-interval-seconds=1"};
  if (testing_support::isRoot())
    options.serverLines.push_back("server-user=vx-bob");
  std::shared_ptr<PluginManager> manager = run.make(options);
  // The plugin processes inherit the environment variables set above, so those have to be in place
  // before this call.
  const core::Error error = manager->start();
  ASSERT_FALSE(error) << error.asString();

  Outcome outcome;
  ASSERT_FALSE(manager->sendRequest("*", jobStateRequest(), outcome.handler<JobStateResponse>(),
                                    outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  EXPECT_TRUE(outcome.errors().empty());
  EXPECT_EQ(outcome.responses(), 2U);
  EXPECT_EQ(outcome.completions(), 1);

  // The SDK plugin reports its uptime each second; its memory use is never 0.
  for (int i = 0; i < 3000 && run.metric("kvd_plugin_memory_bytes", "sdk") <= 0; ++i)
    std::this_thread::sleep_for(10ms);
  // An absent gauge reads as -1, so a value above 0 shows that a metrics message of the plugin has
  // arrived.
  EXPECT_GT(run.metric("kvd_plugin_memory_bytes", "sdk"), 0);
  // Captures from here on, so the two checks below speak of the stop and not of the time before
  // it.
  test_support::LogCapture log;
  run.stop();
  EXPECT_FALSE(log.contains(core::log::LogLevel::ERROR,
                            "Timed out waiting for all plugins to exit gracefully"));
  EXPECT_FALSE(log.contains(core::log::LogLevel::ERROR, "failed to heartbeat"));
}

}  // namespace
}  // namespace job_launcher::plugins
