// The job endpoints and job streams of the built launcher, with scripted plugins as clusters:
// what callers get back, what the plugins read, the order of stream chunks, cancels when a
// caller leaves, errors before and after a stream began, and seeded random input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/LauncherUtils.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include "LauncherProgramSupport.hpp"

namespace {

using job_launcher::plugins::ErrorResponse;
using job_launcher::plugins::JobControlResponse;
using job_launcher::plugins::JobNetworkResponse;
using job_launcher::plugins::JobStateResponse;
using launcher_test::answerWith;
using launcher_test::childNamed;
using launcher_test::clusterSection;
using launcher_test::parseBody;
using launcher_test::pluginFrames;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using test_support::LauncherStream;

// Builds the id that callers see from a cluster name and the plugin's own job id. A failed
// encoding is recorded as a test failure, yet the function still returns whatever text it has, so
// the calling test goes on.
std::string encoded(const std::string& cluster, const std::string& id) {
  std::string text;
  EXPECT_TRUE(job_launcher::util::encodeJobId(cluster, id, &text));
  return text;
}

// parse() yields a value that tests false when the text was read, hence EXPECT_FALSE. On bad input
// the text is printed and the value is returned all the same, so later member checks in the test
// fail too.
core::json::Object object(const std::string& text) {
  core::json::Object value;
  EXPECT_FALSE(value.parse(text)) << text;
  return value;
}

// The jobs are parsed before they are wrapped, so a slip in a scripted literal fails here, with
// its text, and not later as an odd answer from the launcher.
std::string jobsAnswer(const std::string& jobsArray) {
  core::json::Array jobs;
  EXPECT_FALSE(jobs.parse(jobsArray)) << jobsArray;
  return answerWith(JobStateResponse(0, 1, jobs));
}

// A status response numbered `seqId` in the stream of the request answered.
std::string statusFrame(int seqId, const std::string& id, const std::string& status,
                        int delayMs = 50) {
  // Status frames name their request inside "sequences" and leave the outer "requestId" at 0,
  // while output frames carry both numbers at the top level. The id and status are pasted in
  // unescaped, so they must not hold quotes or backslashes.
  return "{\"delayMs\":" + std::to_string(delayMs) +
         ",\"frame\":{\"messageType\":3,\"requestId\":0,\"responseId\":1,\"sequences\":[{"
         "\"requestId\":\"$requestId\",\"seqId\":" +
         std::to_string(seqId) + "}],\"id\":\"" + id + "\",\"name\":\"job\",\"status\":\"" +
         status + "\"}}";
}

// An output response; without text it carries nothing but the envelope.
std::string outputFrame(int seqId, bool complete, const std::string& text = std::string(),
                        const std::string& type = "stdout") {
  // The text is pasted into JSON as it stands, so it has to be escaped by the caller: the C++
  // literal "hello\\n" puts a backslash and an n into the script, which JSON reads as a line
  // break. A raw line break would make the script invalid.
  std::string members;
  // With empty text the type is dropped as well, which leaves a frame that moves the sequence on
  // without giving the caller anything to see.
  if (!text.empty())
    members = ",\"output\":\"" + text + "\",\"outputType\":\"" + type + "\"";
  return "{\"delayMs\":50,\"frame\":{\"messageType\":5,\"requestId\":\"$requestId\","
         "\"responseId\":1,\"seqId\":" +
         std::to_string(seqId) + ",\"complete\":" + (complete ? "true" : "false") + members + "}}";
}

// The sample is a list of JSON members without braces, such as "cpuPercent":1.5, and is joined on
// after "complete". Without a sample the frame has just its envelope, which is how alphaScript
// ends the resource stream.
std::string resourceFrame(int seqId, bool complete, const std::string& sample = std::string()) {
  return "{\"delayMs\":50,\"frame\":{\"messageType\":6,\"requestId\":0,\"responseId\":1,"
         "\"sequences\":[{\"requestId\":\"$requestId\",\"seqId\":" +
         std::to_string(seqId) + "}],\"complete\":" + (complete ? "true" : "false") +
         (sample.empty() ? "" : "," + sample) + "}}";
}

// Joins pairs of a key and its answers into one plugin script. A key is a message type, or a type
// and a job id as in "3:other". The second part may hold several frames separated by commas, since
// the square brackets are added here: {"3", A} becomes {"requests":{"3":[A]}}.
std::string script(const std::vector<std::pair<std::string, std::string>>& requests) {
  std::string text = "{\"requests\":{";
  // The inner parentheses make a std::string first. Without them the optional comma and the quote
  // would be two character pointers, which cannot be added.
  for (std::size_t i = 0; i < requests.size(); ++i)
    text += (i ? "," : "") + ("\"" + requests[i].first + "\":[" + requests[i].second + "]");
  return text + "}}";
}

// Cluster alpha answers the request types that the tests send. A key with a job id takes
// precedence over the plain type: asking for job "none" gives an empty list although "3" has two
// jobs. The output of most jobs ends with a complete frame, that of "endless" never does, and the
// status frames never do either, so those streams stay open until they are cancelled.
std::string alphaScript() {
  return script({
      {"2", jobsAnswer("[{\"id\":\"a:7\",\"name\":\"submitted\",\"status\":\"Pending\"}]")},
      {"3", jobsAnswer("[{\"id\":\"a:1\",\"name\":\"one\",\"status\":\"Running\"},"
                       "{\"id\":\"a:2\",\"name\":\"two\",\"status\":\"Finished\"}]")},
      {"3:other", answerWith(ErrorResponse(0, 1, 3, "Job not found"))},
      {"3:none", jobsAnswer("[]")},
      {"5", answerWith(JobControlResponse(0, 1, "operation done", true))},
      {"8", answerWith(JobNetworkResponse(0, 1, "node-a", {"10.0.0.1"}))},
      // 1, 3, 2: the launcher restores the order.
      {"4", statusFrame(1, "a:1", "s1") + "," + statusFrame(3, "a:1", "s3") + "," +
                statusFrame(2, "a:1", "s2")},
      {"6", outputFrame(1, false, "hello\\n") + "," + outputFrame(2, false) + "," +
                outputFrame(3, true, "bye\\n", "stderr")},
      {"6:endless", outputFrame(1, false, "first\\n")},
      {"7", resourceFrame(1, false, "\"cpuPercent\":1.5,\"residentMemory\":100") + "," +
                resourceFrame(2, true)},
  });
}

// Beta sends B2 ahead of B1 and holds B1 back for 300 ms. Forwarding frames as they arrive would
// therefore show B2 first, while the tests expect B1, then B2.
std::string betaScript() {
  return script({
      {"3", jobsAnswer("[{\"id\":\"b1\",\"name\":\"bee\",\"status\":\"Pending\"}]")},
      // A first response numbered 2 waits for number 1.
      {"4", statusFrame(2, "b1", "B2") + "," + statusFrame(1, "b1", "B1", 300)},
  });
}

// Submitting here yields an empty job list, which the launcher has to turn into an error. There is
// no entry for type 4, so a status stream opened on such a cluster receives no frame.
std::string emptyScript() {
  return script({{"2", jobsAnswer("[]")}, {"3", jobsAnswer("[]")}});
}

// One launcher with three scripted clusters serves all tests of this fixture. What the plugins
// have read therefore piles up from test to test, and a test must compare frame counts from before
// and after its own step instead of expecting fixed totals.
class JobApi : public ::testing::Test {
 protected:
  // The order matters: the options are complete before the runner is built from them, the runner
  // exists before scripts are written for it, and the scripts are in place before start(), so that
  // the plugins have answers from their first request on.
  static void SetUpTestSuite() {
    LauncherRunner::Options options =
        launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
    // waitForDebugLog depends on this line, as the message it is used for is looked up in the
    // debug log.
    options.serverLines = {"enable-debug-logging=1"};
    for (const char* name : {"alpha", "beta", "empty"})
      options.clusters.push_back(clusterSection(name, VX_SCRIPTED_PLUGIN));
    runner_ = new LauncherRunner(options);
    launcher_test::writePluginScript(*runner_, "alpha", alphaScript());
    launcher_test::writePluginScript(*runner_, "beta", betaScript());
    launcher_test::writePluginScript(*runner_, "empty", emptyScript());
    // The outcome is kept instead of asserted here. SetUp then fails each test with the launcher's
    // stderr, and no test runs against a launcher that did not start.
    started_ = runner_->start();
  }
  // The suite owns the runner through a plain static pointer, so it is freed here, once, after the
  // last test of the fixture.
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << runner_->stderrText(); }

  // Fills in vx-bob as the caller and leaves the remaining settings at their defaults. A test that
  // needs another user or extra headers changes the returned value before sending it.
  static LauncherRequest request(const std::string& method, const std::string& uri,
                                 const std::string& body = std::string()) {
    LauncherRequest spec;
    spec.method = method;
    spec.uri = uri;
    spec.body = body;
    spec.user = "vx-bob";
    return spec;
  }
  // Meant for answers that come to an end, including streams that finish by themselves such as the
  // output of a:1. Streams that stay open go through openStream, where the test decides when to
  // leave.
  static LauncherResponse send(const std::string& method, const std::string& uri,
                               const std::string& body = std::string()) {
    return runner_->send(request(method, uri, body));
  }
  // The last message of `type` that cluster `name` read.
  static core::json::Object lastFrame(const std::string& name, int type) {
    // When the cluster has read no such message the result is an empty object, because back() on
    // an empty vector is undefined. Where a message may still be on its way, call waitForFrames
    // first.
    std::vector<core::json::Object> frames = pluginFrames(*runner_, name, type);
    return frames.empty() ? core::json::Object() : frames.back();
  }
  // The last message of `type` that opened something (not a cancel).
  static core::json::Object lastOpeningFrame(const std::string& name, int type) {
    // Searches from the newest message back, so that a cancel which follows the wanted request is
    // passed over. Cancels carry no output type, and a test that read one by mistake would compare
    // the wrong message.
    std::vector<core::json::Object> frames = pluginFrames(*runner_, name, type);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      // A missing "cancel" and one that is false both mark an opening request.
      if (!it->hasMember("cancel") || !(*it)["cancel"].getBool())
        return *it;
    }
    return core::json::Object();
  }
  // Whether the launcher's debug log (enable-debug-logging) holds `text`.
  static bool waitForDebugLog(const std::string& text) {
    // Polls for up to 30 seconds, since the line may be written after the step that causes it has
    // returned. The search covers the files directly in the logs directory, not those in
    // directories below it, and a missing directory ends the test with an exception.
    return testing_support::waitUntil(
        [&] {
          for (const auto& entry : std::filesystem::directory_iterator(runner_->dir() + "/logs")) {
            if (testing_support::readFile(entry.path().string()).find(text) != std::string::npos)
              return true;
          }
          return false;
        },
        std::chrono::seconds(30));
  }
  // Counts from the start of the launcher, not of the test, so a single number means little
  // without one taken earlier.
  static std::size_t frameCount(const std::string& name, int type) {
    return pluginFrames(*runner_, name, type).size();
  }
  // Callers pass an earlier count plus the number of messages they expect: with 4 seen before and
  // one cancel due, the wait ends at 5. More messages than that satisfy it as well.
  static bool waitForFrames(const std::string& name, int type, std::size_t count) {
    return testing_support::waitUntil([&] { return frameCount(name, type) >= count; },
                                      std::chrono::seconds(30));
  }

  // Static because googletest builds a new fixture object for each test, while the launcher has to
  // outlive them all.
  static LauncherRunner* runner_;
  static bool started_;
};

LauncherRunner* JobApi::runner_ = nullptr;
bool JobApi::started_ = false;

// Compares the body as text, so it also proves that there are just these two members, in this
// order. The message is not escaped, which rules out expected texts with double quotes or
// backslashes. The status and the code are separate values and may differ, as in 500 with code 0.
void expectError(const LauncherResponse& response, int status, int code,
                 const std::string& message) {
  EXPECT_EQ(response.status, status) << response.raw;
  EXPECT_EQ(response.body,
            "{\"errorCode\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}");
  // An error found before a stream began has to arrive as an ordinary response, even from a
  // streaming endpoint.
  EXPECT_NE(response.header("Transfer-Encoding"), "chunked");
}

// Looks at the top level only. Job metadata may hold members with the same names, and those belong
// to the job and must stay.
void expectNoEnvelope(core::json::Object value) {
  for (const char* member :
       {"requestId", "responseId", "messageType", "sequences", "seqId", "complete"})
    EXPECT_FALSE(value.hasMember(member)) << member << " in " << value.write();
}

// The plugin's id a:7 has a colon of its own, and the encoded id must keep it intact next to the
// cluster name.
TEST_F(JobApi, SubmitAnswersTheJobWithItsEncodedIdAndCluster) {
  const std::string body = "{\"cluster\":\"alpha\",\"name\":\"submitted\",\"command\":\"true\"}";
  const LauncherResponse response = send("POST", "/v1/jobs", body);
  ASSERT_EQ(response.status, 200) << response.raw;
  core::json::Object job = parseBody(response).getObject();
  EXPECT_EQ(job["id"].getString(), encoded("alpha", "a:7"));
  EXPECT_EQ(job["cluster"].getString(), "alpha");
  EXPECT_EQ(job["name"].getString(), "submitted");
  expectNoEnvelope(job);
  // The plugin got the body as it was, "cluster" included, with the caller.
  core::json::Object frame = lastFrame("alpha", job_launcher::plugins::SubmitJobRequestType);
  // Both sides pass through the JSON writer, so the comparison covers members, values and order,
  // but not the white space of the original body.
  EXPECT_EQ(frame["job"].write(), object(body).write());
  // The body names no user, so the job's user and the calling user are the same here.
  EXPECT_EQ(frame["username"].getString(), "vx-bob");
  EXPECT_EQ(frame["requestUsername"].getString(), "vx-bob");
}

TEST_F(JobApi, SubmitRefusals) {
  // Each row is a body and the exact error it must produce. In the row with a trailing NUL the
  // length 31 is given by hand: the JSON has 30 characters and the NUL is the 31st, which a string
  // built from the plain literal would lose.
  struct Case {
    std::string body;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {"[{\"cluster\":\"alpha\"}]", 400, 400, "Invalid json object"},
      {"cluster=alpha", 400, 400, "Invalid json object"},
      {"", 400, 400, "Invalid json object"},
      {"{\"cluster\":\"\"}", 400, 400, "Job object missing property 'cluster'"},
      {"{\"cluster\":5}", 400, 400, "Job object missing property 'cluster'"},
      {"{\"name\":\"x\"}", 400, 400, "Job object missing property 'cluster'"},
      {"{\"cluster\":\"nowhere\",\"name\":\"j\"}", 404, 404, "Cluster does not exist"},
      // The plugin answered without a job.
      {"{\"cluster\":\"empty\",\"name\":\"j\"}", 500, 0, "Plugin returned no job"},
      // Exactly one JSON value; white space may follow it.
      {"{\"cluster\":\"alpha\",\"name\":\"j\"} junk", 400, 400, "Invalid json object"},
      {"{\"cluster\":\"alpha\",\"name\":\"j\"}{}", 400, 400, "Invalid json object"},
      {std::string("{\"cluster\":\"alpha\",\"name\":\"j\"}\0", 31), 400, 400,
       "Invalid json object"},
      // What the plugins would refuse without a reason names the member and its kind.
      {"{\"cluster\":\"alpha\",\"name\":\"j\",\"args\":\"x\"}", 400, 400,
       "Invalid job object: value for key 'args' must be an array of strings"},
      {"{\"cluster\":\"alpha\",\"name\":\"j\",\"environment\":[1,2]}", 400, 400,
       "Invalid job object: value for key 'environment[0]' must be an object"},
      {"{\"cluster\":\"alpha\",\"command\":\"true\"}", 400, 400,
       "Invalid job object: key 'name' is missing; it must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectError(send("POST", "/v1/jobs", c.body), c.status, c.code, c.message);
  }
  // A body with white space around its value is taken.
  EXPECT_EQ(send("POST", "/v1/jobs", " \n{\"cluster\":\"alpha\",\"name\":\"j\"}\r\n ").status, 200);

  // The job's user must have an account: the caller's own, or the one an administrator names
  // (here the caller is nobody the host knows).
  VX_REQUIRE_ACCOUNT("vx-bob");
  // The job itself is a well-formed one, so the refusal can rest on the user alone.
  LauncherRequest stranger = request("POST", "/v1/jobs", "{\"cluster\":\"alpha\",\"name\":\"j\"}");
  stranger.user = "vx-no-such-user";
  expectError(runner_->send(stranger), 400, 400,
              "Invalid job object: user 'vx-no-such-user' has no account");
}

TEST_F(JobApi, OversizedJobIsRefusedAndThePluginKeepsRunning) {
  // 6 << 20 is 6291456, so the command alone takes 6 MiB and the whole body a little more.
  const std::string body =
      "{\"cluster\":\"alpha\",\"name\":\"big\",\"command\":\"" + std::string(6 << 20, 'x') + "\"}";
  const LauncherResponse response = send("POST", "/v1/jobs", body);
  EXPECT_EQ(response.status, 413) << response.raw.substr(0, 300);
  EXPECT_EQ(parseBody(response).getObject()["errorCode"].getInt(), 413);
  // Goes to the same cluster as the refused job. It would fail if the large job had reached the
  // plugin and ended it.
  EXPECT_EQ(send("POST", "/v1/jobs", "{\"cluster\":\"alpha\",\"name\":\"small\"}").status, 200);
}

TEST_F(JobApi, ListPassesTheQueryAsThePluginsReadIt) {
  // Each row checks one member, so a query that sets two appears twice. Statuses are split at "|"
  // and keep their empty parts: "Running||" gives three entries. Fields are split at commas,
  // sorted and stripped of repeats: "name,id,name" gives id and name. Tags come one from each
  // "tag" parameter, in the order written.
  struct Case {
    std::string query;
    std::string member;    // in the JobStateRequest the plugin read
    std::string expected;  // its JSON text; empty: the member is absent
  } cases[] = {
      {"status=Running|Pending", "statuses", "[\"Running\",\"Pending\"]"},
      {"status=Running||", "statuses", "[\"Running\",\"\",\"\"]"},
      {"fields=name,id,name", "fields", "[\"id\",\"name\"]"},
      {"fields=,", "fields", "[\"\"]"},
      // A malformed escape is no byte: a value that holds one goes as it was written.
      {"fields=id,name%-1", "fields", "[\"id\",\"name%-1\"]"},
      {"tag=%4x&tag=%2/&tag=%41", "tags", "[\"%4x\",\"%2/\",\"A\"]"},
      {"tag=a&tag=b%20c&tag=", "tags", "[\"a\",\"b c\",\"\"]"},
      {"status=Running", "tags", ""},
      {"startTime=", "startTime", ""},
      {"startTime=2026-12-01T00:00:00Z&endTime=x", "startTime", "\"2026-12-01T00:00:00Z\""},
      {"startTime=2026-12-01T00:00:00Z&endTime=x", "endTime", "\"x\""},
      {"", "statuses", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.member);
    // A list request goes to every cluster the caller can reach, so beta's record is as good as
    // any. The count is taken before sending, or the wait below could not tell this request from
    // earlier ones.
    const std::size_t before = frameCount("beta", job_launcher::plugins::JobStateRequestType);
    ASSERT_EQ(send("GET", "/v1/jobs?" + c.query).status, 200);
    ASSERT_TRUE(waitForFrames("beta", job_launcher::plugins::JobStateRequestType, before + 1));
    core::json::Object frame = lastFrame("beta", job_launcher::plugins::JobStateRequestType);
    // A list names "*" both as the plain and as the encoded id. For a single job the two differ.
    EXPECT_EQ(frame["jobId"].getString(), "*");
    EXPECT_EQ(frame["encodedJobId"].getString(), "*");
    // An empty expectation can stand for "absent" without ambiguity, because an empty JSON string
    // is written as two quotes and is never empty text.
    if (c.expected.empty()) {
      EXPECT_FALSE(frame.hasMember(c.member)) << frame.write();
    } else {
      EXPECT_EQ(frame[c.member].write(), c.expected);
    }
  }
}

TEST_F(JobApi, ListHoldsTheJobsOfEveryCluster) {
  // All three path prefixes must lead to the same list.
  for (const char* uri : {"/v1/jobs", "/v2/jobs", "/jobs"}) {
    const LauncherResponse response = send("GET", uri);
    ASSERT_EQ(response.status, 200) << response.raw;
    // A set of pairs leaves open which cluster's jobs come first. The cluster named "empty"
    // answers with no jobs and must add nothing.
    std::set<std::pair<std::string, std::string>> jobs;
    for (const core::json::Value& value : parseBody(response).getArray()) {
      core::json::Object job = value.getObject();
      jobs.emplace(job["cluster"].getString(), job["id"].getString());
      expectNoEnvelope(job);
    }
    EXPECT_EQ(jobs,
              (std::set<std::pair<std::string, std::string>>{{"alpha", encoded("alpha", "a:1")},
                                                             {"alpha", encoded("alpha", "a:2")},
                                                             {"beta", encoded("beta", "b1")}}))
        << response.body;
  }
}

// The scripted answer to a state request holds both a:1 and a:2, yet asking for one job must give
// a single object, the one for a:1, and not an array.
TEST_F(JobApi, OneJobControlAndNetwork) {
  const std::string id = encoded("alpha", "a:1");
  LauncherResponse response = send("GET", "/v1/jobs/" + id + "?fields=name,id");
  ASSERT_EQ(response.status, 200) << response.raw;
  core::json::Object job = parseBody(response).getObject();
  EXPECT_EQ(job["id"].getString(), encoded("alpha", "a:1"));
  EXPECT_EQ(job["cluster"].getString(), "alpha");
  expectNoEnvelope(job);
  core::json::Object frame = lastFrame("alpha", job_launcher::plugins::JobStateRequestType);
  // The plugin gets its own id in decoded form, and next to it the encoded one as the caller sent
  // it.
  EXPECT_EQ(frame["jobId"].getString(), "a:1");
  EXPECT_EQ(frame["encodedJobId"].getString(), id);
  EXPECT_EQ(frame["fields"].write(), "[\"id\",\"name\"]");
  // The same under /v2.
  EXPECT_EQ(send("GET", "/v2/jobs/" + id + "?fields=name,id").body, response.body);

  // The operation is written in upper case on purpose: it must be accepted and reach the plugin as
  // the number 3, not as text.
  response = send("POST", "/v1/jobs/" + id + "/control", "{\"operation\":\"KILL\"}");
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{\"statusMessage\":\"operation done\",\"operationComplete\":true}");
  frame = lastFrame("alpha", job_launcher::plugins::JobControlRequestType);
  EXPECT_EQ(frame["operation"].getInt(), 3);
  EXPECT_EQ(frame["jobId"].getString(), "a:1");

  response = send("GET", "/v1/jobs/" + id + "/network");
  ASSERT_EQ(response.status, 200) << response.raw;
  core::json::Object network = parseBody(response).getObject();
  EXPECT_EQ(network["host"].getString(), "node-a");
  EXPECT_EQ(network["ipAddresses"].write(), "[\"10.0.0.1\"]");
  // The answer describes a host, not a job, so the launcher must not add the id and cluster that
  // it gives to jobs.
  EXPECT_FALSE(network.hasMember("id"));
  EXPECT_FALSE(network.hasMember("cluster"));
  expectNoEnvelope(network);
}

TEST_F(JobApi, JobIdAndBodyRefusals) {
  const std::string good = encoded("alpha", "a:1");
  // Decodes without error but holds no separator, so no cluster name can be split off. It must be
  // refused just like an id that cannot be decoded.
  const std::string noColon = "bm9jb2xvbg";  // "nocolon"
  // "Job not found" with code 3 is reached in two ways: for "other" the plugin reports the error
  // itself, for "none" it returns an empty list that the launcher has to turn into the same
  // answer. An unknown cluster is also a 404, but with code 404.
  struct Case {
    std::string method;
    std::string uri;
    std::string body;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {"GET", "/v1/jobs/" + encoded("alpha", "other"), "", 404, 3, "Job not found"},
      {"GET", "/v1/jobs/" + encoded("alpha", "none"), "", 404, 3, "Job not found"},
      {"GET", "/v1/jobs/" + encoded("nowhere", "1"), "", 404, 404, "Cluster does not exist"},
      {"GET", "/v1/jobs/%%%", "", 400, 400, "Invalid Job ID - malformed"},
      {"GET", "/v1/jobs/" + noColon, "", 400, 400, "Invalid Job ID - malformed"},
      {"GET", "/v1/jobs/" + noColon + "/network", "", 400, 400, "Invalid Job ID - malformed"},
      {"POST", "/v1/jobs/" + good + "/control", "{}", 400, 400,
       "Body missing property 'operation'"},
      {"POST", "/v1/jobs/" + good + "/control", "{\"operation\":\"\"}", 400, 400,
       "Body missing property 'operation'"},
      {"POST", "/v1/jobs/" + good + "/control", "[]", 400, 400, "Invalid json object"},
      {"POST", "/v1/jobs/" + good + "/control", "stop", 400, 400, "Invalid json object"},
      // The body is judged before the job id.
      {"POST", "/v1/jobs/" + noColon + "/control", "{\"operation\":\"pause\"}", 400, 400,
       "Invalid value for property 'operation'"},
      {"POST", "/v1/jobs/" + noColon + "/control", "{\"operation\":\"stop\"}", 400, 400,
       "Invalid Job ID - malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri + " " + c.body);
    expectError(send(c.method, c.uri, c.body), c.status, c.code, c.message);
  }
}

TEST_F(JobApi, StatusStreamOfOneJobKeepsSequenceOrderAndIsCancelledWhenTheCallerLeaves) {
  const std::string id = encoded("alpha", "a:1");
  std::unique_ptr<LauncherStream> stream =
      runner_->openStream(request("GET", "/v1/jobs/" + id + "/status"));
  // The plugin sends 1, 3, 2. Number 3 has to be held back until 2 is there, so three chunks are
  // available only after the gap has closed.
  ASSERT_TRUE(stream->waitForChunks(3)) << stream->response().raw;
  LauncherResponse response = stream->response();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  std::vector<std::string> statuses;
  for (const std::string& chunk : response.chunks) {
    // back() on an empty string is undefined, so the test stops here instead of reading on.
    ASSERT_FALSE(chunk.empty());
    // Each chunk is one JSON object closed by a line break, so a caller can split the stream by
    // lines.
    EXPECT_EQ(chunk.back(), '\n');
    core::json::Object status = object(chunk);
    EXPECT_EQ(status["id"].getString(), id);
    // Status messages carry the encoded id but no cluster member, unlike the jobs in a list.
    EXPECT_FALSE(status.hasMember("cluster"));
    expectNoEnvelope(status);
    statuses.push_back(status["status"].getString());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"s1", "s2", "s3"}));
  // The script has no last status frame, so the stream must still be open.
  EXPECT_FALSE(response.chunksComplete);

  // This count already includes the request that opened the stream. If it is 3, that request is at
  // index 2 and the cancel caused by close() becomes the fourth message, at index 3.
  const std::size_t before = frameCount("alpha", job_launcher::plugins::JobStatusRequestType);
  stream->close();
  ASSERT_TRUE(waitForFrames("alpha", job_launcher::plugins::JobStatusRequestType, before + 1));
  core::json::Object opened = pluginFrames(*runner_, "alpha", 4).at(before - 1);
  core::json::Object cancel = lastFrame("alpha", job_launcher::plugins::JobStatusRequestType);
  EXPECT_TRUE(cancel["cancel"].getBool());
  EXPECT_FALSE(opened["cancel"].getBool());
  // The shared request id is what ties the cancel to its stream, since other streams may be
  // following the same job.
  EXPECT_EQ(cancel["requestId"].getUInt64(), opened["requestId"].getUInt64());
  EXPECT_EQ(cancel["jobId"].getString(), "a:1");
  EXPECT_TRUE(waitForDebugLog("Streaming connection closed"));
}

// HEAD is answered as GET without the body: a whole answer's head with its length, a
// stream's head alone, after which the connection ends and the plugin's stream is cancelled.
TEST_F(JobApi, HeadIsAnsweredAsGetWithoutTheBody) {
  // The GET comes first to learn the length. The scripted jobs do not change between the two
  // requests, so HEAD must announce the same number of bytes.
  const LauncherResponse list = send("GET", "/v1/jobs");
  ASSERT_EQ(list.status, 200) << list.raw;
  const LauncherResponse listHead = send("HEAD", "/v1/jobs");
  EXPECT_EQ(listHead.status, 200) << listHead.raw;
  EXPECT_EQ(listHead.header("Content-Length"), std::to_string(list.body.size()));
  EXPECT_EQ(listHead.body, "");

  const std::size_t before = frameCount("alpha", job_launcher::plugins::JobStatusRequestType);
  const LauncherResponse streamHead =
      send("HEAD", "/v1/jobs/" + encoded("alpha", "a:1") + "/status");
  EXPECT_EQ(streamHead.status, 200) << streamHead.raw;
  EXPECT_EQ(streamHead.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamHead.body, "");
  // Two more messages are expected: the one that opens the plugin's stream and the one that
  // cancels it. With just one, lastFrame could still return the opening request.
  ASSERT_TRUE(waitForFrames("alpha", job_launcher::plugins::JobStatusRequestType, before + 2));
  core::json::Object cancel = lastFrame("alpha", job_launcher::plugins::JobStatusRequestType);
  EXPECT_TRUE(cancel["cancel"].getBool());
  EXPECT_EQ(cancel["jobId"].getString(), "a:1");
}

TEST_F(JobApi, AllJobsStatusStreamOrdersEachClusterOnItsOwnAndCancelsEveryPlugin) {
  std::unique_ptr<LauncherStream> stream = runner_->openStream(request("GET", "/v1/jobs/status"));
  // Five chunks are three from alpha and two from beta. The third cluster has no status script and
  // contributes none.
  ASSERT_TRUE(stream->waitForChunks(5)) << stream->response().raw;
  std::vector<std::string> alpha;
  std::vector<std::string> beta;
  for (const std::string& chunk : stream->response().chunks) {
    core::json::Object status = object(chunk);
    EXPECT_FALSE(status.hasMember("cluster"));
    const std::string id = status["id"].getString();
    // The chunks are sorted by job because sequence numbers count within one cluster. How alpha's
    // and beta's chunks interleave is left open.
    if (id == encoded("alpha", "a:1")) {
      alpha.push_back(status["status"].getString());
    } else if (id == encoded("beta", "b1")) {
      beta.push_back(status["status"].getString());
    } else {
      ADD_FAILURE() << chunk;
    }
  }
  EXPECT_EQ(alpha, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(beta, (std::vector<std::string>{"B1", "B2"}));

  // The counts are taken for each cluster before the caller leaves, so that each cancel can be
  // recognised as new.
  std::map<std::string, std::size_t> before;
  for (const char* name : {"alpha", "beta", "empty"})
    before[name] = frameCount(name, job_launcher::plugins::JobStatusRequestType);
  stream->close();
  // The cluster that never sent a status is included: its request is open too and must be
  // cancelled like the others.
  for (const char* name : {"alpha", "beta", "empty"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(waitForFrames(name, job_launcher::plugins::JobStatusRequestType, before[name] + 1));
    core::json::Object cancel = lastFrame(name, job_launcher::plugins::JobStatusRequestType);
    EXPECT_TRUE(cancel["cancel"].getBool());
    EXPECT_EQ(cancel["jobId"].getString(), "*");
  }
}

TEST_F(JobApi, OutputStreamSkipsEnvelopeOnlyResponsesAndEndsAfterTheLastText) {
  const std::string id = encoded("alpha", "a:1");
  std::unique_ptr<LauncherStream> stream =
      runner_->openStream(request("GET", "/v1/jobs/" + id + "/output?type=both"));
  // The third frame is marked complete and carries text. The launcher must send that text and then
  // end the stream by itself.
  ASSERT_TRUE(stream->readToEnd()) << stream->response().raw;
  const LauncherResponse response = stream->response();
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.chunksComplete) << response.raw;
  // Three frames lead to two chunks: number 2 has no text and gives no chunk, yet it still counts
  // in the sequence, or number 3 would wait for it.
  EXPECT_EQ(response.chunks,
            (std::vector<std::string>{"{\"output\":\"hello\\n\",\"outputType\":\"stdout\"}\n",
                                      "{\"output\":\"bye\\n\",\"outputType\":\"stderr\"}\n"}));
}

TEST_F(JobApi, OutputTypeReachesThePlugin) {
  const std::string id = encoded("alpha", "a:1");
  // The plugin reads a number: 0 for stdout, 1 for stderr and 2 for both. A missing or empty type
  // means both, and letter case does not matter.
  struct Case {
    std::string query;
    int outputType;
  } cases[] = {{"?type=STDERR", 1}, {"?type=stdout", 0}, {"", 2}, {"?type=", 2}, {"?type=Both", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const LauncherResponse response = send("GET", "/v1/jobs/" + id + "/output" + c.query);
    EXPECT_EQ(response.status, 200) << response.raw;
    // These streams end by themselves and a cancel may be recorded last, so the opening request is
    // looked up explicitly.
    EXPECT_EQ(lastOpeningFrame("alpha", job_launcher::plugins::JobOutputRequestType)["outputType"]
                  .getInt(),
              c.outputType);
  }
  // This refusal has code 1 with status 400, while the malformed job id has 400 for both.
  expectError(send("GET", "/v1/jobs/" + id + "/output?type=all"), 400, 1,
              "Invalid query string parameter type: must be one of stdout, stderr, or both");
  // A bad job id wins over a bad type.
  expectError(send("GET", "/v1/jobs/bm9jb2xvbg/output?type=all"), 400, 400,
              "Invalid Job ID - malformed");
}

TEST_F(JobApi, OutputStreamCancelCarriesNoOutputType) {
  std::unique_ptr<LauncherStream> stream = runner_->openStream(
      request("GET", "/v1/jobs/" + encoded("alpha", "endless") + "/output?type=stderr"));
  // The job "endless" sends one frame and never completes, so after this chunk the stream is
  // surely open and closing it must lead to a cancel.
  ASSERT_TRUE(stream->waitForChunks(1)) << stream->response().raw;
  const std::size_t before = frameCount("alpha", job_launcher::plugins::JobOutputRequestType);
  stream->close();
  ASSERT_TRUE(waitForFrames("alpha", job_launcher::plugins::JobOutputRequestType, before + 1));
  core::json::Object cancel = lastFrame("alpha", job_launcher::plugins::JobOutputRequestType);
  EXPECT_TRUE(cancel["cancel"].getBool());
  EXPECT_FALSE(cancel.hasMember("outputType")) << cancel.write();
  EXPECT_EQ(cancel["jobId"].getString(), "endless");
}

TEST_F(JobApi, ResourceStreamGivesTheSamplesAndEnds) {
  const std::string id = encoded("alpha", "a:1");
  // The second scripted frame is complete and has no sample. It ends the stream but must not
  // appear as an empty chunk, which leaves one chunk from two frames.
  std::unique_ptr<LauncherStream> stream =
      runner_->openStream(request("GET", "/v1/jobs/" + id + "/resourceUtilization"));
  ASSERT_TRUE(stream->readToEnd()) << stream->response().raw;
  const LauncherResponse response = stream->response();
  EXPECT_TRUE(response.chunksComplete) << response.raw;
  EXPECT_EQ(response.chunks,
            (std::vector<std::string>{"{\"cpuPercent\":1.5,\"residentMemory\":100}\n"}));
}

TEST_F(JobApi, RefusedStreamsAreJsonErrors) {
  // Streaming endpoints must check the id and the cluster before they send a response head. Once a
  // chunked 200 is under way, none of these errors could be given a status.
  struct Case {
    std::string uri;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {"/v1/jobs/" + encoded("nowhere", "1") + "/status", 404, 404, "Cluster does not exist"},
      {"/v1/jobs/" + encoded("nowhere", "1") + "/output", 404, 404, "Cluster does not exist"},
      {"/v1/jobs/" + encoded("nowhere", "1") + "/resourceUtilization", 404, 404,
       "Cluster does not exist"},
      {"/v1/jobs/bm9jb2xvbg/status", 400, 400, "Invalid Job ID - malformed"},
      {"/v1/jobs/bm9jb2xvbg/resourceUtilization", 400, 400, "Invalid Job ID - malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    expectError(send("GET", c.uri), c.status, c.code, c.message);
  }
}

TEST_F(JobApi, BadInputAndLeavingClientsDoNotDisturbOtherStreams) {
  // A status stream that stays open throughout.
  std::unique_ptr<LauncherStream> watcher =
      runner_->openStream(request("GET", "/v1/jobs/" + encoded("beta", "b1") + "/status"));
  // B1 and B2 are all that beta's script sends. From here on, a further chunk or an end would come
  // from something the other clients did.
  ASSERT_TRUE(watcher->waitForChunks(2)) << watcher->response().raw;

  // Clients that leave in the middle of their stream or their request.
  for (int i = 0; i < 5; ++i) {
    // Closed straight after opening, so the launcher may notice the departure at different stages
    // of setting up the stream. Five rounds give it several chances.
    std::unique_ptr<LauncherStream> leaving =
        runner_->openStream(request("GET", "/v1/jobs/" + encoded("alpha", "a:1") + "/status"));
    leaving->close();
  }
  {
    // The text lacks its last five bytes, so the body is shorter than announced and the launcher
    // is still waiting for the rest when the client goes.
    std::string text = runner_->requestText(request("POST", "/v1/jobs", "{\"cluster\":\"alpha\"}"));
    test_support::LauncherStream half(test_support::LauncherTransport::Tcp, runner_->port(), "",
                                      text.substr(0, text.size() - 5));
    half.close();
  }
  // An oversized head is refused by the HTTP layer.
  LauncherRequest bigHead = request("GET", "/v1/jobs");
  // A single header value of 1 MiB, with nothing else wrong in the request.
  bigHead.headers.emplace_back("X-Filler", std::string(1 << 20, 'h'));
  const LauncherResponse refused = runner_->send(bigHead);
  // Both a 4xx answer and no status at all are accepted, as the connection may be closed before an
  // answer can be read.
  EXPECT_TRUE(refused.status == 0 || (refused.status >= 400 && refused.status < 500))
      << refused.raw.substr(0, 200);

  // An unsigned request with default values serves as a check that the launcher still answers. The
  // signed list after it also involves the plugins.
  LauncherRequest status;
  status.sign = false;
  EXPECT_EQ(runner_->send(status).status, 200);
  EXPECT_EQ(send("GET", "/v1/jobs").status, 200);
  // The watcher's stream is still open: nothing ended it.
  EXPECT_FALSE(watcher->waitForChunks(3, std::chrono::seconds(1)));
  // The third chunk not arriving is not enough by itself, because a stream that had been cut would
  // not deliver one either.
  EXPECT_FALSE(watcher->ended());
  EXPECT_FALSE(watcher->response().chunksComplete);
}

// A caller that sends its request one byte a second holds up neither other callers nor
// the streams already open.
TEST_F(JobApi, ASlowCallerHoldsUpNobody) {
  std::unique_ptr<LauncherStream> watcher =
      runner_->openStream(request("GET", "/v1/jobs/" + encoded("beta", "b1") + "/status"));
  ASSERT_TRUE(watcher->waitForChunks(2)) << watcher->response().raw;

  // A plain socket is used to control each byte, which a helper that sends a whole request cannot
  // do.
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(slow, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons and htonl.
  address.sin_port = htons(static_cast<std::uint16_t>(runner_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The text of a complete request, of which just the first four bytes are ever sent. The launcher
  // never gets enough to see even a whole request line.
  const std::string head = runner_->requestText(request("GET", "/v1/jobs"));
  LauncherRequest status;
  status.sign = false;
  for (std::size_t i = 0; i < 4; ++i) {
    // With MSG_NOSIGNAL a connection closed by the launcher makes send() return -1 and fails the
    // assertion. Without it, SIGPIPE could end the whole test program.
    ASSERT_EQ(::send(slow, head.data() + i, 1, MSG_NOSIGNAL), 1);
    // While the slow request hangs, both kinds of caller are tried after each byte: an unsigned
    // one, and a signed one whose answer needs the plugins.
    EXPECT_EQ(runner_->send(status).status, 200) << "after byte " << i;
    EXPECT_EQ(send("GET", "/v1/jobs").status, 200) << "after byte " << i;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::close(slow);
  EXPECT_FALSE(watcher->ended());
  EXPECT_FALSE(watcher->response().chunksComplete);
  EXPECT_EQ(runner_->send(status).status, 200);
}

TEST_F(JobApi, RandomBodiesAndQueriesGetMappedJsonAnswers) {
  const std::string id = encoded("alpha", "a:1");
  const std::vector<std::string> bodies = {"{\"cluster\":\"alpha\",\"name\":\"x\"}",
                                           "{\"operation\":\"stop\"}",
                                           "[1,2]",
                                           "{}",
                                           "",
                                           "{\"cluster\":\"empty\"}"};
  // Method and URI share one string and are split at the first space when used, so "POST /v1/jobs"
  // gives "POST" and "/v1/jobs".
  const std::vector<std::string> targets = {"POST /v1/jobs",
                                            "GET /v1/jobs",
                                            "GET /v1/jobs/" + id,
                                            "POST /v1/jobs/" + id + "/control",
                                            "GET /v1/jobs/" + id + "/network",
                                            "GET /v1/jobs/" + encoded("alpha", "other"),
                                            "GET /v1/jobs/%zz"};
  const std::vector<std::string> queries = {
      "status=Running|", "fields=id,,name", "tag=", "type=all", "startTime=%00", "x=%"};
  // The answer to a random request may be any of these. Another status means that an error got
  // through without being mapped.
  const std::set<int> mapped = {200, 400, 403, 404, 409, 413, 500, 501, 503};
  const std::uint64_t seed = 0x6a6f62617069ULL;
  std::cout << "random job requests from base seed " << seed
            << " (a failing case names its own seed for VX_RANDOM_INPUT_SEED)" << std::endl;
  testing_support::forEachRandomInput(
      seed,
      [&](testing_support::RandomInput& input) {
        const std::string target = input.pick(targets);
        LauncherRequest spec =
            request(target.substr(0, target.find(' ')), target.substr(target.find(' ') + 1));
        std::string query = input.pick(queries);
        // Half of the queries are altered and the others go out as listed, so valid and almost
        // valid input both stay in the mix.
        if (input.oneIn(2))
          query = input.mutate(query);
        // Removes what would break the request line or end the URI early: a space, CR, LF, NUL or
        // "#". Otherwise many cases would test the HTTP parser and not the job endpoints.
        // remove_if just moves the kept characters forward, and erase then cuts off the rest.
        query.erase(
            std::remove_if(
                query.begin(), query.end(),
                [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\0' || c == '#'; }),
            query.end());
        spec.uri += "?" + query;
        // About one body in three is made of raw bytes. The others are altered from a known body,
        // so they stay close enough to JSON to get past the first check now and then.
        spec.body = input.oneIn(3) ? input.bytes(64) : input.mutate(input.pick(bodies));
        const LauncherResponse response = runner_->send(spec);
        // Bytes the HTTP layer cannot parse are refused there, before any routing.
        if (response.status == 400 && response.header("Content-Length") == "0")
          return;
        // Inside the lambda an ASSERT leaves the current case, not the whole test function.
        ASSERT_EQ(mapped.count(response.status), 1u) << spec.method << " " << spec.uri << "\n"
                                                     << response.raw.substr(0, 300);
        // Errors are held to the same rule as successes: the body has to parse as JSON.
        ASSERT_FALSE(parseBody(response).isNull()) << spec.method << " " << spec.uri << "\n"
                                                   << response.raw.substr(0, 300);
        EXPECT_EQ(response.header("Content-Type"), "application/json");
      },
      40);
  LauncherRequest status;
  status.sign = false;
  EXPECT_EQ(runner_->send(status).status, 200);
}

// Clusters that answer without jobs, and one that never answers (reachable by vx-staff only).
TEST(JobApiQuietClusters, EmptyListAndSilentClusterTimeout) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
  // The short limit keeps the wait for the silent cluster to about a second.
  options.serverLines = {"request-timeout-seconds=1"};
  // The third cluster gets no script, so its plugin has nothing to answer with. The group limit
  // keeps it out of vx-bob's list, and one launcher can show both outcomes.
  options.clusters = {clusterSection("quiet1", VX_SCRIPTED_PLUGIN),
                      clusterSection("quiet2", VX_SCRIPTED_PLUGIN),
                      clusterSection("silent", VX_SCRIPTED_PLUGIN) + "allowed-groups=vx-staff\n"};
  LauncherRunner runner(options);
  launcher_test::writePluginScript(runner, "quiet1", emptyScript());
  launcher_test::writePluginScript(runner, "quiet2", emptyScript());
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  LauncherRequest list;
  list.uri = "/v1/jobs";
  list.user = "vx-bob";
  LauncherResponse response = runner.send(list);
  // Two clusters with no jobs must merge into one empty array, not into an error or two arrays.
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "[]");

  // The same request now includes the silent cluster. The two empty answers do not count as a
  // partial result: the whole list fails, and the message names the cluster that was missing.
  list.user = "vx-alice";
  response = runner.send(list);
  EXPECT_EQ(response.status, 503) << response.raw;
  core::json::Object error = parseBody(response).getObject();
  EXPECT_EQ(error["errorCode"].getInt(), 5);
  EXPECT_EQ(error["message"].getString(),
            "No response received from cluster silent within timeout");
}

// A list as a plugin may send it: a job carrying envelope members (one twice), a job whose id
// is no string, an element that is no object and a job with a "cluster" of its own. Each job
// goes out once, in order, without the envelope's first members, with its encoded id and the
// answering cluster; the bad id is logged with the job as it goes out and the job keeps it.
TEST(JobApiListShapes, EveryJobIsPresentedAndABadIdIsLogged) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
  options.clusters = {clusterSection("gamma", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  // One answer with four elements. In the first job "seqId" appears twice, which shows how repeats
  // are treated, and the last one brings a "cluster" that does not match the cluster that answers.
  launcher_test::writePluginScript(
      runner, "gamma",
      script({{"3", jobsAnswer("[{\"requestId\":5,\"id\":\"g1\",\"seqId\":2,\"seqId\":3,"
                               "\"name\":\"one\"},"
                               "{\"id\":7,\"complete\":true,\"name\":\"bad\"},"
                               "3,"
                               "{\"cluster\":\"other\",\"id\":\"g3\",\"sequences\":[],"
                               "\"name\":\"three\"}]")}}));
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  LauncherRequest list;
  list.uri = "/v1/jobs";
  list.user = "vx-bob";
  const LauncherResponse response = runner.send(list);
  ASSERT_EQ(response.status, 200) << response.raw;
  // In the first job "requestId" and the first "seqId" are gone, while the second "seqId", 3,
  // stays. The number in the array is dropped. "cluster" is added at the end where it was missing,
  // but in the last job it is replaced in place and so remains the first member.
  EXPECT_EQ(response.body, "[{\"id\":\"" + encoded("gamma", "g1") +
                               "\",\"seqId\":3,\"name\":\"one\",\"cluster\":\"gamma\"},"
                               "{\"id\":7,\"name\":\"bad\",\"cluster\":\"gamma\"},"
                               "{\"cluster\":\"gamma\",\"id\":\"" +
                               encoded("gamma", "g3") + "\",\"name\":\"three\"}]");
  ASSERT_TRUE(runner.waitForLog("Could not replace Job id from JobStateResponse"))
      << runner.stderrText();
  // The logged job has already lost "complete" but does not have "cluster" yet, so the line is
  // written between those two steps.
  EXPECT_NE(runner.stderrText().find("{\"id\":7,\"name\":\"bad\"}"), std::string::npos)
      << runner.stderrText();
  // One fault, two lines: the read error, then the job it concerns; nothing logs it again.
  EXPECT_EQ(testing_support::countOccurrences(runner.stderrText(), "Member id has type"), 1U)
      << runner.stderrText();
  EXPECT_EQ(testing_support::countOccurrences(runner.stderrText(),
                                              "Could not replace Job id from JobStateResponse"),
            1U);
}

}  // namespace

namespace {

// A caller that stops reading while the plugin goes on writing: the launcher's backlog for
// the stream is bounded, so it drops the caller as if it had left and cancels the stream.
TEST(JobStreamBacklog, ACallerThatStopsReadingIsDroppedAndTheStreamCancelled) {
  // 32 output responses of 1 MiB each: more than a caller that never reads holds in its
  // socket, and more than the launcher queues for one stream.
  std::string flood;
  // Sequence numbers start at 1, as in the other scripts. No frame is marked complete, so the
  // stream cannot finish by itself and has to be ended by the launcher.
  for (int seqId = 1; seqId <= 32; ++seqId)
    flood += (seqId > 1 ? "," : "") + outputFrame(seqId, false, std::string(1 << 20, 'x'));
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
  options.clusters = {clusterSection("alpha", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  launcher_test::writePluginScript(runner, "alpha", script({{"6", flood}}));
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  LauncherRequest request;
  request.uri = "/v1/jobs/" + encoded("alpha", "flood") + "/output?type=stdout";
  request.user = "vx-bob";
  // Opening sends the request, and the test then leaves the stream alone so that data backs up on
  // the launcher's side.
  std::unique_ptr<LauncherStream> stream = runner.openStream(request);
  // Nothing is read until the plugin has been told to stop.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return pluginFrames(runner, "alpha", 6).size() >= 2; }, std::chrono::seconds(60)))
      << runner.stderrText();
  // With one stream on this launcher, the two messages of type 6 are the opening request and,
  // last, its cancel.
  core::json::Object cancel = pluginFrames(runner, "alpha", 6).back();
  EXPECT_TRUE(cancel["cancel"].getBool()) << cancel.write();
  EXPECT_EQ(cancel["jobId"].getString(), "flood");
  EXPECT_TRUE(
      runner.waitForLog("WARNING Closing a streaming connection whose caller does not read"))
      << runner.stderrText();
  // The log has to name the request concerned, so that an operator can tell which stream was
  // closed.
  EXPECT_NE(runner.stderrText().find("requestUri: " + request.uri), std::string::npos)
      << runner.stderrText();
  // What reached the socket before the launcher dropped the caller, then the end.
  ASSERT_TRUE(stream->readToEnd());
  // The missing terminating chunk tells the caller that the output is not whole.
  EXPECT_FALSE(stream->response().chunksComplete);

  // The launcher serves on.
  LauncherRequest status;
  status.sign = false;
  EXPECT_EQ(runner.send(status).status, 200);
}

// Kills the plugin with SIGKILL and waits until the launcher has started its replacement.
void killPluginAndAwaitRestart(LauncherRunner& runner, const std::string& programName) {
  // Looks among the launcher's own children, so a plugin of the same name under another launcher
  // is not touched. A failed assertion here leaves this function, not the test that called it.
  const pid_t old = childNamed(runner.pid(), programName);
  // This check must come before the kill: a process id of 0 or below would send the signal to a
  // whole group of processes instead of one.
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  ASSERT_TRUE(runner.waitForLog("Successfully restarted plugin")) << runner.stderrText();
}

// A plugin that ends under open streams: one that had sent nothing gets the JSON error; one
// that had begun is cut, without the terminating chunk, so that its caller sees it did not
// get the whole answer.
TEST(JobStreamRestart, StreamsEndWithAJsonErrorBeforeChunksAndACutAfter) {
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
  options.clusters = {clusterSection("flaky", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  // The script answers the job "chatty" alone, so the stream for "quiet" is opened at the plugin
  // but never receives a frame.
  launcher_test::writePluginScript(runner, "flaky",
                                   script({{"4:chatty", statusFrame(1, "chatty", "Running")}}));
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  LauncherRequest quiet;
  quiet.uri = "/v1/jobs/" + encoded("flaky", "quiet") + "/status";
  quiet.user = "vx-bob";
  LauncherRequest chatty = quiet;
  chatty.uri = "/v1/jobs/" + encoded("flaky", "chatty") + "/status";
  // The names refer to the moment of the restart: "before" has sent no chunk yet when the plugin
  // dies, "after" has sent one.
  std::unique_ptr<LauncherStream> before = runner.openStream(quiet);
  std::unique_ptr<LauncherStream> after = runner.openStream(chatty);
  // The plugin may be killed only once this chunk has arrived. Otherwise both streams would be in
  // the state of the quiet one.
  ASSERT_TRUE(after->waitForChunks(1)) << after->response().raw;
  // The quiet stream's request has reached the plugin.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return pluginFrames(runner, "flaky", 4).size() >= 2; }, std::chrono::seconds(30)));

  killPluginAndAwaitRestart(runner, "scripted-plugin");

  ASSERT_TRUE(before->readToEnd());
  // No response head had been sent for this stream, so the launcher can still choose a status and
  // answer with plain JSON.
  expectError(before->response(), 503, 4, "The plugin is being restarted");
  ASSERT_TRUE(after->readToEnd());
  const LauncherResponse ended = after->response();
  // The 200 went out with the first chunk and cannot be taken back. The error must not be added to
  // the body either, where a caller would take it for a status message.
  EXPECT_EQ(ended.status, 200);
  EXPECT_FALSE(ended.chunksComplete) << ended.raw;
  EXPECT_EQ(ended.chunks.size(), 1u);
  EXPECT_EQ(ended.body.find("errorCode"), std::string::npos) << ended.raw;

  LauncherRequest status;
  status.sign = false;
  EXPECT_EQ(runner.send(status).status, 200);
}

// The SDK's test plugin as a cluster, driven as a caller would: submit, list, follow the
// status and the output, read resource use, stop, and open a stream across a plugin restart.
class JobApiSdkPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ACCOUNT("vx-alice");
    LauncherRunner::Options options =
        launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
    options.clusters = {clusterSection("sdk", VX_SDK_TEST_PLUGIN)};
    // Turns off LeakSanitizer's leak check for programs started with this environment. It has no
    // effect in a build without the sanitizer.
    options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
    runner_ = std::make_unique<LauncherRunner>(options);
    ASSERT_TRUE(runner_->start()) << runner_->stderrText();
  }

  LauncherRequest request(const std::string& method, const std::string& uri,
                          const std::string& body = std::string()) {
    LauncherRequest spec;
    spec.method = method;
    spec.uri = uri;
    spec.body = body;
    spec.user = "vx-alice";
    return spec;
  }

  // Submits a running job; answers its encoded id.
  std::string submit(const std::string& name) {
    // The "config" entry asks the test plugin to report the job as Running from the start. The
    // name is pasted into the JSON, so it must not hold double quotes or backslashes.
    const LauncherResponse response = runner_->send(
        request("POST", "/v1/jobs",
                "{\"cluster\":\"sdk\",\"name\":\"" + name +
                    "\",\"command\":\"true\",\"user\":\"vx-alice\",\"config\":[{\"name\":"
                    "\"test-initial-status\",\"value\":\"Running\"}]}"));
    // EXPECT and not ASSERT, because googletest's fatal assertions work only in functions that
    // return void.
    EXPECT_EQ(response.status, 200) << response.raw;
    core::json::Object job = parseBody(response).getObject();
    EXPECT_EQ(job["cluster"].getString(), "sdk");
    EXPECT_EQ(job["status"].getString(), "Running");
    return job["id"].getString();
  }

  std::unique_ptr<LauncherRunner> runner_;
};

TEST_F(JobApiSdkPlugin, SubmitFollowAndStop) {
  const std::string id = submit("first");
  std::string cluster;
  std::string pluginId;
  // The encoded id has to lead back to the cluster it was submitted to.
  ASSERT_TRUE(job_launcher::util::decodeJobId(id, &cluster, &pluginId));
  EXPECT_EQ(cluster, "sdk");

  LauncherResponse response = runner_->send(request("GET", "/v1/jobs/" + id));
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(parseBody(response).getObject()["name"].getString(), "first");
  response = runner_->send(request("GET", "/v1/jobs?status=Running"));
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_NE(response.body.find(id), std::string::npos) << response.body;

  // Both streams are opened while the job runs and stay open across the stop below, so they must
  // show the change as it happens.
  std::unique_ptr<LauncherStream> status =
      runner_->openStream(request("GET", "/v1/jobs/" + id + "/status"));
  std::unique_ptr<LauncherStream> output =
      runner_->openStream(request("GET", "/v1/jobs/" + id + "/output"));
  ASSERT_TRUE(output->waitForChunks(1)) << output->response().raw;
  EXPECT_EQ(object(output->response().chunks.at(0))["output"].getString(), "started\n");

  std::unique_ptr<LauncherStream> resource =
      runner_->openStream(request("GET", "/v1/jobs/" + id + "/resourceUtilization"));
  ASSERT_TRUE(resource->waitForChunks(1)) << resource->response().raw;
  EXPECT_EQ(resource->response().chunks.at(0), "{\"cpuPercent\":1.5}\n");
  resource->close();

  // The test plugin answers the network request with its diagnostic error.
  response = runner_->send(request("GET", "/v1/jobs/" + id + "/network"));
  EXPECT_EQ(response.status, 500) << response.raw;
  EXPECT_EQ(parseBody(response).getObject()["errorCode"].getInt(), 0);

  response =
      runner_->send(request("POST", "/v1/jobs/" + id + "/control", "{\"operation\":\"stop\"}"));
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{\"statusMessage\":\"operation done\",\"operationComplete\":true}");

  // Stopping the job is what ends the output: the plugin sends a last text, and the launcher then
  // finishes the stream properly, with the terminating chunk.
  ASSERT_TRUE(output->readToEnd()) << output->response().raw;
  EXPECT_TRUE(output->response().chunksComplete);
  EXPECT_EQ(object(output->response().chunks.back())["output"].getString(), "ended\n");
  EXPECT_EQ(object(output->response().chunks.back())["outputType"].getString(), "stdout");

  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        // Waits for one chunk more than there is, for a second at a time: with two received it
        // waits for a third. The result is ignored because the number of status messages is not
        // fixed, and the loop ends when the newest one says "Finished".
        status->waitForChunks(status->response().chunks.size() + 1, std::chrono::seconds(1));
        // Taken once, so that the check for empty and the look at the last chunk see the same
        // list.
        const auto chunks = status->response().chunks;
        return !chunks.empty() && chunks.back().find("\"Finished\"") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << status->response().raw;
  for (const std::string& chunk : status->response().chunks) {
    core::json::Object value = object(chunk);
    EXPECT_EQ(value["id"].getString(), id);
    EXPECT_FALSE(value.hasMember("cluster"));
  }
  status->close();
}

// Another user's job values cannot change how jobs are presented: vx-bob's jobs carry texts and
// metadata made to look like the members the launcher replaces or removes, quotes, escapes,
// NUL and non-ASCII text. Each listing (read from the plugin's text) shows each job byte for
// byte as its own answer does (read as a document), with the encoded id and the cluster, and
// vx-alice's listing shows her job alone.
TEST_F(JobApiSdkPlugin, HostileJobValuesAreListedAsEachJobIsShown) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  const std::string aliceId = submit("alice's");
  // In raw strings the backslashes reach the launcher as JSON escapes. The first name decodes to
  // text that looks like "id" and "cluster" members, which a replacement by text search would
  // mistake for real ones. The second job has an escaped NUL, a control character, "\/", and
  // numbers such as 1e2 and -0 that two ways of reading and writing JSON could render differently.
  const std::string hostile[] = {
      R"({"cluster":"sdk","name":"\",\"id\":\"forged\",\"cluster\":\"other","command":"true",)"
      R"("metadata":{"id":"forged","cluster":"other","requestId":1,"seqId":2,"complete":true,)"
      R"("sequences":[{"requestId":3}],"nested":{"id":"x"}},"tags":["\"id\":\"y\"","caf\u00e9"]})",
      R"({"cluster":"sdk","name":"a\u0000b\u001f\/\u2028","command":"echo \"$HOME\"",)"
      R"("environment":[{"name":"requestId","value":"\u0000"}],"metadata":{"n":[1.5,1e2,-0]}})",
  };
  std::vector<std::string> bobIds;
  for (const std::string& body : hostile) {
    const LauncherResponse response =
        runner_->send(test_support::launcherRequest("vx-bob", "POST", "/v1/jobs", body));
    ASSERT_EQ(response.status, 200) << response.raw;
    bobIds.push_back(parseBody(response).getObject()["id"].getString());
  }
  // The plugin lists a user's jobs in the order of their plugin ids.
  auto pluginId = [](const std::string& id) {
    // Sorting goes by the plugin's ids because the encoded ids may sort differently. The
    // comparison is by text, under which "10" would come before "9".
    std::string cluster;
    std::string plain;
    EXPECT_TRUE(job_launcher::util::decodeJobId(id, &cluster, &plain));
    EXPECT_EQ(cluster, "sdk");
    return plain;
  };
  std::sort(bobIds.begin(), bobIds.end(),
            [&](const std::string& a, const std::string& b) { return pluginId(a) < pluginId(b); });

  // The last query asks for an envelope name, "requestId", and leaves out "id" and "cluster". The
  // checks below still expect both of these and no envelope member.
  for (const char* query : {"", "?fields=id,name,metadata,cluster", "?fields=requestId,tags"}) {
    SCOPED_TRACE(query);
    const LauncherResponse list = runner_->send(
        test_support::launcherRequest("vx-bob", "GET", "/v1/jobs" + std::string(query)));
    ASSERT_EQ(list.status, 200) << list.raw;
    // The expected list is put together from the answers for the single jobs, so any difference in
    // escaping, number format or member order between the two paths shows up in the comparison.
    std::string shown = "[";
    for (const std::string& id : bobIds) {
      const LauncherResponse one =
          runner_->send(test_support::launcherRequest("vx-bob", "GET", "/v1/jobs/" + id + query));
      ASSERT_EQ(one.status, 200) << one.raw;
      // The text starts as the single character "[", so a size above 1 means that a job is already
      // in it and a comma is due.
      shown += (shown.size() > 1 ? "," : "") + one.body;
      core::json::Object job = parseBody(one).getObject();
      EXPECT_EQ(job["id"].getString(), id);
      EXPECT_EQ(job["cluster"].getString(), "sdk");
      expectNoEnvelope(job);
    }
    EXPECT_EQ(list.body, shown + "]");

    const LauncherResponse alice = runner_->send(request("GET", "/v1/jobs" + std::string(query)));
    ASSERT_EQ(alice.status, 200) << alice.raw;
    const core::json::Array aliceJobs = parseBody(alice).getArray();
    // Must hold before element 0 is read. It also shows that vx-bob's jobs do not appear for
    // another user.
    ASSERT_EQ(aliceJobs.getSize(), 1U) << alice.body;
    EXPECT_EQ(aliceJobs[0].getObject()["id"].getString(), aliceId);
  }
}

TEST_F(JobApiSdkPlugin, StatusStreamAcrossAPluginRestart) {
  submit("before");
  std::unique_ptr<LauncherStream> stream = runner_->openStream(request("GET", "/v1/jobs/status"));
  // The kill must come after the first chunk, so that the stream is cut instead of ending in a
  // JSON error.
  ASSERT_TRUE(stream->waitForChunks(1)) << stream->response().raw;
  EXPECT_NE(stream->response().chunks.at(0).find("\"before\""), std::string::npos);

  killPluginAndAwaitRestart(*runner_, "sdk-test-plugin");
  ASSERT_TRUE(stream->readToEnd());
  // Cut: the plugin that served it has gone.
  EXPECT_FALSE(stream->response().chunksComplete) << stream->response().raw;
  // Still the one chunk from before: nothing the new plugin sends may appear in a stream that the
  // old one served.
  EXPECT_EQ(stream->response().chunks.size(), 1u) << stream->response().raw;

  // The new plugin knows only what was submitted to it.
  submit("after");
  std::unique_ptr<LauncherStream> fresh = runner_->openStream(request("GET", "/v1/jobs/status"));
  ASSERT_TRUE(fresh->waitForChunks(1)) << fresh->response().raw;
  // Had the job "before" survived the restart, it would arrive as a second chunk within these two
  // seconds.
  EXPECT_FALSE(fresh->waitForChunks(2, std::chrono::seconds(2)));
  const auto chunks = fresh->response().chunks;
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_NE(chunks.at(0).find("\"after\""), std::string::npos) << chunks.at(0);
  fresh->close();
}

}  // namespace
