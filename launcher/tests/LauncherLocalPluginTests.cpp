// The built launcher in front of the real Local plugin, as callers use it: what a caller sends
// that is not text (in a query, a job id or a body), a body nested deeper than every message
// that carries it can hold and one that repeats a member's name are refused before any plugin
// sees them, so that the plugin keeps its process for every other caller; what the launcher
// takes is served on every path, also after a restart and for a job an earlier release stored
// deeper; text beyond ASCII still travels both ways; and an id that names no single job is not
// found.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/LauncherUtils.hpp>
#include <launcher_protocol/PluginMessage.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/system/Crypto.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/LargeOutput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "LauncherProgramSupport.hpp"
#include "LocalClusterSupport.hpp"

namespace {

using job_launcher::plugins::kMaxBodyDepth;
using launcher_test::childNamed;
using launcher_test::parseBody;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using testing_support::nestedObject;
using namespace std::chrono_literals;

constexpr char kAlice[] = "vx-alice";
constexpr char kBob[] = "vx-bob";

// The id the launcher shows for `text`, the plugin's part after "Local:", whatever its bytes.
std::string encodedId(const std::string& jobId) {
  std::string text;
  EXPECT_FALSE(core::system::crypto::base64Encode(
      reinterpret_cast<const unsigned char*>(("Local:" + jobId).data()),
      static_cast<int>(jobId.size() + 6), text));
  for (char& c : text) {
    if (c == '/')
      c = '-';
  }
  return text;
}

// The launcher in front of a cluster of the built Local plugin, with `serverLines` in its
// [server] section.
LauncherRunner::Options localOptions(const launcher_test::LocalClusterFiles& local,
                                     const std::vector<std::string>& serverLines = {}) {
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
  options.clusters = {local.section()};
  options.serverLines = serverLines;
  options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
  return options;
}

// One such launcher for a whole suite (a derived suite starts it with startSuite), whose cases
// run as root with the test accounts and are all served by the plugin process it started with.
class LocalSuite : public ::testing::Test {
 protected:
  static void startSuite(const std::vector<std::string>& serverLines) {
    if (::geteuid() != 0)
      return;
    jobFolder_ = std::make_unique<testing_support::TempDir>();
    ::chmod(jobFolder_->str().c_str(), 0777);
    local_ = std::make_unique<launcher_test::LocalClusterFiles>();
    runner_ = new LauncherRunner(localOptions(*local_, serverLines));
    started_ = runner_->start();
    pluginPid_ = -1;
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
    local_.reset();
    jobFolder_.reset();
  }
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT(kAlice);
    VX_REQUIRE_ACCOUNT(kBob);
    ASSERT_TRUE(started_) << runner_->stderrText();
    if (pluginPid_ <= 0)
      pluginPid_ = childNamed(runner_->pid(), "vexmoor-local");
    ASSERT_GT(pluginPid_, 0);
  }
  void TearDown() override {
    if (runner_ == nullptr || ::geteuid() != 0)
      return;
    // The plugin never ended: the same process served every case.
    EXPECT_EQ(childNamed(runner_->pid(), "vexmoor-local"), pluginPid_);
    EXPECT_EQ(runner_->stderrText().find("Attempting to restart"), std::string::npos)
        << runner_->stderrText();
  }

  static LauncherResponse send(const std::string& user, const std::string& method,
                               const std::string& uri, const std::string& body = std::string()) {
    return runner_->send(test_support::launcherRequest(user, method, uri, body));
  }

  inline static std::unique_ptr<testing_support::TempDir> jobFolder_;
  inline static std::unique_ptr<launcher_test::LocalClusterFiles> local_;
  inline static LauncherRunner* runner_ = nullptr;
  inline static bool started_ = false;
  inline static pid_t pluginPid_ = -1;
};

class CallerText : public LocalSuite {
 protected:
  static void SetUpTestSuite() { startSuite({}); }

  // Another caller's listing, answered as ever.
  static void expectOthersAnswered() {
    const LauncherResponse list = send(kBob, "GET", "/v1/jobs?fields=id");
    EXPECT_EQ(list.status, 200) << list.raw;
  }
  // A job of vx-alice with these JSON texts as its "name" and "command", and `members` after
  // them.
  static std::string submission(const std::string& members, const std::string& name = "\"sleeper\"",
                                const std::string& command = "\"sleep 600\"") {
    return "{\"cluster\":\"Local\",\"user\":\"vx-alice\",\"name\":" + name +
           ",\"command\":" + command + ",\"workingDirectory\":\"" + jobFolder_->str() +
           "\",\"stdoutFile\":\"" + jobFolder_->file("out") + "\",\"stderrFile\":\"" +
           jobFolder_->file("err") + "\"" + members + "}";
  }
  // Kills a job of vx-alice once it runs: its process would outlive the plugin.
  static void killJob(const std::string& id) {
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          const LauncherResponse job = send(kAlice, "GET", "/v1/jobs/" + id + "?fields=status");
          return parseBody(job).getObject()["status"].getString() == "Running";
        },
        60s));
    const LauncherResponse killed =
        send(kAlice, "POST", "/v1/jobs/" + id + "/control", "{\"operation\":\"kill\"}");
    EXPECT_EQ(killed.status, 200) << killed.raw;
  }
};

void expectError(const LauncherResponse& response, int status, int code,
                 const std::string& message) {
  EXPECT_EQ(response.status, status) << response.raw;
  EXPECT_EQ(response.body,
            "{\"errorCode\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}");
}

// Each of the query's parameters, each job id and each member of a submission that holds a
// byte that is not UTF-8 or an encoded surrogate: 400 for its caller, nothing for the plugin.
TEST_F(CallerText, BytesThatAreNotTextAreRefusedAndThePluginStays) {
  struct Case {
    std::string method;
    std::string uri;
    std::string body;
    std::string message;
  };
  std::vector<Case> cases;
  for (const char* parameter : {"tag", "fields", "status", "startTime", "endTime"}) {
    for (const char* bytes : {"%FF", "%ED%B0%80", "ok%C3"}) {
      cases.push_back(
          {"GET", std::string("/v1/jobs?") + parameter + "=" + bytes, "",
           std::string("Invalid query string parameter ") + parameter + ": must be UTF-8 text"});
    }
  }
  cases.push_back({"GET", "/v1/jobs?tag=a&tag=%FF", "",
                   "Invalid query string parameter tag: must be UTF-8 text"});
  cases.push_back({"GET", "/v1/jobs/" + encodedId("j1") + "?fields=id,%FF", "",
                   "Invalid query string parameter fields: must be UTF-8 text"});
  // "Local:" and 0xFB, the id of the issue, then an encoded surrogate, on every job path.
  for (const std::string& id : {std::string("TG9jYWw6-w=="), encodedId("\xED\xB0\x80")}) {
    for (const char* path : {"", "/status", "/output", "/resourceUtilization", "/network"})
      cases.push_back({"GET", "/v1/jobs/" + id + path, "", "Invalid Job ID - must be UTF-8 text"});
    cases.push_back({"POST", "/v1/jobs/" + id + "/control", "{\"operation\":\"kill\"}",
                     "Invalid Job ID - must be UTF-8 text"});
  }
  // Lone surrogate escapes of either half, and a raw byte, in the members a job carries.
  for (const char* text : {"x\\udc00y", "x\\ud800y", "x\\udfff", "\\ud83d", "x\xFFy"}) {
    const std::string value = std::string("\"") + text + "\"";
    for (const std::string& body :
         {submission("", "\"sleeper\"", value), submission("", value),
          submission(",\"tags\":[\"fine\"," + value + "]"),
          submission(",\"environment\":[{\"name\":\"A\",\"value\":" + value + "}]")})
      cases.push_back({"POST", "/v1/jobs", body, "Invalid json object"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri + " " + c.body);
    expectError(send(kAlice, c.method, c.uri, c.body), 400, 400, c.message);
    expectOthersAnswered();
  }
}

// Names, tags and environment values beyond ASCII, written as they are and as paired surrogate
// escapes, come back as the same text, and a tag beyond ASCII finds its job.
TEST_F(CallerText, TextBeyondAsciiRoundTrips) {
  const std::string submitted =
      send(kAlice, "POST", "/v1/jobs",
           submission(",\"tags\":[\"\xE6\x97\xA5\xE6\x9C\xAC\",\"\\ud834\\udd1e\"],"
                      "\"environment\":[{\"name\":\"GREETING\",\"value\":\"gr\xC3\xBC\xC3\x9F "
                      "\\ud83d\\udc4b\"}]",
                      "\"caf\\u00e9 \\ud83d\\ude00 \xE6\x97\xA5\""))
          .body;
  core::json::Value answer;
  ASSERT_FALSE(answer.parse(submitted)) << submitted;
  ASSERT_TRUE(answer.isObject()) << submitted;
  const std::string id = answer.getObject()["id"].getString();
  ASSERT_FALSE(id.empty()) << submitted;

  const LauncherResponse shown = send(kAlice, "GET", "/v1/jobs/" + id);
  ASSERT_EQ(shown.status, 200) << shown.raw;
  core::json::Object job = parseBody(shown).getObject();
  EXPECT_EQ(job["name"].getString(), "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5");
  ASSERT_EQ(job["tags"].getArray().getSize(), 2u) << shown.body;
  EXPECT_EQ(job["tags"].getArray()[0].getString(), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(job["tags"].getArray()[1].getString(), "\xF0\x9D\x84\x9E");
  ASSERT_EQ(job["environment"].getArray().getSize(), 1u) << shown.body;
  EXPECT_EQ(job["environment"].getArray()[0].getObject()["value"].getString(),
            "gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B");

  const LauncherResponse tagged =
      send(kAlice, "GET", "/v1/jobs?fields=id,name&tag=%E6%97%A5%E6%9C%AC");
  ASSERT_EQ(tagged.status, 200) << tagged.raw;
  core::json::Array found = parseBody(tagged).getArray();
  ASSERT_EQ(found.getSize(), 1u) << tagged.body;
  EXPECT_EQ(found[0].getObject()["id"].getString(), id);

  killJob(id);
}

// "*" (which the plugins read as all jobs) and an empty id name no job of a caller's: not
// found on every job path, also for a caller who has jobs.
TEST_F(CallerText, AnIdThatNamesNoSingleJobIsNotFound) {
  const LauncherResponse submitted = send(kAlice, "POST", "/v1/jobs", submission(""));
  ASSERT_EQ(submitted.status, 200) << submitted.raw;
  const std::string id = parseBody(submitted).getObject()["id"].getString();
  ASSERT_EQ(send(kAlice, "GET", "/v1/jobs/" + id).status, 200);

  for (const std::string& wildcard : {encodedId("*"), encodedId("")}) {
    for (const char* path : {"", "/status", "/output", "/resourceUtilization", "/network"}) {
      SCOPED_TRACE(wildcard + path);
      expectError(send(kAlice, "GET", "/v1/jobs/" + wildcard + path), 404, 3, "Job not found");
    }
    expectError(
        send(kAlice, "POST", "/v1/jobs/" + wildcard + "/control", "{\"operation\":\"kill\"}"), 404,
        3, "Job not found");
  }
  killJob(id);
}

// The same with arrays inside: {"a":[[{}]]} is four.
std::string nestedArrays(unsigned depth) {
  return "{\"a\":" + std::string(depth - 2, '[') + "{}" + std::string(depth - 2, ']') + "}";
}

// The names of the jobs in `user`'s listing of all jobs (no fields asked for: whole jobs), in
// byte order.
std::vector<std::string> listedNames(const LauncherRunner& runner, const std::string& user) {
  const LauncherResponse list = runner.send(test_support::launcherRequest(user, "GET", "/v1/jobs"));
  EXPECT_EQ(list.status, 200) << list.raw.substr(0, 2000);
  std::vector<std::string> names;
  const core::json::Value jobs = parseBody(list);
  if (!jobs.isArray())
    return names;
  for (const core::json::Value& job : jobs.getArray())
    names.push_back(job.getObject()["name"].getString());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// vx-bob's jobs, listed by vx-bob and by vx-alice, an administrator (vx-staff) of this launcher.
class LocalJobValues : public LocalSuite {
 protected:
  static void SetUpTestSuite() { startSuite({"admin-group=vx-staff"}); }

  // vx-bob's job `name` that ends at once, with `members` (JSON text after a comma, as given).
  static std::string submission(const std::string& name, const std::string& members) {
    return "{\"cluster\":\"Local\",\"user\":\"vx-bob\",\"name\":\"" + name +
           "\",\"command\":\"true\",\"workingDirectory\":\"" + jobFolder_->str() +
           "\",\"stdoutFile\":\"" + jobFolder_->file("out") + "\",\"stderrFile\":\"" +
           jobFolder_->file("err") + "\"" + members + "}";
  }
};

// Bodies nested to the launcher's limit, with objects and with arrays, are submitted, shown
// with the metadata they were given and listed to their owner and an administrator; one level
// more, what the JSON reader itself takes and far beyond are refused with 400 and create
// nothing, on a submission and on a control alike.
TEST_F(LocalJobValues, BodiesToTheLimitAreServedAndDeeperOnesRefusedOnEveryPath) {
  struct Row {
    std::string name;
    std::string metadata;
    int status;
  };
  const std::vector<Row> rows = {
      {"objects-to-the-limit", nestedObject(kMaxBodyDepth - 1), 200},
      {"arrays-to-the-limit", nestedArrays(kMaxBodyDepth - 1), 200},
      {"one-beyond", nestedObject(kMaxBodyDepth), 400},
      {"arrays-one-beyond", nestedArrays(kMaxBodyDepth), 400},
      {"the-readers-own-limit", nestedObject(core::json::kMaxParseDepth - 1), 400},
      {"beyond-the-reader", nestedObject(core::json::kMaxParseDepth), 400},
      {"far-beyond", nestedObject(20000), 400},
  };
  const std::string tooDeep =
      "{\"errorCode\":400,\"message\":\"Invalid json object: nested "
      "deeper than " +
      std::to_string(kMaxBodyDepth) + " levels\"}";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LauncherResponse answer = runner_->send(test_support::launcherRequest(
        kBob, "POST", "/v1/jobs", submission(row.name, ",\"metadata\":" + row.metadata)));
    ASSERT_EQ(answer.status, row.status) << answer.raw.substr(0, 300);
    if (row.status != 200) {
      EXPECT_EQ(answer.body, tooDeep);
      for (const char* user : {kBob, kAlice})
        EXPECT_EQ(count(listedNames(*runner_, user), row.name), 0u) << user;
      continue;
    }
    const std::string id = parseBody(answer).getObject()["id"].getString();
    const LauncherResponse shown =
        runner_->send(test_support::launcherRequest(kBob, "GET", "/v1/jobs/" + id));
    ASSERT_EQ(shown.status, 200) << shown.raw.substr(0, 300);
    EXPECT_EQ(parseBody(shown).getObject()["metadata"].write(), row.metadata);
    for (const char* user : {kBob, kAlice})
      EXPECT_EQ(count(listedNames(*runner_, user), row.name), 1u) << user;
    // A control's body is read as a submission's.
    const LauncherResponse control = runner_->send(test_support::launcherRequest(
        kBob, "POST", "/v1/jobs/" + id + "/control",
        "{\"operation\":\"kill\",\"x\":" + nestedObject(kMaxBodyDepth) + "}"));
    EXPECT_EQ(control.body, tooDeep);
  }
}

// A name given twice, at any depth and however it is spelled, leaves the readers free to take
// either: the body is refused with 400 naming the member, and nothing is created.
TEST_F(LocalJobValues, RepeatedMembersAnywhereAreRefusedNamingThem) {
  struct Row {
    std::string method;
    std::string uri;
    std::string body;
    std::string path;
  };
  const std::string job = "/v1/jobs/" + encodedId("no-such-job") + "/control";
  const std::vector<Row> rows = {
      {"POST", "/v1/jobs", submission("first", ",\"name\":\"second\""), "name"},
      {"POST", "/v1/jobs", submission("user", ",\"user\":\"vx-alice\""), "user"},
      {"POST", "/v1/jobs", "{\"cluster\":\"Nowhere\"," + submission("cluster", "").substr(1),
       "cluster"},
      {"POST", "/v1/jobs", submission("escaped", ",\"n\\u0061me\":\"other\""), "name"},
      {"POST", "/v1/jobs",
       submission("environment",
                  ",\"environment\":[{\"name\":\"A\",\"value\":\"1\",\"name\":\"LD_PRELOAD\"}]"),
       "environment[0].name"},
      {"POST", "/v1/jobs",
       submission("labels", ",\"metadata\":{\"pod\":{\"labels\":{},\"labels\":{\"x\":\"y\"}}}"),
       "metadata.pod.labels"},
      {"POST", "/v1/jobs",
       submission("deep", ",\"metadata\":{\"a\":[1,[{\"b\":1,\"c\":2,\"b\":3}]]}"),
       "metadata.a[1][0].b"},
      {"POST", "/v1/jobs",
       submission("label-key", ",\"metadata\":{\"l\":{\"app.io/x\":\"1\",\"app.io/x\":\"2\"}}"),
       "metadata.l[\\\"app.io/x\\\"]"},
      {"POST", job, "{\"operation\":\"kill\",\"operation\":\"stop\"}", "operation"},
  };
  const std::vector<std::string> before = listedNames(*runner_, kBob);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    expectError(runner_->send(test_support::launcherRequest(kBob, row.method, row.uri, row.body)),
                400, 400, "Invalid json object: key '" + row.path + "' is repeated");
  }
  EXPECT_EQ(listedNames(*runner_, kBob), before);
}

// A job an earlier release let through deeper than the launcher takes now (its file written
// again as deep as that release's plugin could read it inside a submission, 255 levels) and one
// at the limit are served after a restart like any other: shown, listed to their owner and an
// administrator, by the one plugin process the restart started.
TEST(LocalStoredJobs, AJobStoredDeeperThanTheLimitIsServedAfterARestart) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT(kAlice);
  VX_REQUIRE_ACCOUNT(kBob);
  testing_support::TempDir folder;
  ::chmod(folder.str().c_str(), 0777);
  launcher_test::LocalClusterFiles local;
  LauncherRunner runner(localOptions(local, {"admin-group=vx-staff"}));
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  const auto submit = [&](const std::string& name) {
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["user"] = std::string(kBob);
    body["name"] = name;
    body["command"] = std::string("true");
    body["workingDirectory"] = folder.str();
    body["stdoutFile"] = folder.file(name + ".out");
    body["stderrFile"] = folder.file(name + ".err");
    core::json::Value metadata;
    EXPECT_FALSE(metadata.parse(nestedObject(kMaxBodyDepth - 1)));
    body["metadata"] = metadata;
    const LauncherResponse answer =
        runner.send(test_support::launcherRequest(kBob, "POST", "/v1/jobs", body.write()));
    EXPECT_EQ(answer.status, 200) << answer.raw.substr(0, 300);
    return parseBody(answer).getObject()["id"].getString();
  };
  const std::string atLimit = submit("at-the-limit");
  const std::string stored = submit("stored-deeper");
  for (const std::string& id : {atLimit, stored}) {
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          const LauncherResponse job = runner.send(
              test_support::launcherRequest(kBob, "GET", "/v1/jobs/" + id + "?fields=status"));
          return parseBody(job).getObject()["status"].getString() == "Finished";
        },
        60s));
  }
  ASSERT_EQ(runner.stop(), 0) << runner.stderrText();

  // The job file of "stored-deeper", 255 levels deep with its new metadata.
  std::string file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runner.dir())) {
    if (entry.path().extension() == ".job" &&
        testing_support::readFile(entry.path().string()).find("\"stored-deeper\"") !=
            std::string::npos)
      file = entry.path().string();
  }
  ASSERT_FALSE(file.empty());
  core::json::Object written;
  ASSERT_FALSE(written.parse(testing_support::readFile(file)));
  core::json::Value deeper;
  ASSERT_FALSE(deeper.parse(nestedObject(core::json::kMaxParseDepth - 2)));
  written["metadata"] = deeper;
  std::ofstream(file, std::ios::trunc) << written.write();

  ASSERT_TRUE(runner.start()) << runner.stderrText();
  const pid_t plugin = childNamed(runner.pid(), "vexmoor-local");
  ASSERT_GT(plugin, 0);
  for (const std::string& id : {atLimit, stored}) {
    const LauncherResponse shown =
        runner.send(test_support::launcherRequest(kBob, "GET", "/v1/jobs/" + id));
    EXPECT_EQ(shown.status, 200) << shown.raw.substr(0, 300);
  }
  for (const char* user : {kBob, kAlice}) {
    const std::vector<std::string> names = listedNames(runner, user);
    EXPECT_EQ(names, (std::vector<std::string>{"at-the-limit", "stored-deeper"})) << user;
  }
  EXPECT_EQ(childNamed(runner.pid(), "vexmoor-local"), plugin);
  EXPECT_EQ(runner.stderrText().find("Attempting to restart"), std::string::npos)
      << runner.stderrText();
}

// One request on a connection of its own, as a load client sends it: when its last byte was
// written, and the status of the answer (0 for none: the connection closed or was reset
// first).
struct Exchange {
  std::chrono::steady_clock::time_point written;
  bool sent = false;
  int status = 0;
};

Exchange exchange(int port, const std::string& bytes) {
  Exchange result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    result.written = std::chrono::steady_clock::now();
    result.sent = true;
    std::string raw;
    char buffer[8192];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0)
        break;
      const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
      if (count <= 0)
        break;
      raw.append(buffer, static_cast<std::size_t>(count));
    }
    result.status = test_support::parseLauncherResponse(raw).status;
  }
  ::close(fd);
  return result;
}

// SIGTERM while callers keep sending: every request whose bytes had been sent before the
// signal gets an answer (its own, or 503 as the stop refuses or ends it), none a bare close.
TEST(LocalStop, SigtermUnderLoadAnswersEveryRequestSentBeforeIt) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT(kBob);
  launcher_test::LocalClusterFiles local;
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
  options.clusters = {local.section()};
  options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
  LauncherRunner runner(options);
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  LauncherRequest status;
  status.sign = false;
  const std::vector<std::string> requests = {
      runner.requestText(test_support::launcherRequest(kBob, "GET", "/v1/jobs?fields=id")),
      runner.requestText(test_support::launcherRequest(kBob, "GET", "/v1/clusters")),
      runner.requestText(status)};

  std::atomic<bool> signalled{false};
  std::mutex mutex;
  std::vector<Exchange> done;
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back([&, i] {
      for (std::size_t n = i;; ++n) {
        const Exchange one = exchange(runner.port(), requests[n % requests.size()]);
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(one);
        // Once the launcher refuses connections, nothing more is sent.
        if (!one.sent && signalled)
          return;
      }
    });
  }
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return done.size() >= 200;
      },
      120s));
  const auto signalTime = std::chrono::steady_clock::now();
  signalled = true;
  ::kill(runner.pid(), SIGTERM);
  EXPECT_EQ(runner.waitForExit(), 0) << runner.stderrText();
  for (std::thread& caller : callers)
    caller.join();

  std::size_t before = 0;
  std::size_t unanswered = 0;
  for (const Exchange& one : done) {
    if (!one.sent || one.written >= signalTime)
      continue;
    ++before;
    if (one.status == 0)
      ++unanswered;
    else
      EXPECT_TRUE(one.status == 200 || one.status == 503) << one.status;
  }
  EXPECT_GE(before, 200u);
  EXPECT_EQ(unanswered, 0u) << "of " << before << " requests sent before the signal";
}

// One submission of the load below: its job's name and what its caller was answered.
struct Submission {
  std::string name;
  Exchange exchange;
};

// SIGTERM or SIGINT while callers submit jobs, list them and ask for the status: a submission
// is answered with what the plugin did, so every one answered with an error is absent after a
// fresh start over the same job files, and every one answered 200 is there. The launcher exits
// 0 and leaves nothing running.
TEST(LocalStop, ASignalUnderLoadAnswersSubmissionsWithWhatThePluginDid) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT(kBob);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    launcher_test::LocalClusterFiles local;
    testing_support::TempDir scratch;
    testing_support::TempDir jobs;
    ::chmod(jobs.str().c_str(), 0777);
    LauncherRunner::Options options =
        launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
    options.clusters = {local.section()};
    options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
    options.scratchPath = scratch.str();
    auto runner = std::make_unique<LauncherRunner>(options);
    ASSERT_TRUE(runner->start()) << runner->stderrText();
    auto submission = [&](const std::string& name) {
      core::json::Object body;
      body["cluster"] = std::string("Local");
      body["name"] = name;
      body["user"] = std::string(kBob);
      body["command"] = std::string("true");
      body["workingDirectory"] = jobs.str();
      body["stdoutFile"] = jobs.file(name + ".out");
      return runner->requestText(
          test_support::launcherRequest(kBob, "POST", "/v1/jobs", body.write()));
    };
    LauncherRequest status;
    status.sign = false;
    const std::vector<std::string> reads = {
        runner->requestText(test_support::launcherRequest(kBob, "GET", "/v1/jobs?fields=id")),
        runner->requestText(status)};

    std::atomic<bool> signalled{false};
    std::atomic<int> exchanges{0};
    std::mutex mutex;
    std::vector<Submission> submissions;
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&, i] {
        for (int n = 0;; ++n) {
          // Every other request is a submission.
          const bool submits = n % 2 == 0;
          const std::string name = "load-" + std::to_string(i) + "-" + std::to_string(n);
          const Exchange one =
              exchange(runner->port(), submits ? submission(name) : reads[n % reads.size()]);
          ++exchanges;
          if (submits) {
            std::lock_guard<std::mutex> lock(mutex);
            submissions.push_back({name, one});
          }
          if (!one.sent && signalled)
            return;
        }
      });
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return exchanges >= 120; }, 300s));
    signalled = true;
    ::kill(runner->pid(), signal);
    EXPECT_EQ(runner->waitForExit(), 0) << runner->stderrText().substr(0, 4000);
    for (std::thread& caller : callers)
      caller.join();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return launcher_test::processesNaming(scratch.str()).empty(); }, 60s));

    // A fresh start over the same job files.
    runner = std::make_unique<LauncherRunner>(options);
    ASSERT_TRUE(runner->start()) << runner->stderrText();
    const LauncherResponse listed =
        runner->send(test_support::launcherRequest(kBob, "GET", "/v1/jobs?fields=id,name"));
    ASSERT_EQ(listed.status, 200) << listed.raw;
    std::set<std::string> names;
    for (const core::json::Value& job : parseBody(listed).getArray())
      names.insert(job.getObject()["name"].getString());
    std::size_t answered = 0;
    std::size_t refused = 0;
    std::size_t unanswered = 0;
    for (const Submission& one : submissions) {
      if (!one.exchange.sent)
        continue;
      if (one.exchange.status == 0) {
        ++unanswered;
      } else if (one.exchange.status == 200) {
        ++answered;
        EXPECT_EQ(names.count(one.name), 1u) << one.name << " was answered 200 and is lost";
      } else {
        ++refused;
        EXPECT_EQ(names.count(one.name), 0u)
            << one.name << " was answered " << one.exchange.status << " and exists";
      }
    }
    std::cout << "[ figures  ] " << answered << " submissions answered 200, " << refused
              << " refused, " << unanswered << " without an answer" << std::endl;
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(runner->stop(), 0) << runner->stderrText().substr(0, 4000);
  }
}

// Processes that keep one CPU busy beside whatever else runs there, as long as they live.
class BusyCpu {
 public:
  BusyCpu(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof(set), &set);
        volatile std::uint64_t spin = 0;
        for (;;)
          spin = spin + 1;
      }
      if (child > 0)
        children_.push_back(child);
    }
  }
  ~BusyCpu() {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  BusyCpu(const BusyCpu&) = delete;
  BusyCpu& operator=(const BusyCpu&) = delete;

 private:
  std::vector<pid_t> children_;
};

// Every thread of process `pid` (and so each it starts later) on `cpu` alone.
bool pinProcess(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  bool pinned = false;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t thread = std::atoi(task.path().filename().c_str());
    pinned = ::sched_setaffinity(thread, sizeof(set), &set) == 0 || pinned;
  }
  return pinned;
}

// A job writing a large output as fast as the disk takes it, streamed through the launcher.
class LocalStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT(kAlice);
    ::chmod(folder_.str().c_str(), 0777);
    LauncherRunner::Options options =
        launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
    options.clusters = {local_.section()};
    options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
    runner_ = std::make_unique<LauncherRunner>(options);
    ASSERT_TRUE(runner_->start()) << runner_->stderrText();
    pluginPid_ = childNamed(runner_->pid(), "vexmoor-local");
  }
  void TearDown() override {
    if (runner_) {
      EXPECT_EQ(runner_->stop(), 0) << runner_->stderrText();
    }
  }

  LauncherResponse send(const std::string& method, const std::string& uri,
                        const std::string& body = std::string()) {
    return runner_->send(test_support::launcherRequest(kAlice, method, uri, body));
  }
  // Submits the job of `output`, started once the stream is open by `go`; its id.
  std::string submit(const test_support::LargeOutput& output) {
    const std::string command =
        "while [ ! -e " + folder_.file("go") + " ]; do sleep 0.05; done; " + output.command();
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["name"] = std::string("large output");
    body["user"] = std::string(kAlice);
    body["command"] = command;
    body["workingDirectory"] = folder_.str();
    body["stdoutFile"] = folder_.file("out");
    body["stderrFile"] = folder_.file("err");
    const LauncherResponse answer = send("POST", "/v1/jobs", body.write());
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return parseBody(answer).getObject()["id"].getString();
  }
  void go() { std::ofstream(folder_.file("go")) << ""; }
  std::string status(const std::string& id) {
    return parseBody(send("GET", "/v1/jobs/" + id + "?fields=status"))
        .getObject()["status"]
        .getString();
  }
  // Reads the job's standard output to the end of its stream, after `opened` ran (and, after
  // the first `pauseAfter` bytes, stops reading for `pause`, running `whilePaused` meanwhile);
  // whether every byte came, nothing else, and then the terminating chunk.
  void expectWholeStream(const std::string& id, test_support::LargeOutput& expected,
                         const std::function<void()>& opened = {}, std::uint64_t pauseAfter = 0,
                         std::chrono::seconds pause = 0s,
                         const std::function<void()>& whilePaused = {}) {
    auto stream = runner_->openStream(
        test_support::launcherRequest(kAlice, "GET", "/v1/jobs/" + id + "/output?type=stdout"));
    if (opened)
      opened();
    bool paused = false;
    const auto started = std::chrono::steady_clock::now();
    const bool complete = stream->streamChunks([&](const std::string& chunk) {
      core::json::Object piece;
      if (piece.parse(chunk) || !piece.hasMember("output"))
        return;
      expected.append(piece["output"].getString());
      if (!paused && pauseAfter > 0 && expected.seen() >= pauseAfter) {
        paused = true;
        const auto resume = std::chrono::steady_clock::now() + pause;
        if (whilePaused)
          whilePaused();
        std::this_thread::sleep_until(resume);
      }
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ streamed ] " << expected.seen() << " of " << expected.bytes() << " bytes in "
              << seconds << " s" << std::endl;
    EXPECT_TRUE(complete) << runner_->stderrText().substr(0, 4000);
    EXPECT_TRUE(expected.whole()) << "first difference at " << expected.firstDifference() << ", "
                                  << expected.seen() << " of " << expected.bytes();
  }

  testing_support::TempDir folder_;
  launcher_test::LocalClusterFiles local_;
  std::unique_ptr<LauncherRunner> runner_;
  pid_t pluginPid_ = -1;
};

// The launcher and the reader on one CPU shared with busy processes, the plugin elsewhere
// (the launcher is the slower side): a reader at full speed gets every byte and the
// terminating chunk, while the job writes and again once it has finished. VX_LARGE_OUTPUT_MB
// sets the size; 300 is the full load, at which the launcher without back-pressure cut most
// of these streams.
TEST_F(LocalStreams, AFullSpeedReaderGetsEveryByteWhileTheLauncherSharesItsCpu) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed))
    ++cpu;
  ASSERT_TRUE(pinProcess(runner_->pid(), cpu));
  BusyCpu busy(cpu, 2);
  // The reader too: it reads as fast as its share of the CPU lets it.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  struct RestoreAffinity {
    cpu_set_t set;
    ~RestoreAffinity() { ::sched_setaffinity(0, sizeof(set), &set); }
  } restore{allowed};

  test_support::LargeOutput live(test_support::LargeOutput::bytesFromEnvironment(8));
  const std::string id = submit(live);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing_support::waitUntil([&] { return status(id) == "Running"; }, 60s));
  expectWholeStream(id, live, [&] { go(); });
  ASSERT_TRUE(testing_support::waitUntil([&] { return status(id) == "Finished"; }, 120s));

  test_support::LargeOutput again(live.bytes());
  expectWholeStream(id, again);
  EXPECT_EQ(childNamed(runner_->pid(), "vexmoor-local"), pluginPid_);
}

// A reader that stops, while the job writes and ends, for longer than the launcher may hold
// what the plugin relays meanwhile (16 MiB), and then reads on: the stream waits for it, in
// the launcher and in the plugin (also while it relays the rest after the job's end), and it
// gets every byte and the terminating chunk. The pause must outlast what the plugin relays
// under the sanitizers in that time, about 2 MB/s, hence the 48 MiB and the twelve seconds.
TEST_F(LocalStreams, AReaderThatStopsForAWhileGetsEveryByteAfterwards) {
  VX_REQUIRE_ACCOUNT(kBob);
  test_support::LargeOutput output(48 * 1024 * 1024);
  const std::string id = submit(output);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing_support::waitUntil([&] { return status(id) == "Running"; }, 60s));
  // Meanwhile another user of the same plugin submits a job, lists and reads its output whole.
  const auto otherUser = [&] {
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["name"] = std::string("beside a paused stream");
    body["user"] = std::string(kBob);
    body["command"] = std::string("echo from the other user");
    body["workingDirectory"] = folder_.str();
    body["stdoutFile"] = folder_.file("other-out");
    body["stderrFile"] = folder_.file("other-err");
    const LauncherResponse answer =
        runner_->send(test_support::launcherRequest(kBob, "POST", "/v1/jobs", body.write()));
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const std::string other = parseBody(answer).getObject()["id"].getString();
    const auto otherStatus = [&] {
      return parseBody(runner_->send(test_support::launcherRequest(
                           kBob, "GET", "/v1/jobs/" + other + "?fields=status")))
          .getObject()["status"]
          .getString();
    };
    ASSERT_TRUE(testing_support::waitUntil([&] { return otherStatus() == "Finished"; }, 30s));
    EXPECT_EQ(
        runner_->send(test_support::launcherRequest(kBob, "GET", "/v1/jobs?fields=id")).status,
        200);
    auto stream = runner_->openStream(
        test_support::launcherRequest(kBob, "GET", "/v1/jobs/" + other + "/output?type=stdout"));
    std::string text;
    EXPECT_TRUE(stream->streamChunks([&](const std::string& chunk) {
      core::json::Object piece;
      if (!piece.parse(chunk) && piece.hasMember("output"))
        text += piece["output"].getString();
    }));
    EXPECT_EQ(text, "from the other user\n");
  };
  expectWholeStream(
      id, output, [&] { go(); }, 1024 * 1024, 12s, otherUser);
  EXPECT_EQ(status(id), "Finished");
  EXPECT_EQ(runner_->stderrText().find("Closing a streaming connection"), std::string::npos);
}

}  // namespace
