// The built launcher's administrative endpoints with scripted plugins as its clusters: the
// load-balancer node list, the configuration reload across clusters and plugin versions, the
// metrics scrape over each transport, and seeded random bodies.

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginResponse.hpp>

#include <testing/MetricsScrape.hpp>
#include <testing/RandomInput.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include "LauncherProgramSupport.hpp"
#include "PluginManagerTestSupport.hpp"

namespace {

using job_launcher::plugins::ConfigReloadErrorType;
using job_launcher::plugins::ConfigReloadResponse;
using job_launcher::plugins::SetLoadBalancerNodesResponse;
using launcher_test::answerWith;
using launcher_test::clusterSection;
using launcher_test::parseBody;
using launcher_test::pluginFrames;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using test_support::LauncherTransport;
using test_support::MetricsScrape;

// The request types serve twice: as keys of the scripted answers and as the filter when counting
// the frames a plugin has read. Both uses must name the same number, or a test would count frames
// of a request it did not script.
constexpr int kSetNodesType = 201;
constexpr int kReloadType = 202;
// Bounds only a failing wait.
constexpr std::chrono::seconds kPatience(60);

// One scripted cluster of a launcher: its name, type, bootstrap (empty for the default
// version) and the answers per request type.
struct ScriptedClusterSpec {
  std::string name;
  std::string type;
  // JSON member text without a trailing comma, since scriptFor adds the comma when the text is not
  // empty.
  std::string bootstrap;
  // Each value is the inside of a JSON array, so several actions for one request are joined with
  // commas before they are put here.
  std::map<int, std::string> answers;
};

// Builds the script as text and puts the pieces in unescaped, so they must be valid JSON already.
// A cluster with no bootstrap and one answer A for type 202 gives {"requests":{"202":[A]}}.
std::string scriptFor(const ScriptedClusterSpec& spec) {
  std::string text = "{";
  if (!spec.bootstrap.empty())
    text += spec.bootstrap + ",";
  text += "\"requests\":{";
  bool first = true;
  for (const auto& [type, actions] : spec.answers) {
    text += (first ? "\"" : ",\"") + std::to_string(type) + "\":[" + actions + "]";
    first = false;
  }
  return text + "}}";
}

std::string reloadAnswer(ConfigReloadErrorType type, const std::string& message) {
  return answerWith(ConfigReloadResponse(0, 1, type, message));
}

std::string nodesAnswer() {
  return answerWith(SetLoadBalancerNodesResponse(0, 1));
}

// Answers both administrative requests cleanly.
std::map<int, std::string> cleanAnswers() {
  // An error type of None together with an empty message is what makes the reload count as a
  // success; the ConfigReload suite shows that the message is the part that decides.
  return {{kSetNodesType, nodesAnswer()},
          {kReloadType, reloadAnswer(ConfigReloadErrorType::None, "")}};
}

// Writes the options, creates the runner, stores the plugin scripts and then starts the launcher.
// A failed start is recorded as a test failure but the runner is still returned, so callers get no
// null pointer and their first request fails next. The certificates are used only for their two
// paths and may be null when the transport needs none.
std::unique_ptr<LauncherRunner> startLauncher(
    const std::vector<ScriptedClusterSpec>& clusters, const std::vector<std::string>& serverLines,
    LauncherTransport transport = LauncherTransport::Tcp,
    const test_support::TestCertificates* certs = nullptr) {
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY, transport);
  options.serverLines = serverLines;
  if (certs != nullptr) {
    options.certificateFile = certs->path("server1.pem");
    options.certificateKeyFile = certs->path("server1.key");
  }
  for (const ScriptedClusterSpec& cluster : clusters)
    options.clusters.push_back(clusterSection(cluster.name, VX_SCRIPTED_PLUGIN, cluster.type));
  auto runner = std::make_unique<LauncherRunner>(options);
  // The scripts need the runner to exist, since they are written through it, and must be in place
  // before start(), because the launcher starts the plugins that read them.
  for (const ScriptedClusterSpec& cluster : clusters)
    launcher_test::writePluginScript(*runner, cluster.name, scriptFor(cluster));
  if (!runner->start())
    ADD_FAILURE() << "the launcher did not start:\n" << runner->stderrText();
  return runner;
}

// Sends as vx-alice unless told otherwise. She is in the administrators' group of the suites that
// set admin-group=vx-staff, so tests of ordinary callers pass vx-bob.
LauncherResponse post(const LauncherRunner& runner, const std::string& uri, const std::string& body,
                      const std::string& user = "vx-alice") {
  LauncherRequest request;
  request.method = "POST";
  request.uri = uri;
  request.body = body;
  request.user = user;
  return runner.send(request);
}

// Tests compare this with a whole response body, so an answer with a further member beside these
// two would fail.
std::string errorBody(int code, const std::string& message) {
  core::json::Object body;
  body["errorCode"] = code;
  body["message"] = message;
  return body.write();
}

// Two nodes, the second with an empty lastSeen, so that a list passed on to a plugin is also
// checked for keeping empty members.
const char kNodeList[] =
    R"({"nodes":[{"host":"h1","port":"5559","ipv4":"10.0.0.1","lastSeen":"2026-12-18T10:00:00Z",)"
    R"("status":"Online"},{"host":"h2","port":"5560","ipv4":"10.0.0.2","lastSeen":"",)"
    R"("status":"Offline"}]})";

// The administrators' group exists only where the test fixtures made the accounts.
bool haveTestAccounts() {
  // Both conditions are needed: getpwnam returns null where the account does not exist, and being
  // root alone says nothing about the fixtures.
  return ::getuid() == 0 && ::getpwnam("vx-alice") != nullptr;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test run on.
#define SKIP_WITHOUT_TEST_ACCOUNTS()                                                   \
  if (!haveTestAccounts())                                                             \
  GTEST_SKIP() << "needs root and the accounts of scripts/test-fixtures (vx-alice in " \
                  "vx-staff)"

// ---- Load-balancer nodes ----------------------------------------------------------------------

// One launcher for a whole suite, on the clusters `Suite::clusters()` describes, with
// vx-staff as its administrators.
template <typename Suite>
class SharedLauncher : public ::testing::Test {
 protected:
  // Runs once before the first test's SetUp, so the launcher is started before a test can skip
  // itself. Suite::clusters() is called from this base class, which is why the suites declare it
  // public. The raw pointer takes over ownership until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    runner_ = startLauncher(Suite::clusters(), {"admin-group=vx-staff"}).release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override { SKIP_WITHOUT_TEST_ACCOUNTS(); }

  // How many requests of `type` the cluster's plugin has read.
  static std::size_t framesRead(const std::string& cluster, int type) {
    // Counts since the launcher started, across all tests of the suite. Tests therefore take a
    // count before a request and compare the difference, unless nothing else in the suite could
    // have sent that type.
    return pluginFrames(*runner_, cluster, type).size();
  }

  // A static member of a class template exists once per template argument, so LoadBalancerNodes
  // and ConfigReload each have a launcher of their own and do not see each other's frames.
  static inline LauncherRunner* runner_ = nullptr;
};

// The suite passes itself as the template argument so that the base can ask it for its clusters.
// Exactly one of them, "local1", has the type Local, which makes it the target of lists that name
// no cluster.
class LoadBalancerNodes : public SharedLauncher<LoadBalancerNodes> {
 public:
  static std::vector<ScriptedClusterSpec> clusters() {
    // "third" takes node lists but fails its reload.
    std::map<int, std::string> third = cleanAnswers();
    third[kReloadType] = reloadAnswer(ConfigReloadErrorType::Validate, "port out of range");
    return {{"local1", "Local", "", cleanAnswers()},
            {"other", "Slurm", "", cleanAnswers()},
            {"third", "Slurm", "", third}};
  }

 protected:
  static std::size_t listsRead(const std::string& cluster) {
    return framesRead(cluster, kSetNodesType);
  }
};

// The permission is decided before the body is looked at: text that is no JSON gets 401 from
// vx-bob, where an administrator would get 400. The unchanged frame count shows that the plugin
// was not bothered.
TEST_F(LoadBalancerNodes, OnlyAdministratorsWhateverTheBody) {
  const std::size_t before = listsRead("local1");
  for (const std::string& body : {std::string(kNodeList), std::string("not json"), std::string()}) {
    SCOPED_TRACE(body);
    const LauncherResponse response = post(*runner_, "/v2/loadBalancerNodes", body, "vx-bob");
    EXPECT_EQ(response.status, 401) << response.raw;
    EXPECT_EQ(response.body, errorBody(401, "Endpoint requires admin permissions"));
  }
  EXPECT_EQ(listsRead("local1"), before);
}

// Refused bodies must be answered by the launcher itself. The message is compared where a row
// gives one, and the frame counts taken around the loop show that neither "local1" nor "other"
// read a list from these requests.
TEST_F(LoadBalancerNodes, BodiesThatAreRefused) {
  struct Case {
    std::string body;
    int status;
    int errorCode;        // 0: the reader's own code, whatever it is
    std::string message;  // empty: any non-empty message
  } cases[] = {
      {"[]", 400, 400, "Invalid json object"},
      {"not json", 400, 400, "Invalid json object"},
      {"", 400, 400, "Invalid json object"},
      {"{}", 400, 400, "Member nodes does not exist in the specified JSON object."},
      {R"({"nodes":{"host":"h1"}})", 400, 400, ""},
      {R"({"nodes":[1]})", 400, 0, "Invalid object in nodes array"},
      {R"({"nodes":[{"host":"h1"}]})", 400, 0, ""},
      {R"({"nodes":[],"cluster":7})", 400, 0, ""},
      {R"({"nodes":[],"cluster":"nowhere"})", 404, 404, "Cluster does not exist"},
      // Which "cluster" a reader takes is nobody's guess.
      {R"({"nodes":[],"cluster":"nowhere","cluster":"local1"})", 400, 400,
       "Invalid json object: key 'cluster' is repeated"},
  };
  const std::size_t localBefore = listsRead("local1");
  const std::size_t otherBefore = listsRead("other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const LauncherResponse response = post(*runner_, "/v2/loadBalancerNodes", c.body);
    EXPECT_EQ(response.status, c.status) << response.raw;
    core::json::Object body = parseBody(response).getObject();
    if (c.errorCode != 0) {
      EXPECT_EQ(body["errorCode"].getInt(), c.errorCode) << response.body;
    } else {
      EXPECT_GT(body["errorCode"].getInt(), 0) << response.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"].getString(), c.message);
    } else {
      EXPECT_FALSE(body["message"].getString().empty()) << response.body;
    }
  }
  EXPECT_EQ(listsRead("local1"), localBefore);
  EXPECT_EQ(listsRead("other"), otherBefore);
}

// Each row names the clusters that must read the list; the others must read nothing. A null
// cluster behaves like an absent one and goes to the local cluster, while "*" goes to all three.
TEST_F(LoadBalancerNodes, ListsReachTheLocalClusterOrTheNamedOne) {
  struct Case {
    std::string body;
    std::set<std::string> readers;
    std::size_t nodes;
  } cases[] = {
      {kNodeList, {"local1"}, 2},
      {R"({"nodes":[]})", {"local1"}, 0},
      {R"({"nodes":[],"cluster":null})", {"local1"}, 0},
      {R"({"nodes":[],"cluster":"other"})", {"other"}, 0},
      // Every cluster reads it; the caller gets one answer.
      {R"({"nodes":[],"cluster":"*"})", {"local1", "other", "third"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::map<std::string, std::size_t> before;
    for (const char* name : {"local1", "other", "third"})
      before[name] = listsRead(name);
    const LauncherResponse response = post(*runner_, "/v2/loadBalancerNodes", c.body);
    ASSERT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(response.body, "{}");
    for (const char* name : {"local1", "other", "third"}) {
      // Grows by one for a reader and by zero for the rest, as count() on a set is 0 or 1. For a
      // cluster that should read nothing, the wait below is met at once.
      const std::size_t expected = before[name] + c.readers.count(name);
      std::vector<core::json::Object> frames;
      // The frame may be recorded after the caller has its answer, so the test waits. The lambda
      // stores its last reading in `frames`, and the checks below use that one. The comparison is
      // >= so that a surplus frame ends the wait and is then caught by the equality check.
      ASSERT_TRUE(testing_support::waitUntil(
          [&] {
            frames = pluginFrames(*runner_, name, kSetNodesType);
            return frames.size() >= expected;
          },
          kPatience))
          << name;
      EXPECT_EQ(frames.size(), expected) << name;
      if (!c.readers.count(name))
        continue;
      // Requests are sent one after another, so the newest frame belongs to this row. The list is
      // sent for the user "*", with the actual caller in requestUsername; a reload, by contrast,
      // carries the caller in both members.
      core::json::Object& frame = frames.back();
      EXPECT_EQ(frame["username"].getString(), "*");
      EXPECT_EQ(frame["requestUsername"].getString(), "vx-alice");
      EXPECT_EQ(frame["nodes"].getArray().getSize(), c.nodes);
      if (c.nodes > 0) {
        // The plugin reads every member of each node as it was sent.
        core::json::Object sent;
        ASSERT_FALSE(sent.parse(c.body));
        // Both sides are written again from parsed values, so differences in white space do not
        // count, but a changed, lost or added member does.
        EXPECT_EQ(frame["nodes"].write(), sent["nodes"].write());
      }
    }
  }
}

// All three clusters are asked, but the answer lists just the failing one and gives no sign of the
// two that succeeded. Naming a cluster that succeeds gives a plain {} with the same launcher.
TEST_F(LoadBalancerNodes, OneFailedReloadOfThreeIsTheWholeAnswer) {
  const LauncherResponse response = post(*runner_, "/v2/config/reload", "");
  EXPECT_EQ(response.status, 500) << response.raw;
  EXPECT_EQ(response.body,
            R"([{"cluster":"third","errorType":"Validate","errorMessage":"port out of range"}])");
  EXPECT_EQ(post(*runner_, "/v2/config/reload", R"({"cluster":"other"})").body, "{}");
}

// Version 1 has neither endpoint, and its 404 comes with an empty body instead of an error object.
// A path without a version is accepted like version 2.
TEST_F(LoadBalancerNodes, VersionOneAnswersNotFound) {
  for (const char* uri : {"/v1/loadBalancerNodes", "/v1/config/reload"}) {
    const LauncherResponse response = post(*runner_, uri, kNodeList);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_EQ(response.body, "") << uri;
  }
  EXPECT_EQ(post(*runner_, "/loadBalancerNodes", R"({"nodes":[]})").status, 200);
}

TEST_F(LoadBalancerNodes, SeededRandomBodiesGetOnlyTheKnownAnswers) {
  const std::vector<std::string> seeds = {
      kNodeList,
      R"({"nodes":[],"cluster":"local1"})",
      R"({"nodes":[{"host":"h","port":"1","ipv4":"","lastSeen":"","status":""}],"cluster":null})",
      R"({"cluster":"other"})",
      "{}",
      ""};
  const std::vector<std::string> tokens = {"nodes", "cluster", "local1", "other", "*",   "null",
                                           "[",     "]",       "{",      "}",     "\"",  ":",
                                           ",",     "1",       "true",   "host",  "port"};
  // The statuses the two endpoints may give to an administrator. A 401 is left out on purpose:
  // post() sends as vx-alice, so a refusal for lack of permission would be an error here.
  const std::set<int> known = {200, 400, 404, 409, 500, 501};
  const std::uint64_t seed = 0x6c62726c6f6164ULL;
  std::cout << "random administrative bodies from base seed " << seed
            << " (a failing case names its own seed for VX_RANDOM_INPUT_SEED)" << std::endl;
  testing_support::forEachRandomInput(
      seed,
      [&](testing_support::RandomInput& input) {
        const std::string uri = input.below(2) == 0 ? "/v2/loadBalancerNodes" : "/v2/config/reload";
        // One body in eight is raw bytes, which mostly exercise the JSON parser. The others are
        // changed from a well-formed seed with tokens the endpoints know, so that many get past
        // the parser to the checks of members and clusters.
        const std::string body =
            input.oneIn(8) ? input.bytes(48) : input.mutate(input.pick(seeds), tokens);
        const LauncherResponse response = post(*runner_, uri, body);
        // A failed ASSERT in a lambda leaves just the lambda, not the test. Here it ends the
        // current input before its answer is taken apart.
        ASSERT_TRUE(known.count(response.status)) << uri << " " << body << "\n" << response.raw;
        EXPECT_EQ(response.header("Content-Type"), "application/json");
        const core::json::Value answer = parseBody(response);
        // There are three shapes of answer: {} for success, a non-empty array when a reload failed
        // in some cluster, and an error object for everything else. The array is possible with
        // status 500 alone, so an array with another status fails the isObject check.
        if (response.status == 200) {
          EXPECT_EQ(response.body, "{}");
        } else if (response.status == 500 && answer.isArray()) {
          EXPECT_GT(answer.getArray().getSize(), 0u) << response.body;
        } else {
          ASSERT_TRUE(answer.isObject()) << response.body;
          core::json::Object error = answer.getObject();
          EXPECT_TRUE(error["errorCode"].isInt()) << response.body;
          EXPECT_FALSE(error["message"].getString().empty()) << response.body;
        }
      },
      80);
  // After all the random bodies a plain unsigned request must still be answered, which shows that
  // the launcher outlived them.
  LauncherRequest status;
  status.sign = false;
  EXPECT_EQ(runner_->send(status).status, 200);
}

// ---- Configuration reload --------------------------------------------------------------------

class ConfigReload : public SharedLauncher<ConfigReload> {
 public:
  // None of these clusters is Local, which the test of node lists without a cluster relies on. The
  // scripts answer reloads only.
  static std::vector<ScriptedClusterSpec> clusters() {
    auto answers = [](ConfigReloadErrorType type, const std::string& message) {
      return std::map<int, std::string>{{kReloadType, reloadAnswer(type, message)}};
    };
    // "b" names no problem although its type says Load; "c" names one although its type
    // says None.
    return {{"a", "Slurm", "", answers(ConfigReloadErrorType::Save, "disk full")},
            {"b", "Slurm", "", answers(ConfigReloadErrorType::Load, "")},
            {"c", "Slurm", "", answers(ConfigReloadErrorType::None, "odd")},
            {"d", "Slurm", "", answers(ConfigReloadErrorType::Validate, "bad d")}};
  }

 protected:
  static std::size_t reloads(const std::string& cluster) {
    return framesRead(cluster, kReloadType);
  }
};

// A failure is recognised by its message, not its type: "b" with type Load and no message counts
// as a success, and "c" with type None and a message is listed. Each row also says which plugins
// must have read the reload, so refused bodies are shown to reach none.
TEST_F(ConfigReload, FailuresAreListedInClusterOrder) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::set<std::string> reloaded;
  } cases[] = {
      {"",
       500,
       R"([{"cluster":"a","errorType":"Save","errorMessage":"disk full"},)"
       R"({"cluster":"c","errorType":"None","errorMessage":"odd"},)"
       R"({"cluster":"d","errorType":"Validate","errorMessage":"bad d"}])",
       {"a", "b", "c", "d"}},
      {"{}", 500, "", {"a", "b", "c", "d"}},
      {R"({"cluster":null})", 500, "", {"a", "b", "c", "d"}},
      {R"({"cluster":"d"})",
       500,
       R"([{"cluster":"d","errorType":"Validate","errorMessage":"bad d"}])",
       {"d"}},
      {R"({"cluster":"b"})", 200, "{}", {"b"}},
      {R"({"cluster":"nowhere"})", 404, errorBody(404, "Cluster does not exist"), {}},
      {R"({"cluster":1})", 400, "", {}},
      {"[]", 400, errorBody(400, "Invalid json object"), {}},
      {"{", 400, errorBody(400, "Invalid json object"), {}},
      {R"({"cluster":"b","cluster":"d"})",
       400,
       errorBody(400, "Invalid json object: key 'cluster' is repeated"),
       {}},
  };
  // Keeps the answer to the empty body, which must stay the first row. The rows for {} and a null
  // cluster have status 500 and no answer of their own, and are compared with this one: all three
  // mean every cluster.
  std::string everyone;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::map<std::string, std::size_t> before;
    for (const char* name : {"a", "b", "c", "d"})
      before[name] = reloads(name);
    // A plain caller: the reload has no administrator check.
    const LauncherResponse response = post(*runner_, "/v2/config/reload", c.body, "vx-bob");
    EXPECT_EQ(response.status, c.status) << response.raw;
    if (!c.answer.empty()) {
      EXPECT_EQ(response.body, c.answer);
    }
    if (c.body.empty())
      everyone = response.body;
    else if (c.status == 500 && c.answer.empty()) {
      EXPECT_EQ(response.body, everyone);
    }
    for (const char* name : {"a", "b", "c", "d"}) {
      const std::size_t expected = before[name] + (c.reloaded.count(name) ? 1 : 0);
      // No wait is needed as with node lists: the launcher's answer is made from what the plugins
      // replied, so they have read the request by the time the caller has it.
      EXPECT_EQ(reloads(name), expected) << name;
    }
  }
  // This is the only test of the suite that sends reloads, so the first frame comes from its first
  // row, sent by vx-bob.
  core::json::Object frame = pluginFrames(*runner_, "a", kReloadType).front();
  EXPECT_EQ(frame["requestUsername"].getString(), "vx-bob");
  EXPECT_EQ(frame["username"].getString(), "vx-bob");
}

// With no cluster named and no local one there is nobody to send the list to, and the launcher
// reports success without asking a plugin. The frame lists can be checked for being empty because
// no test of this suite sends a list to a named cluster.
TEST_F(ConfigReload, NodesWithoutClusterAndNoLocalOneAnswerAtOnce) {
  const LauncherResponse response = post(*runner_, "/v2/loadBalancerNodes", kNodeList);
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{}");
  for (const char* name : {"a", "b", "c", "d"})
    EXPECT_TRUE(pluginFrames(*runner_, name, kSetNodesType).empty()) << name;
}

// ---- Plugin versions and several local clusters ------------------------------------------------

TEST(LauncherAdminVersions, OldPluginsAreNotAskedAtAll) {
  // A plain TEST has no SetUp from the shared suite, so the check is made here; the launcher below
  // needs the vx-staff group.
  SKIP_WITHOUT_TEST_ACCOUNTS();
  // "new" runs with the default version, "mid" and "old" with lower ones that lack the requests.
  // "old" is also the only local cluster, so a node list without a cluster is meant for it.
  auto runner =
      startLauncher({{"new", "Slurm", "", cleanAnswers()},
                     {"mid", "Slurm", launcher_test::bootstrapVersion(3, 5, 9), cleanAnswers()},
                     {"old", "Local", launcher_test::bootstrapVersion(3, 1, 0), cleanAnswers()}},
                    {"admin-group=vx-staff"});
  const std::string unsupported = errorBody(1, "Request not supported");
  struct Case {
    std::string uri;
    std::string body;
  } cases[] = {
      {"/v2/config/reload", ""},
      {"/v2/config/reload", R"({"cluster":"mid"})"},
      {"/v2/loadBalancerNodes", kNodeList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.body);
    const LauncherResponse response = post(*runner, c.uri, c.body);
    // A reload of all clusters is refused as a whole when one of them cannot do it, before the
    // capable ones are asked. The later count of exactly one frame for "new" proves this, as that
    // frame comes from the request naming it.
    EXPECT_EQ(response.status, 501) << response.raw;
    EXPECT_EQ(response.body, unsupported);
  }
  // A request that a plugin reads is answered; the clean one proves the frames are recorded.
  EXPECT_EQ(post(*runner, "/v2/config/reload", R"({"cluster":"new"})").status, 200);
  EXPECT_EQ(pluginFrames(*runner, "new", kReloadType).size(), 1u);
  for (const char* name : {"mid", "old"}) {
    EXPECT_TRUE(pluginFrames(*runner, name, kReloadType).empty()) << name;
    EXPECT_TRUE(pluginFrames(*runner, name, kSetNodesType).empty()) << name;
  }
}

// With authorization off, vx-bob may set nodes, and no account or group is needed, so the test
// does not skip. "Local" and "local" are the same type to the launcher, which makes two candidates
// for a list without a cluster: it answers 409 and picks neither.
TEST(LauncherAdminVersions, WithoutAuthorizationAnyoneSetsNodesButTwoLocalClustersConflict) {
  auto runner =
      startLauncher({{"l1", "Local", "", cleanAnswers()}, {"l2", "local", "", cleanAnswers()}},
                    {"authorization-enabled=0"});
  LauncherResponse response = post(*runner, "/v2/loadBalancerNodes", kNodeList, "vx-bob");
  EXPECT_EQ(response.status, 409) << response.raw;
  EXPECT_EQ(response.body,
            errorBody(409,
                      "Cannot set load balance status since multiple local clusters are "
                      "defined."));
  // Naming the cluster settles the conflict. The counts show that "l2" read this list alone and
  // that the refused one before it reached neither plugin.
  response = post(*runner, "/v2/loadBalancerNodes", R"({"nodes":[],"cluster":"l2"})", "vx-bob");
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(pluginFrames(*runner, "l2", kSetNodesType).size(), 1u);
  EXPECT_TRUE(pluginFrames(*runner, "l1", kSetNodesType).empty());

  response = post(*runner, "/v2/config/reload", "{}", "vx-bob");
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{}");
  for (const char* name : {"l1", "l2"})
    EXPECT_EQ(pluginFrames(*runner, name, kReloadType).size(), 1u) << name;
}

// ---- Metrics ---------------------------------------------------------------------------------

LauncherResponse scrape(const LauncherRunner& runner, const std::string& uri = "/v2/metrics") {
  LauncherRequest request;
  request.uri = uri;
  request.user = "vx-bob";
  return runner.send(request);
}

// Scripted under request type 9 in the metrics tests. All its lists are empty, since those tests
// look at the metrics and not at the cluster's description.
std::string clusterInfoAnswer() {
  core::json::Array queues;
  return answerWith(
      job_launcher::plugins::ClusterInfoResponse(0, 1, false, queues, {}, {}, {}, {}));
}

// A MetricsResponse frame reporting `uptime` seconds.
std::string metricsFrame(std::uint64_t uptime) {
  job_launcher::plugins::MetricsResponse metrics;
  metrics.setUptimeSeconds(uptime);
  metrics.setMemoryUsageBytes(4096);
  metrics.writeMetricsJson();
  // Wrapped as a script action of its own, so that it can follow the answer in the list for
  // request 9 and the plugin sends both for one request.
  return "{\"frame\":" + metrics.toJson().write() + "}";
}

// The steps build on each other: the expected counts depend on which requests were sent before, so
// a request added in between can change them.
TEST(LauncherMetricsEndpoint, ScrapesCountRequestsPluginsAndRestarts) {
  // "metered" reports its own metrics after each cluster-information answer; "crashy" exits
  // when asked to reload and is started again.
  auto runner = startLauncher(
      {{"metered", "Slurm", "", {{9, clusterInfoAnswer() + "," + metricsFrame(77)}}},
       {"crashy", "Slurm", "", {{9, clusterInfoAnswer()}, {kReloadType, "{\"exit\":1}"}}}},
      {});

  LauncherResponse response = scrape(*runner);
  ASSERT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.header("Content-Type"), "text/plain;version=0.0.4");
  EXPECT_EQ(response.header("Pragma"), "");
  EXPECT_EQ(response.header("Cache-Control"), "");
  const MetricsScrape first(response.body);
  EXPECT_TRUE(first.malformedLines().empty());
  // Nothing but the scrape sets the launcher's memory, so a value shows it was refreshed.
  const std::optional<double> memory = first.value("kvd_launcher_memory_bytes");
  ASSERT_TRUE(memory.has_value()) << response.body;
  EXPECT_GT(*memory, 0.0);
  // The value must be a whole number of KiB.
  EXPECT_EQ(std::fmod(*memory, 1024.0), 0.0);
  // The series must be there with 0 before the first restart. value() gives an optional, and a
  // missing series would not compare equal to 0.0.
  EXPECT_EQ(first.value("kvd_launcher_plugin_restarts_total", {{"cluster_name", "crashy"}}), 0.0);

  EXPECT_EQ(scrape(*runner, "/metrics").status, 200);
  EXPECT_EQ(scrape(*runner, "/v1/metrics").status, 404);

  LauncherRequest clusters;
  clusters.uri = "/v1/clusters";
  clusters.user = "vx-bob";
  ASSERT_EQ(runner->send(clusters).status, 200);
  // A request is counted once its answer has been written, which its caller may read first.
  MetricsScrape afterClusters("");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        afterClusters = MetricsScrape(scrape(*runner).body);
        return afterClusters
            .value("kvd_http_requests_total",
                   {{"code", "200"}, {"method", "GET"}, {"uri", "/clusters"}})
            .has_value();
      },
      kPatience));
  // Exactly one, because /v1/clusters was requested once. The uri label leaves out the version.
  EXPECT_EQ(afterClusters.value("kvd_http_requests_total",
                                {{"code", "200"}, {"method", "GET"}, {"uri", "/clusters"}}),
            1.0);
  // Scrapes themselves are counted once they completed.
  EXPECT_GE(afterClusters
                .value("kvd_http_requests_total",
                       {{"code", "200"}, {"method", "GET"}, {"uri", "/metrics"}})
                .value_or(0),
            2.0);

  MetricsScrape later("");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        later = MetricsScrape(scrape(*runner).body);
        return later.value("kvd_plugin_uptime_seconds", {{"cluster_name", "metered"}}) == 77.0;
      },
      kPatience))
      << scrape(*runner).body;

  // The answer is ignored because the plugin exits on this request. What matters is the counter,
  // which must reach 1 once the launcher has noticed the exit.
  post(*runner, "/v2/config/reload", R"({"cluster":"crashy"})", "vx-bob");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        later = MetricsScrape(scrape(*runner).body);
        return later.value("kvd_launcher_plugin_restarts_total", {{"cluster_name", "crashy"}}) ==
               1.0;
      },
      kPatience))
      << runner->stderrText();
  // Read from the same scrape that showed the restart of "crashy", so the restart was counted for
  // that cluster alone.
  EXPECT_EQ(later.value("kvd_launcher_plugin_restarts_total", {{"cluster_name", "metered"}}), 0.0);
}

// Over TLS and over a local socket the HTTP series must be present but stay at 0, although
// requests have been answered.
TEST(LauncherMetricsEndpoint, OnlyPlainTcpFeedsTheHttpSeries) {
  // Declared outside the loop so that the certificate files outlast both launchers.
  test_support::TestCertificates certificates;
  for (LauncherTransport transport : {LauncherTransport::Tls, LauncherTransport::LocalSocket}) {
    SCOPED_TRACE(transport == LauncherTransport::Tls ? "TLS" : "local socket");
    auto runner = startLauncher({{"only", "Slurm", "", {{9, clusterInfoAnswer()}}}}, {}, transport,
                                &certificates);
    LauncherRequest clusters;
    clusters.uri = "/v1/clusters";
    clusters.user = "vx-bob";
    ASSERT_EQ(runner->send(clusters).status, 200);
    // Completes one more request before the scrape that is examined, so that there was traffic
    // which could have been counted.
    ASSERT_EQ(scrape(*runner).status, 200);
    const LauncherResponse response = scrape(*runner);
    ASSERT_EQ(response.status, 200);
    const MetricsScrape metrics(response.body);
    // Counts the matching samples so that the loop cannot pass merely because no such series was
    // reported.
    std::size_t httpSamples = 0;
    for (const MetricsScrape::Sample& sample : metrics.samples()) {
      if (sample.name.rfind("kvd_http_", 0) != 0)
        continue;
      ++httpSamples;
      EXPECT_EQ(sample.value, 0.0) << sample.name;
    }
    EXPECT_GT(httpSamples, 0u) << response.body;
  }
}

}  // namespace
