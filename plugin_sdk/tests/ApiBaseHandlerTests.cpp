// The Api's job request handlers over real pipes: the test plugin stores submitted jobs and
// changes their status on control requests, so that whose job it is, who may see it and which
// operation a status allows can be watched from the launcher's side.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <testing/PluginProcess.hpp>

namespace {

using namespace std::chrono_literals;
using test_support::PluginProcess;
namespace plugins = job_launcher::plugins;

// Limits one whole wait for a frame, not each read, so a missing reply fails the test instead of
// hanging it.
constexpr auto kReplyWait = 20s;

using testing_support::parseObject;

// An absent member reads as -1000, which differs from the -1 that marks an error answer, so an
// empty message cannot pass for an error.
int intMember(core::json::Object message, const char* name) {
  return message.hasMember(name) ? message[name].getInt() : -1000;
}

// A missing member and one that is not a string both read as empty text.
// RepeatedListingsFollowEveryChange builds on this to show which fields a listing left out.
std::string textMember(core::json::Object message, const char* name) {
  return message.hasMember(name) && message[name].isString() ? message[name].getString()
                                                             : std::string();
}

// `extra` is pasted in front of the closing brace, so it has to start with a comma, as in
// ",\"systemJob\":true". An empty `user` leaves the member out altogether. Nothing is escaped, so
// the arguments must already be valid inside JSON strings. The status travels as a config entry
// that the test plugin reads.
std::string jobJson(const std::string& user, const std::string& initialStatus = "Pending",
                    const std::string& extra = "") {
  std::string json = "{\"name\":\"n\",\"command\":\"true\",\"cluster\":\"c\"";
  if (!user.empty())
    json += ",\"user\":\"" + user + "\"";
  json += ",\"config\":[{\"name\":\"test-initial-status\",\"value\":\"" + initialStatus + "\"}]";
  return json + extra + "}";
}

using testing_support::currentUserName;

// One test plugin on the SDK entry point, with its own scratch and log directories.
class HandlerPlugin {
 public:
  // `extra`: more options after the launcher's.
  explicit HandlerPlugin(const std::vector<std::string>& extra = {}) {
    ::chmod(dir_.str().c_str(), 0755);
    // The log directory has to exist with its open mode before the process starts, because the
    // plugin may write there under another account than the one running the test.
    std::filesystem::create_directories(logDir());
    ::chmod(logDir().c_str(), 0777);
    // As root the test names a separate account for the plugin; otherwise it can only use its own.
    // The directory modes set above let either one reach the scratch and log paths.
    const std::string serverUser = testing_support::isRoot() ? "vx-bob" : currentUserName();
    std::vector<std::string> arguments{"--server-user",
                                       serverUser,
                                       "--enable-debug-logging",
                                       "1",
                                       "--scratch-path",
                                       dir_.file("scratch"),
                                       "--logging-dir",
                                       logDir(),
                                       "--heartbeat-interval-seconds",
                                       "0",
                                       "--job-expiry-hours",
                                       "24",
                                       "--plugin-name",
                                       "test-cluster",
                                       "--plugin-metrics-interval-seconds",
                                       "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Started last, when the directories and the full argument list are ready. The LSAN_OPTIONS
    // entry turns off leak detection in the child if it is built with that sanitizer.
    process_ = std::make_unique<PluginProcess>(
        VX_TEST_PLUGIN, arguments,
        std::vector<std::string>{"VX_LOG_DIR=" + logDir(), "LSAN_OPTIONS=detect_leaks=0"});
  }

  bool send(const plugins::PluginRequest& request) {
    return process_->writeFrame(request.toJson().write());
  }
  // Sends the payload as it stands, for requests that the request classes would not write, such as
  // a statuses list holding a number.
  bool sendText(const std::string& payload) { return process_->writeFrame(payload); }

  // Frames until one that `match` accepts; every frame read is kept in `seen()`.
  std::optional<core::json::Object> waitFor(
      const std::function<bool(const core::json::Object&)>& match) {
    // Set once for the whole call, and each read gets what is left of it: a frame that arrives
    // after 15 seconds leaves 5 for the next. A steady flow of unrelated frames therefore cannot
    // prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> frame =
          process_->readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()));
      if (!frame)
        return std::nullopt;
      core::json::Object message = parseObject(*frame);
      // Stored before it is matched, so `seen_` also holds the frames that were passed over. Those
      // are consumed: a later waitFor does not find them again, so a test must not wait for one
      // message while another that it needs later may arrive first.
      seen_.push_back(message);
      if (match(message))
        return message;
    }
    return std::nullopt;
  }

  // The answer to one request: the response that carries its id.
  core::json::Object reply(std::uint64_t requestId) {
    // Status reports are left to statusFor, even if one carries the same id at its top level. Ids
    // are compared as int, so the tests have to keep them within that range.
    std::optional<core::json::Object> message = waitFor([&](const core::json::Object& m) {
      return intMember(m, "requestId") == static_cast<int>(requestId) &&
             intMember(m, "messageType") != plugins::JobStatusResponseType;
    });
    EXPECT_TRUE(message) << "no reply to request " << requestId << "\n" << process_->stderrText();
    // On a timeout the failure is recorded and an empty object returned. Its members read as -1000
    // or empty text, so the caller's own checks fail too instead of crashing.
    return message.value_or(core::json::Object());
  }

  // A status report that lists the request id.
  std::optional<core::json::Object> statusFor(std::uint64_t requestId) {
    return waitFor([&](const core::json::Object& m) { return listsRequest(m, requestId); });
  }

  // One report can serve several requests, which it lists under "sequences", so the whole array is
  // searched. An empty object counts as not listing the request, which lets a test start a loop
  // with a report it has not received yet.
  static bool listsRequest(core::json::Object message, std::uint64_t requestId) {
    if (intMember(message, "messageType") != plugins::JobStatusResponseType ||
        !message.hasMember("sequences"))
      return false;
    core::json::Array sequences = message["sequences"].getArray();
    for (auto it = sequences.begin(); it != sequences.end(); ++it) {
      core::json::Object sequence = (*it).getObject();
      if (intMember(sequence, "requestId") == static_cast<int>(requestId))
        return true;
    }
    return false;
  }

  const std::vector<core::json::Object>& seen() const { return seen_; }

  // Submits as `username` and returns the stored job's id.
  std::string submit(std::uint64_t requestId, const std::string& username,
                     const std::string& json) {
    // The same name goes in as request user and effective user. The wait for the answer means that
    // the plugin has dealt with the submission when this returns.
    send(plugins::SubmitJobRequest(requestId, username, username, parseObject(json)));
    core::json::Object answer = reply(requestId);
    EXPECT_EQ(intMember(answer, "messageType"), plugins::JobStateResponseType) << answer.write();
    if (!answer.hasMember("jobs"))
      return std::string();
    core::json::Array jobs = answer["jobs"].getArray();
    // An empty id stands for a refused or missing answer, after the failed expectation above;
    // callers that need the job assert that the id is not empty.
    return jobs.isEmpty() ? std::string() : textMember(jobs[0].getObject(), "id");
  }

  // Returns the answer unchecked, for tests that expect a refusal or look at other members than
  // the id.
  core::json::Object submitAnswer(std::uint64_t requestId, const std::string& username,
                                  const std::string& json) {
    send(plugins::SubmitJobRequest(requestId, username, username, parseObject(json)));
    return reply(requestId);
  }

  std::string stderrText() const { return process_->stderrText(); }

  // Reads the file anew at each call, so repeated calls can wait for a line to appear.
  std::string logText() const {
    return testing_support::readFile(logDir() + "/sdk-test-plugin.log");
  }

 private:
  std::string logDir() const { return dir_.file("logs"); }

  // Declared before `process_`, and so destroyed after it: the directories outlast the process
  // object that uses them.
  testing_support::TempDir dir_;
  std::unique_ptr<PluginProcess> process_;
  std::vector<core::json::Object> seen_;
};

// The code and the text are both compared exactly, so rewording a message in the plugin breaks
// these tests. The expectations are not fatal, and each prints the whole answer.
void expectError(const core::json::Object& answer, int code, const std::string& message) {
  EXPECT_EQ(intMember(answer, "messageType"), -1) << answer.write();
  EXPECT_EQ(intMember(answer, "errorCode"), code) << answer.write();
  EXPECT_EQ(textMember(answer, "errorMessage"), message) << answer.write();
}

// An error answer records a failure and yields an empty array, so that callers can go on and
// compare sizes or ids.
core::json::Array jobsOf(core::json::Object answer) {
  EXPECT_EQ(intMember(answer, "messageType"), plugins::JobStateResponseType) << answer.write();
  return answer.hasMember("jobs") ? answer["jobs"].getArray() : core::json::Array();
}

// Keeps the order of the answer, so a comparison with a list of ids checks the order of the jobs
// as well.
std::vector<std::string> idsOf(core::json::Object answer) {
  std::vector<std::string> ids;
  core::json::Array jobs = jobsOf(answer);
  for (auto it = jobs.begin(); it != jobs.end(); ++it)
    ids.push_back(textMember((*it).getObject(), "id"));
  return ids;
}

// Waits until the job shows `status` when read alone. The test plugin answers a control
// before it changes the job, so a listing sent right after the answer may still be handled
// before the change; a job read alone never comes from a kept list.
bool awaitStatus(HandlerPlugin& plugin, std::uint64_t* requestId, const std::string& id,
                 const std::string& status) {
  // Looked at only between polls, and a poll may itself wait up to kReplyWait for its reply, so a
  // plugin that stops answering can hold this for about twice that time.
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll takes a fresh id and moves the caller's counter along with it, so a late answer is
    // not taken for that of a later poll, and the caller can go on counting from there.
    plugin.send(plugins::JobStateRequest(++*requestId, "", "*", id, id));
    core::json::Array jobs = jobsOf(plugin.reply(*requestId));
    if (jobs.getSize() == 1 && textMember(jobs[0].getObject(), "status") == status)
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The job exists and belongs to alice, yet six kinds of request sent as bob all get code 3, "Job
// not found". The answer so does not give away that the id is in use.
TEST(ApiBaseHandlerTest, AnotherUsersJobIsAnsweredLikeAMissingOne) {
  HandlerPlugin plugin;
  const std::string id = plugin.submit(1, "alice", jobJson("alice", "Running"));
  ASSERT_FALSE(id.empty());

  // "requestUsername" "*" changes nothing: the effective user decides.
  for (const std::string& caller : {std::string("bob"), std::string("*")}) {
    SCOPED_TRACE("requestUsername " + caller);
    // Gives each pass its own ids: 101 to 106 for "bob", 201 to 206 for "*". The requests further
    // down start at 301, so no reply can be matched to the wrong request.
    std::uint64_t requestId = caller == "*" ? 200 : 100;
    std::vector<std::unique_ptr<plugins::PluginRequest>> requests;
    requests.push_back(
        std::make_unique<plugins::JobStateRequest>(++requestId, caller, "bob", id, id));
    requests.push_back(
        std::make_unique<plugins::JobControlRequest>(++requestId, caller, "bob", id, id, 0));
    requests.push_back(
        std::make_unique<plugins::JobNetworkRequest>(++requestId, caller, "bob", id, id));
    requests.push_back(
        std::make_unique<plugins::JobStatusRequest>(++requestId, caller, "bob", id, id, false));
    requests.push_back(
        std::make_unique<plugins::JobOutputRequest>(++requestId, caller, "bob", id, id, 2));
    requests.push_back(std::make_unique<plugins::JobResourceUtilizationRequest>(
        ++requestId, caller, "bob", id, id, false));
    // Each request is answered before the next one goes out, so a refusal is tied to one kind of
    // request.
    for (const auto& request : requests) {
      ASSERT_TRUE(plugin.send(*request));
      expectError(plugin.reply(request->getRequestId()), 3, "Job not found");
    }
  }

  // "*" sees the job and controls it.
  plugin.send(plugins::JobStateRequest(301, "", "*", id, id));
  EXPECT_EQ(idsOf(plugin.reply(301)), std::vector<std::string>{id});
  // The output and utilization requests come before control request 302, although their ids are
  // higher: operation 0 suspends the job, and a utilization stream needs a running one.
  plugin.send(plugins::JobOutputRequest(306, "", "*", id, id, 2));
  EXPECT_EQ(textMember(plugin.reply(306), "output"), "started\n");
  plugin.send(plugins::JobResourceUtilizationRequest(307, "", "*", id, id, false));
  // A utilization response is recognised by its type and by searching its written text, which
  // finds the id at any depth. The search would also accept an id such as 3070, so longer ids with
  // this beginning must not be used here.
  EXPECT_TRUE(plugin.waitFor([](const core::json::Object& m) {
    return intMember(m, "messageType") == plugins::JobResourceUtilizationResponseType &&
           m.write().find("\"requestId\":307") != std::string::npos;
  }));
  plugin.send(plugins::JobControlRequest(302, "", "*", id, id, 0));
  EXPECT_EQ(intMember(plugin.reply(302), "messageType"), plugins::JobControlResponseType);
  plugin.send(plugins::JobNetworkRequest(303, "", "*", id, id));
  // The test plugin answers a network request with an error of code 0 whose text counts the output
  // streams. The one counted is that of request 306, as bob's output requests were refused.
  expectError(plugin.reply(303), 0, "network reached; output streams 1");
  plugin.send(plugins::JobStatusRequest(304, "", "*", id, id, false));
  EXPECT_TRUE(plugin.statusFor(304));
  // The owner sees it too.
  plugin.send(plugins::JobStateRequest(305, "alice", "alice", "*", "*"));
  EXPECT_EQ(idsOf(plugin.reply(305)), std::vector<std::string>{id});
}

// Covers who ends up as the owner, which submissions are refused, and that a system job is logged.
// The refused ones must leave nothing behind, which the count at the end confirms.
TEST(ApiBaseHandlerTest, SubmissionDecidesWhoseJobItIs) {
  HandlerPlugin plugin;
  // The job names bob, but alice is the effective user and becomes its owner. With no resource
  // profile given, the stored job shows "custom".
  core::json::Object forced = plugin.submitAnswer(1, "alice", jobJson("bob"));
  core::json::Array jobs = jobsOf(forced);
  ASSERT_EQ(jobs.getSize(), 1u);
  EXPECT_EQ(textMember(jobs[0].getObject(), "user"), "alice");
  EXPECT_EQ(textMember(jobs[0].getObject(), "resourceProfile"), "custom");

  // For "*" the owner is taken from the job itself, and a profile named in it is kept.
  jobs = jobsOf(
      plugin.submitAnswer(2, "*", jobJson("alice", "Pending", ",\"resourceProfile\":\"large\"")));
  ASSERT_EQ(jobs.getSize(), 1u);
  EXPECT_EQ(textMember(jobs[0].getObject(), "user"), "alice");
  EXPECT_EQ(textMember(jobs[0].getObject(), "resourceProfile"), "large");

  struct Case {
    const char* username;
    std::string json;
    const char* message;
  };
  // "*" has to name one real user, so both a missing user and a wildcard are refused. The last row
  // shows that a named user may not submit a system job, even for himself.
  const Case refusals[] = {
      {"*", jobJson(""), "Invalid job object: value for key 'user' must not be empty"},
      {"*", jobJson("*"),
       "Invalid job object: invalid value for key 'user' - wildcard not supported"},
      {"alice", jobJson("alice", "Pending", ",\"systemJob\":true"),
       "Only privileged requests may submit system jobs"},
  };
  // Incremented before use, so the refusals take ids 11 to 13 and stay clear of 20 to 22 below.
  std::uint64_t requestId = 10;
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.json);
    expectError(plugin.submitAnswer(++requestId, c.username, c.json), 2, c.message);
  }

  // An unreadable job: the reader's own description follows the prefix.
  core::json::Object unreadable = plugin.submitAnswer(
      20, "*", "{\"name\":\"n\",\"command\":\"true\",\"config\":[{\"name\":\"a\"}]}");
  EXPECT_EQ(intMember(unreadable, "errorCode"), 2);
  const std::string text = textMember(unreadable, "errorMessage");
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // text begins with the prefix.
  EXPECT_EQ(text.rfind("Invalid job object: ", 0), 0u) << text;
  EXPECT_NE(text.find(" on object jobConfig: {\"name\":\"a\"}"), std::string::npos) << text;

  jobs = jobsOf(plugin.submitAnswer(21, "*", jobJson("u", "Pending", ",\"systemJob\":true")));
  EXPECT_EQ(jobs.getSize(), 1u);
  // Read once, without polling, so the plugin has to write the line before it sends the answer to
  // request 21.
  const std::string log = plugin.logText();
  const std::size_t line =
      log.find("System job submitted (bypasses resource profiles): name='n' user='u' cluster='c'");
  ASSERT_NE(line, std::string::npos) << log;
  // Finds the start of the log line, to check that its level is INFO. With the newline at 100 and
  // the message at 150, the piece runs from 101 to 150 and takes in the message's first character.
  // If there is no newline, the piece starts at 0, and the unsigned subtraction wraps to a length
  // of `line` + 1, which ends at the same place.
  const std::size_t lineStart = log.rfind('\n', line);
  const std::string prefix =
      log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, line - lineStart);
  EXPECT_NE(prefix.find("INFO"), std::string::npos) << prefix;
  plugin.send(plugins::JobStateRequest(22, "", "*", "*", "*"));
  // The three are the jobs of requests 1, 2 and 21; the four refused submissions were not stored.
  EXPECT_EQ(idsOf(plugin.reply(22)).size(), 3u);
}

// Three jobs differ in status and in submission time, so each filter can be seen to keep some and
// drop others.
TEST(ApiBaseHandlerTest, StateQueriesFilterAndProject) {
  HandlerPlugin plugin;
  const std::string early = plugin.submit(
      1, "*", jobJson("alice", "Running", ",\"submissionTime\":\"2024-01-01T00:00:00Z\""));
  const std::string later = plugin.submit(
      2, "*", jobJson("alice", "Pending", ",\"submissionTime\":\"2024-01-02T00:00:00.250000Z\""));
  const std::string unset = plugin.submit(3, "*", jobJson("alice", "Finished"));
  ASSERT_FALSE(unset.empty());

  struct Case {
    std::optional<std::vector<std::string>> statuses;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::vector<std::string> expected;
  };
  // Status names match in any letter case, and a job passes if it has one of them. Both time
  // bounds are inclusive: with start and end at the same instant the early job is kept. The job
  // sent without a submission time falls after both dates, so a start bound keeps it and an end
  // bound drops it.
  const Case cases[] = {
      {std::vector<std::string>{"running"}, {}, {}, {early}},
      {std::vector<std::string>{"PENDING", "finished"}, {}, {}, {later, unset}},
      {{}, std::string("2024-01-01T00:00:00Z"), std::string("2024-01-01T00:00:00Z"), {early}},
      {{}, std::string("2024-01-02T00:00:00.250000Z"), {}, {later, unset}},
      {{}, {}, std::string("2024-01-02T00:00:00.250000Z"), {early, later}},
      {{}, {}, {}, {early, later, unset}},
  };
  std::uint64_t requestId = 10;
  for (const Case& c : cases) {
    // Names the id that the next statement is about to use, as the counter is incremented there.
    SCOPED_TRACE(requestId + 1);
    plugin.send(plugins::JobStateRequest(++requestId, "", "*", "*", "*", std::nullopt, std::nullopt,
                                         c.start, c.end, c.statuses));
    EXPECT_EQ(idsOf(plugin.reply(requestId)), c.expected);
  }

  // A statuses list that is given but holds no name keeps no job (an empty array on the wire
  // reads as no list at all, and a list of non-strings as an empty one).
  plugin.sendText(
      "{\"messageType\":3,\"requestId\":29,\"username\":\"*\",\"encodedJobId\":\"*\","
      "\"jobId\":\"*\",\"statuses\":[1]}");
  EXPECT_TRUE(idsOf(plugin.reply(29)).empty());

  // A single job id ignores the filters.
  plugin.send(plugins::JobStateRequest(30, "", "*", early, early, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt,
                                       std::vector<std::string>{"Finished"}));
  // The job is "Running" while the filter asks for "Finished", so a filter that was applied would
  // leave the list empty.
  EXPECT_EQ(idsOf(plugin.reply(30)), std::vector<std::string>{early});

  // Fields keep "id" and the named members only.
  plugin.send(
      plugins::JobStateRequest(31, "", "*", early, early, std::set<std::string>{"name", "status"}));
  core::json::Array jobs = jobsOf(plugin.reply(31));
  ASSERT_EQ(jobs.getSize(), 1u);
  core::json::Object job = jobs[0].getObject();
  std::vector<std::string> names;
  for (auto it = job.begin(); it != job.end(); ++it)
    names.push_back((*it).getName());
  // Sorted so that the check depends on which members are present and not on the order they are
  // written in.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "status"}));

  // A time that cannot be read is refused instead of being treated as no bound, which would return
  // more jobs than were asked for. Start and end are tried separately because each has its own
  // message.
  plugin.send(plugins::JobStateRequest(32, "", "*", "*", "*", std::nullopt, std::nullopt,
                                       std::string("not-a-time")));
  expectError(plugin.reply(32), 2, "Invalid start time");
  plugin.send(plugins::JobStateRequest(33, "", "*", "*", "*", std::nullopt, std::nullopt,
                                       std::nullopt, std::string("not-a-time")));
  expectError(plugin.reply(33), 2, "Invalid end time");
}

// Front ends list the same jobs again and again, and the plugin keeps the lists it wrote
// while no job changes: every listing still shows the jobs as they are after each change, and
// only to the query that it was written for (another user's, another filter's, or a user name
// made to look like a query with a filter sees its own).
TEST(ApiBaseHandlerTest, RepeatedListingsFollowEveryChange) {
  HandlerPlugin plugin;
  const std::string a1 = plugin.submit(1, "alice", jobJson("alice", "Running"));
  const std::string b1 = plugin.submit(2, "vx-bob", jobJson("vx-bob", "Running"));
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(b1.empty());
  std::uint64_t requestId = 10;
  // Shows each job as id=status/name, for example "5=Running/n" for a job with id 5. A field that
  // was projected away leaves its place empty, so one string reveals both stale values and a list
  // written for other fields.
  auto list = [&](const std::string& user,
                  const std::optional<std::vector<std::string>>& statuses = std::nullopt,
                  const std::optional<std::set<std::string>>& fields = std::nullopt) {
    plugin.send(plugins::JobStateRequest(++requestId, "", user, "*", "*", fields, std::nullopt,
                                         std::nullopt, std::nullopt, statuses));
    std::vector<std::string> shown;
    core::json::Array jobs = jobsOf(plugin.reply(requestId));
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      core::json::Object job = (*it).getObject();
      shown.push_back(textMember(job, "id") + "=" + textMember(job, "status") + "/" +
                      textMember(job, "name"));
    }
    return shown;
  };
  using Shown = std::vector<std::string>;
  // The first round makes the plugin write each list, and the later ones may be served from those
  // it kept. The queries alternate within a round, so a list handed to the wrong query shows up as
  // a difference.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(list("*"), (Shown{a1 + "=Running/n", b1 + "=Running/n"}));
    EXPECT_EQ(list("alice"), (Shown{a1 + "=Running/n"}));
    EXPECT_EQ(list("vx-bob"), (Shown{b1 + "=Running/n"}));
    EXPECT_EQ(list("alice", std::vector<std::string>{"x"}), Shown{});
    EXPECT_EQ(list("aliceS1:1.1:x"), Shown{});
    EXPECT_EQ(list("alice", std::nullopt, std::set<std::string>{"status"}),
              (Shown{a1 + "=Running/"}));
    EXPECT_EQ(list("alice", std::nullopt, std::set<std::string>{"name"}), (Shown{a1 + "=/n"}));
  }

  plugin.send(plugins::JobControlRequest(++requestId, "alice", "alice", a1, a1, 0));
  ASSERT_EQ(intMember(plugin.reply(requestId), "messageType"), plugins::JobControlResponseType);
  // The control is answered before the job changes, so a listing sent right away could correctly
  // show the old status. The counter is shared with `list`, which goes on from the id reached
  // here.
  ASSERT_TRUE(awaitStatus(plugin, &requestId, a1, "Suspended"));
  // The change has to show in lists that do not filter as well as in those that do: a1 leaves the
  // "Running" list and appears in the "suspended" one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(list("*"), (Shown{a1 + "=Suspended/n", b1 + "=Running/n"}));
    EXPECT_EQ(list("alice"), (Shown{a1 + "=Suspended/n"}));
    EXPECT_EQ(list("*", std::vector<std::string>{"Running"}), (Shown{b1 + "=Running/n"}));
    EXPECT_EQ(list("*", std::vector<std::string>{"suspended"}), (Shown{a1 + "=Suspended/n"}));
  }

  // A new job is a change too. The lists of "*" and alice have to gain it, while that of vx-bob
  // stays the same.
  const std::string a2 = plugin.submit(++requestId, "alice", jobJson("alice", "Pending"));
  ASSERT_FALSE(a2.empty());
  Shown all = {a1 + "=Suspended/n", b1 + "=Running/n", a2 + "=Pending/n"};
  std::sort(all.begin(), all.end());  // in id order
  Shown alices = {a1 + "=Suspended/n", a2 + "=Pending/n"};
  std::sort(alices.begin(), alices.end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(list("*"), all);
    EXPECT_EQ(list("alice"), alices);
    EXPECT_EQ(list("vx-bob"), (Shown{b1 + "=Running/n"}));
  }
}

// Listings answered while jobs change (the plugin handles requests on several threads): once
// every change is answered, no kept list from before it is shown.
TEST(ApiBaseHandlerTest, ListingsDuringChangesEndWithTheLastState) {
  // Submits 24 running jobs one at a time, then sends a burst of listings and controls without
  // waiting in between, so that lists are written while jobs change.
  HandlerPlugin plugin;
  constexpr int kJobs = 24;
  std::vector<std::string> ids;
  std::uint64_t requestId = 0;
  for (int i = 0; i < kJobs; ++i)
    ids.push_back(plugin.submit(++requestId, "alice", jobJson("alice", "Running")));
  // Three requests per job, 72 in all, with ids 25 to 96. Each control sits between a listing of
  // all jobs and one of alice's, so listings fall on both sides of a change.
  std::vector<std::uint64_t> sent;
  for (const std::string& id : ids) {
    plugin.send(plugins::JobStateRequest(++requestId, "", "*", "*", "*"));
    sent.push_back(requestId);
    plugin.send(plugins::JobControlRequest(++requestId, "alice", "alice", id, id, 0));
    sent.push_back(requestId);
    plugin.send(plugins::JobStateRequest(++requestId, "", "alice", "*", "*"));
    sent.push_back(requestId);
  }
  // Answers come in any order.
  std::set<std::uint64_t> waiting(sent.begin(), sent.end());
  while (!waiting.empty()) {
    // A frame without a request id reads as -1000, which the cast turns into a huge number that is
    // not in the set. An id is erased once answered, and each wait has the full kReplyWait.
    std::optional<core::json::Object> answer = plugin.waitFor([&](const core::json::Object& m) {
      return waiting.count(static_cast<std::uint64_t>(intMember(m, "requestId"))) != 0;
    });
    ASSERT_TRUE(answer) << waiting.size() << " answers missing";
    // What a listing shows in the middle of the burst is left open; it only has to be answered
    // without an error.
    EXPECT_NE(intMember(*answer, "messageType"), -1) << answer->write();
    waiting.erase(static_cast<std::uint64_t>(intMember(*answer, "requestId")));
  }
  // Waits for every job to have really changed, since the control answers alone do not prove it.
  // Only then must a listing show all of them suspended.
  for (const std::string& id : ids)
    ASSERT_TRUE(awaitStatus(plugin, &requestId, id, "Suspended")) << id;
  // "*" is asked twice, with alice in between, so the last listing may be one that was kept and
  // must be just as current.
  for (const char* user : {"*", "alice", "*"}) {
    plugin.send(plugins::JobStateRequest(++requestId, "", user, "*", "*"));
    core::json::Array jobs = jobsOf(plugin.reply(requestId));
    ASSERT_EQ(jobs.getSize(), static_cast<std::size_t>(kJobs));
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
      EXPECT_EQ(textMember((*it).getObject(), "status"), "Suspended") << (*it).write();
  }
}

// The plugin takes max-message-size from the launcher.conf the launcher names on its command
// line: a list of all jobs above it is refused with the narrowing error, the narrowed list is
// answered, and a job too large to be answered is refused before it is stored. A launcher.conf
// that cannot be read leaves the default limit, with a warning.
TEST(ApiBaseHandlerTest, AnswersStayWithinTheLaunchersMessageSize) {
  // The directory and the file in it are opened for reading because the plugin may run under
  // another account than the test.
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string conf = dir.file("launcher.conf");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the plugin that reads it is started.
  std::ofstream(conf) << "[server]\naddress=127.0.0.1\nport=5559\nmax-message-size=20000\n"
                         "[cluster]\nname=test-cluster\ntype=Local\n";
  ::chmod(conf.c_str(), 0644);
  HandlerPlugin plugin({"--launcher-config-file", conf});
  // Each job carries an argument of 1000 bytes. One job is far below the limit of 20000, so every
  // submission is accepted, while the 20 arguments alone reach 20000 and the list with its other
  // members is above it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(
        plugin
            .submit(static_cast<std::uint64_t>(i + 1), "alice",
                    jobJson("alice", "Finished", ",\"args\":[\"" + std::string(1000, 'a') + "\"]"))
            .empty());
  }
  plugin.send(plugins::JobStateRequest(30, "", "alice", "*", "*"));
  expectError(plugin.reply(30), 2,
              "The answer of cluster test-cluster is more than the 20000 bytes of "
              "max-message-size in launcher.conf; narrow the request with \"fields\", "
              "\"status\", \"tag\", \"startTime\" or \"endTime\"");
  // The same 20 jobs fit once only ids and statuses are written, which proves that the advice in
  // the error works.
  plugin.send(plugins::JobStateRequest(31, "", "alice", "*", "*", std::set<std::string>{"status"}));
  EXPECT_EQ(idsOf(plugin.reply(31)).size(), 20u);

  // One argument of 30000 bytes is over the limit by itself, and the refusal names the member that
  // takes the most room.
  core::json::Object refused = plugin.submitAnswer(
      32, "alice", jobJson("alice", "Pending", ",\"args\":[\"" + std::string(30000, 'b') + "\"]"));
  EXPECT_EQ(intMember(refused, "errorCode"), 2) << refused.write();
  EXPECT_NE(textMember(refused, "errorMessage").find("its largest member is \"args\""),
            std::string::npos)
      << refused.write();
  plugin.send(plugins::JobStateRequest(33, "", "alice", "*", "*", std::set<std::string>{"status"}));
  // Still 20, so the refused job was not stored.
  EXPECT_EQ(idsOf(plugin.reply(33)).size(), 20u);

  HandlerPlugin unread({"--launcher-config-file", dir.file("missing.conf")});
  // This job is as large as the one refused above. It is accepted here because the default limit
  // of 5242880 applies, so the difference comes from the configuration alone.
  EXPECT_FALSE(
      unread
          .submit(1, "alice",
                  jobJson("alice", "Finished", ",\"args\":[\"" + std::string(30000, 'c') + "\"]"))
          .empty());
  // Polled instead of read once, so the test does not depend on when the warning reaches the log
  // file.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return unread.logText().find(
                   "Could not read max-message-size, so answers are kept to "
                   "5242880 bytes") != std::string::npos;
      },
      kReplyWait))
      << unread.logText();
}

TEST(ApiBaseHandlerTest, ControlFollowsTheJobStatus) {
  HandlerPlugin plugin;
  struct Case {
    const char* status;
    int operation;
    const char* refusal;  // null: reaches the plugin
  };
  // As the refusals show, the operations are 0 suspend, 1 resume, 2 stop, 3 kill and 4 cancel.
  // Kill is the one accepted for two statuses, running and suspended. The status has to match in
  // letter case, so "running" cannot be suspended, unlike in listings, where the filter ignores
  // case.
  const Case cases[] = {
      {"Running", 0, nullptr},
      {"running", 0, "Job must be running to suspend it"},
      {"Pending", 0, "Job must be running to suspend it"},
      {"Suspended", 1, nullptr},
      {"Running", 1, "Job must be suspended to resume it"},
      {"Running", 2, nullptr},
      {"Suspended", 2, "Job must be running to stop it"},
      {"Running", 3, nullptr},
      {"Suspended", 3, nullptr},
      {"Pending", 3, "Job must be running to kill it"},
      {"Pending", 4, nullptr},
      {"Running", 4, "Job must be pending to cancel it"},
  };
  std::uint64_t requestId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " operation " + std::to_string(c.operation));
    // Every row gets a job of its own, because an accepted operation changes the status and would
    // spoil the next row.
    const std::string id = plugin.submit(++requestId, "alice", jobJson("alice", c.status));
    plugin.send(plugins::JobControlRequest(++requestId, "alice", "alice", id, id, c.operation));
    core::json::Object answer = plugin.reply(requestId);
    if (c.refusal)
      expectError(answer, 8, c.refusal);
    else
      EXPECT_EQ(intMember(answer, "messageType"), plugins::JobControlResponseType)
          << answer.write();
  }

  // The 12 rows used ids 1 to 24 and the loop below goes on with 25 to 28, so 100 is free.
  const std::string id = plugin.submit(100, "alice", jobJson("alice", "Running"));
  for (int operation : {5, -1}) {
    plugin.send(plugins::JobControlRequest(++requestId, "", "*", id, id, operation));
    expectError(plugin.reply(requestId), 2, "Operation not supported");
    // The same bad operation on an unknown job gives code 3 and not 2, so the job is looked up
    // before the operation is judged.
    plugin.send(plugins::JobControlRequest(++requestId, "", "*", "none", "none", operation));
    expectError(plugin.reply(requestId), 3, "Job not found");
  }
}

// Request 7 is alice's and gets canceled; request 8 is that of "*" and stays to the end. Since 8
// receives every change, its reports can show both that 7 was added and that it is gone, without
// waiting for a message that must not come.
TEST(ApiBaseHandlerTest, StatusStreamsAddAllJobsWithoutLookupAndStopAfterCancel) {
  HandlerPlugin plugin;
  std::uint64_t requestId = 100;
  // One status change of a new job of alice; returns the report that request 8 receives.
  auto change = [&]() -> core::json::Object {
    const std::string id = plugin.submit(++requestId, "alice", jobJson("alice", "Pending"));
    plugin.send(plugins::JobControlRequest(++requestId, "", "*", id, id, 4));
    // Matched by job id as well, so a report still on its way for an earlier job is not taken for
    // this change.
    std::optional<core::json::Object> report = plugin.waitFor([&](const core::json::Object& m) {
      return HandlerPlugin::listsRequest(m, 8) && textMember(m, "id") == id;
    });
    EXPECT_TRUE(report) << plugin.stderrText();
    return report.value_or(core::json::Object());
  };

  // alice has no jobs yet: the request for "*" is still added. Requests run concurrently, so
  // the changes are repeated until the requests are surely in.
  plugin.send(plugins::JobStatusRequest(7, "alice", "alice", "*", "*", false));
  plugin.send(plugins::JobStatusRequest(8, "", "*", "*", "*", false));
  core::json::Object report;
  // Starts from an empty report, which lists nothing, so at least one change is made. It ends with
  // the first report that also lists request 7, or gives up after 50 attempts.
  for (int attempt = 0; attempt < 50 && !HandlerPlugin::listsRequest(report, 7); ++attempt)
    report = change();
  ASSERT_TRUE(HandlerPlugin::listsRequest(report, 7)) << report.write();
  EXPECT_EQ(textMember(report, "status"), "Canceled");
  // Looks through every frame read so far, including those passed over by other waits. A lookup of
  // alice's jobs would have found none and answered request 7 with an error.
  for (const core::json::Object& message : plugin.seen())
    EXPECT_FALSE(intMember(message, "messageType") == -1 && intMember(message, "requestId") == 7)
        << message.write();

  plugin.send(plugins::JobStatusRequest(7, "alice", "alice", "*", "*", true));
  // The cancel may be handled after some of the changes, so reports that still list request 7 are
  // tolerated for up to 50 attempts.
  for (int attempt = 0; attempt < 50 && HandlerPlugin::listsRequest(report, 7); ++attempt)
    report = change();
  ASSERT_FALSE(HandlerPlugin::listsRequest(report, 7));
  // Once gone, it stays gone.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(HandlerPlugin::listsRequest(change(), 7));
}

TEST(ApiBaseHandlerTest, OutputOfAPendingJobFollowsItsStatus) {
  HandlerPlugin plugin;
  const std::string running = plugin.submit(1, "alice", jobJson("alice", "Running"));
  // The comparison case: the job is already running, so its output starts at once. This stream is
  // also the first of the two counted below.
  plugin.send(plugins::JobOutputRequest(10, "alice", "alice", running, running, 2));
  EXPECT_EQ(textMember(plugin.reply(10), "output"), "started\n");

  // Nothing starts until the job leaves "Pending"; its cancel then starts and ends the stream.
  const std::string pending = plugin.submit(2, "alice", jobJson("alice", "Pending"));
  plugin.send(plugins::JobOutputRequest(11, "alice", "alice", pending, pending, 2));
  // Requests run concurrently: the cancel must not overtake the output request's registration.
  std::uint64_t probe = 100;
  std::string streams;
  // The count reaches 2 once the pending job's request is registered next to that of the running
  // one. The limit on `probe` ends the loop if this never happens, and the assertion after it then
  // fails with the last count.
  while (streams != "network reached; output streams 2" && probe < 10000) {
    plugin.send(plugins::JobNetworkRequest(++probe, "", "*", pending, pending));
    streams = textMember(plugin.reply(probe), "errorMessage");
  }
  ASSERT_EQ(streams, "network reached; output streams 2");
  plugin.send(plugins::JobControlRequest(3, "", "*", pending, pending, 4));
  // The test plugin answers the control before it changes the job, so this wait should not consume
  // chunks of request 11. Those would go to `seen_` and be missing below.
  EXPECT_EQ(intMember(plugin.reply(3), "messageType"), plugins::JobControlResponseType);
  std::vector<std::string> chunks;
  bool complete = false;
  // Each reply call takes the next frame for request 11, in the order sent. A missing chunk gives
  // an empty message, which fails the type assertion and ends the test, so the loop cannot run on.
  while (!complete) {
    core::json::Object chunk = plugin.reply(11);
    ASSERT_EQ(intMember(chunk, "messageType"), plugins::JobOutputResponseType) << chunk.write();
    complete = chunk["complete"].getBool();
    chunks.push_back(textMember(chunk, "output"));
  }
  // The stream's last message is the one marked complete, and its output is empty.
  EXPECT_EQ(chunks, (std::vector<std::string>{"started\n", "ended\n", ""}));
}

TEST(ApiBaseHandlerTest, ResourceStreamsStartOnlyForRunningJobs) {
  HandlerPlugin plugin;
  const std::string running = plugin.submit(1, "alice", jobJson("alice", "Running"));
  plugin.send(
      plugins::JobResourceUtilizationRequest(10, "alice", "alice", running, running, false));
  // The type is enough to recognise the sample because this is the only utilization request sent
  // so far; the id is checked afterwards.
  std::optional<core::json::Object> sample = plugin.waitFor([](const core::json::Object& m) {
    return intMember(m, "messageType") == plugins::JobResourceUtilizationResponseType;
  });
  ASSERT_TRUE(sample);
  EXPECT_NE(sample->write().find("\"requestId\":10"), std::string::npos) << sample->write();

  const std::string pending = plugin.submit(2, "alice", jobJson("alice", "Pending"));
  plugin.send(
      plugins::JobResourceUtilizationRequest(11, "alice", "alice", pending, pending, false));
  // A pending job is refused with code 6 at once, unlike an output request, which waits for the
  // job to start.
  expectError(plugin.reply(11), 6, "The job is not currently running");
}

}  // namespace
