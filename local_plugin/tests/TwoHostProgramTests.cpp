// Two hosts of one job space, each a built launcher with the real plugin, on one scratch
// directory: jobs submitted with curl through host B are listed, watched, streamed and
// controlled through host A; B's plugin killed, B reported offline, A's plugin killed, and B's
// heartbeat stalled. Over loopback addresses (external balancing) and in network namespaces
// (the hosts find each other through their node files). Real ticks and real jobs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/LauncherRunner.hpp>
#include <testing/LocalHosts.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::local::two_hosts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherStream;
using test_support::LauncherTransport;
using test_support::LocalHosts;

constexpr std::size_t kA = 0;
constexpr std::size_t kB = 1;
constexpr char kUser[] = "vx-alice";
// Bounds only a failing wait.
constexpr auto kPatience = 60s;

core::json::Value parseJson(const std::string& text) {
  core::json::Value value;
  if (value.parse(text))
    return core::json::Value();
  return value;
}

std::string member(const core::json::Value& value, const char* name) {
  if (!value.isObject())
    return std::string();
  core::json::Object object = value.getObject();
  return object.hasMember(name) && object[name].isString() ? object[name].getString()
                                                           : std::string();
}

LauncherResponse get(test_support::LauncherRunner& host, const std::string& uri,
                     const std::string& user = kUser) {
  LauncherRequest request;
  request.uri = uri;
  request.user = user;
  return host.send(request);
}

LauncherResponse post(test_support::LauncherRunner& host, const std::string& uri,
                      const std::string& body, const std::string& user = kUser) {
  LauncherRequest request;
  request.method = "POST";
  request.uri = uri;
  request.body = body;
  request.user = user;
  request.headers.emplace_back("Content-Type", "application/json");
  return host.send(request);
}

std::unique_ptr<LauncherStream> openStream(test_support::LauncherRunner& host,
                                           const std::string& uri,
                                           const std::string& user = kUser) {
  LauncherRequest request;
  request.uri = uri;
  request.user = user;
  return host.openStream(request);
}

// The chunks of a stream as JSON values.
std::vector<core::json::Value> streamObjects(const LauncherStream& stream) {
  std::vector<core::json::Value> values;
  for (const std::string& chunk : stream.response().chunks)
    values.push_back(parseJson(chunk));
  return values;
}

// The text of one output type in an output stream's chunks.
std::string outputOf(const LauncherStream& stream, const std::string& type) {
  std::string text;
  for (const core::json::Value& value : streamObjects(stream)) {
    if (member(value, "outputType") == type)
      text += member(value, "output");
  }
  return text;
}

// Whether a status stream showed `status` for the job.
bool streamShows(const LauncherStream& stream, const std::string& id, const std::string& status) {
  for (const core::json::Value& value : streamObjects(stream)) {
    if (member(value, "id") == id && member(value, "status") == status)
      return true;
  }
  return false;
}

std::string processState(int pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? "gone" : stat.substr(end + 2, 1);
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    VX_REQUIRE_ACCOUNT("vx-bob");
    ::chmod(files_.str().c_str(), 0755);
  }

  // Both hosts started; a failed start is recorded (or skipped where namespaces are missing).
  bool startHosts(LocalHosts::Layout layout, LauncherTransport transport,
                  const std::vector<std::string>& localLines = {}) {
    LocalHosts::Options options;
    options.launcher = VX_LAUNCHER;
    options.localPlugin = VX_LOCAL_LAUNCHER;
    options.drastel = VX_DRASTEL;
    options.layout = layout;
    options.transport = transport;
    options.localLines = localLines;
    hosts_ = std::make_unique<LocalHosts>(options);
    if (hosts_->start())
      return true;
    if (!hosts_->skipReason().empty())
      skip_ = hosts_->skipReason();
    else
      ADD_FAILURE() << hosts_->failure();
    return false;
  }

  struct Job {
    std::string id;
    std::string folder;
  };

  // Submits through host B with curl: a job that prints a line to each output, waits for its
  // "finish" file and prints one more line just before it exits.
  Job submitOnB(const std::string& name) {
    Job job;
    job.folder = files_.file(name);
    fs::create_directories(job.folder);
    fs::permissions(job.folder, fs::perms::all);
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["user"] = std::string(kUser);
    body["name"] = name;
    body["command"] = "echo first out; echo first err >&2; while [ ! -e " + job.folder +
                      "/finish ] && [ -d " + job.folder +
                      " ]; do sleep 0.1; done; echo just before exit";
    body["stdoutFile"] = job.folder + "/stdout";
    body["stderrFile"] = job.folder + "/stderr";
    const LocalHosts::CurlAnswer answer = hosts_->curl(kB, "POST", "/v1/jobs", body.write(), kUser);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const core::json::Value submitted = parseJson(answer.body);
    job.id = member(submitted, "id");
    EXPECT_EQ(member(submitted, "host"), hosts_->hostName(kB)) << answer.body;
    return job;
  }
  void finish(const Job& job) { std::ofstream(job.folder + "/finish") << ""; }

  // The job as host `index` shows it.
  core::json::Value jobOn(std::size_t index, const Job& job) {
    return parseJson(get(hosts_->host(index), "/v1/jobs/" + job.id).body);
  }
  bool waitForStatus(std::size_t index, const Job& job, const std::string& status,
                     std::chrono::milliseconds limit = kPatience) {
    return testing_support::waitUntil([&] { return member(jobOn(index, job), "status") == status; },
                                      limit, 100ms);
  }

  testing_support::TempDir files_;
  std::unique_ptr<LocalHosts> hosts_;
  std::string skip_;
};

#define START_HOSTS(...)            \
  do {                              \
    if (!startHosts(__VA_ARGS__)) { \
      if (!skip_.empty())           \
        GTEST_SKIP() << skip_;      \
      return;                       \
    }                               \
  } while (false)

TEST_F(TwoHosts, JobOfBIsListedWatchedStreamedAndControlledThroughA) {
  struct Row {
    LauncherTransport transport;
    bool everything;  // TLS runs the listing and the output only
  };
  for (const Row& row : {Row{LauncherTransport::Tcp, true}, Row{LauncherTransport::Tls, false}}) {
    START_HOSTS(LocalHosts::Layout::Loopback, row.transport);
    test_support::LauncherRunner& a = hosts_->host(kA);
    auto statuses = openStream(a, "/v1/jobs/status");
    const Job job = submitOnB("job-" + std::to_string(static_cast<int>(row.transport)));
    ASSERT_FALSE(job.id.empty());

    // Listed on A with B's host and B's status.
    ASSERT_TRUE(waitForStatus(kB, job, "Running"));
    ASSERT_TRUE(waitForStatus(kA, job, "Running")) << hosts_->pluginLog(kA);
    EXPECT_EQ(member(jobOn(kA, job), "host"), hosts_->hostName(kB));
    std::set<std::string> listed;
    const core::json::Value list = parseJson(get(a, "/v1/jobs").body);
    ASSERT_TRUE(list.isArray());
    for (const core::json::Value& entry : list.getArray())
      listed.insert(member(entry, "id"));
    EXPECT_EQ(listed.count(job.id), 1u);
    EXPECT_TRUE(statuses->waitForChunks(1));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          statuses->waitForChunks(statuses->response().chunks.size() + 1, 1s);
          return streamShows(*statuses, job.id, "Running");
        },
        kPatience));

    if (row.everything) {
      // The network answer names B's addresses, then B.
      const core::json::Value network = parseJson(get(a, "/v1/jobs/" + job.id + "/network").body);
      EXPECT_EQ(member(network, "host"), hosts_->hostName(kB));
      ASSERT_TRUE(network.isObject());
      core::json::Object networkObject = network.getObject();
      core::json::Array addresses = networkObject["ipAddresses"].getArray();
      ASSERT_GE(addresses.getSize(), 2u) << network.write();
      EXPECT_EQ(addresses[0].getString(), hosts_->hostName(kB));
      EXPECT_EQ(addresses[addresses.getSize() - 1].getString(), hosts_->hostName(kB));

      // Resource samples come from B.
      auto samples = openStream(a, "/v1/jobs/" + job.id + "/resourceUtilization");
      ASSERT_TRUE(samples->waitForChunks(1)) << hosts_->pluginLog(kA);
      const core::json::Value sample = streamObjects(*samples).front();
      for (const char* name : {"cpuPercent", "cpuTime", "virtualMemory", "residentMemory"}) {
        EXPECT_TRUE(sample.isObject() && sample.getObject().hasMember(name))
            << name << " " << samples->response().chunks.front();
      }
      samples->close();

      // Suspend and resume reach the process on B.
      const int pid =
          parseJson(get(hosts_->host(kB), "/v1/jobs/" + job.id).body).getObject()["pid"].getInt();
      LauncherResponse control =
          post(a, "/v1/jobs/" + job.id + "/control", R"({"operation":"suspend"})");
      EXPECT_EQ(control.status, 200) << control.body;
      EXPECT_TRUE(testing_support::waitUntil([&] { return processState(pid) == "T"; }, kPatience));
      EXPECT_TRUE(waitForStatus(kA, job, "Suspended"));
      control = post(a, "/v1/jobs/" + job.id + "/control", R"({"operation":"resume"})");
      EXPECT_EQ(control.status, 200) << control.body;
      EXPECT_TRUE(testing_support::waitUntil([&] { return processState(pid) != "T"; }, kPatience));
      EXPECT_TRUE(waitForStatus(kA, job, "Running"));

      // Another caller gets what they get for a job of A itself, and B hears nothing of it.
      core::json::Object local;
      local["cluster"] = std::string("Local");
      local["user"] = std::string(kUser);
      local["name"] = std::string("local");
      local["command"] = std::string("sleep 30");
      const std::string localId = member(parseJson(post(a, "/v1/jobs", local.write()).body), "id");
      ASSERT_FALSE(localId.empty());
      for (const std::string& suffix :
           {std::string(), std::string("/output"), std::string("/resourceUtilization"),
            std::string("/network")}) {
        const LauncherResponse ofB = get(a, "/v1/jobs/" + job.id + suffix, "vx-bob");
        const LauncherResponse ofA = get(a, "/v1/jobs/" + localId + suffix, "vx-bob");
        EXPECT_EQ(ofB.status, ofA.status) << suffix;
        EXPECT_EQ(ofB.body, ofA.body) << suffix;
        EXPECT_EQ(ofB.status, 404) << suffix;
      }
      const LauncherResponse controlOfB =
          post(a, "/v1/jobs/" + job.id + "/control", R"({"operation":"kill"})", "vx-bob");
      const LauncherResponse controlOfA =
          post(a, "/v1/jobs/" + localId + "/control", R"({"operation":"kill"})", "vx-bob");
      EXPECT_EQ(controlOfB.status, controlOfA.status);
      EXPECT_EQ(controlOfB.body, controlOfA.body);
      EXPECT_EQ(hosts_->pluginLog(kB).find("vx-bob"), std::string::npos);
      // Only a running job can be killed; on a loaded machine it may still be starting.
      EXPECT_TRUE(waitForStatus(kA, Job{localId, ""}, "Running"));
      EXPECT_EQ(post(a, "/v1/jobs/" + localId + "/control", R"({"operation":"kill"})").status, 200);
    }

    // Output through A, followed while the job runs: the line printed just before the exit
    // arrives, after the job's end has reached A.
    std::vector<std::unique_ptr<LauncherStream>> outputs;
    for (const char* type : {"stdout", "stderr", "both"})
      outputs.push_back(openStream(a, "/v1/jobs/" + job.id + "/output?type=" + type));
    for (auto& stream : outputs) {
      ASSERT_TRUE(stream->waitForChunks(1)) << hosts_->pluginLog(kA);
    }
    finish(job);
    for (auto& stream : outputs) {
      ASSERT_TRUE(stream->readToEnd(kPatience)) << hosts_->pluginLog(kA);
      EXPECT_TRUE(stream->response().chunksComplete);
    }
    EXPECT_EQ(outputOf(*outputs[0], "stdout"), "first out\njust before exit\n");
    EXPECT_EQ(outputOf(*outputs[0], "stderr"), "");
    EXPECT_EQ(outputOf(*outputs[1], "stderr"), "first err\n");
    EXPECT_EQ(outputOf(*outputs[1], "stdout"), "");
    EXPECT_EQ(outputOf(*outputs[2], "stdout"), "first out\njust before exit\n");
    EXPECT_EQ(outputOf(*outputs[2], "stderr"), "first err\n");
    EXPECT_TRUE(waitForStatus(kA, job, "Finished"));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          statuses->waitForChunks(statuses->response().chunks.size() + 1, 1s);
          return streamShows(*statuses, job.id, "Finished");
        },
        kPatience));
    statuses->close();
    hosts_.reset();
  }
}

TEST_F(TwoHosts, PluginOfBKilledThenBReportedOffline) {
  START_HOSTS(LocalHosts::Layout::Loopback, LauncherTransport::Tcp,
              {"stream-idle-timeout-seconds=5"});
  test_support::LauncherRunner& a = hosts_->host(kA);
  const Job done = submitOnB("done");
  ASSERT_TRUE(waitForStatus(kA, done, "Running"));
  finish(done);
  ASSERT_TRUE(waitForStatus(kA, done, "Finished"));
  const Job killed = submitOnB("killed");
  ASSERT_TRUE(waitForStatus(kA, killed, "Running"));

  auto statuses = openStream(a, "/v1/jobs/status");
  ASSERT_TRUE(statuses->waitForChunks(1));
  ASSERT_TRUE(hosts_->killPlugin(kB)) << hosts_->host(kB).stderrText();
  // B's new plugin ended the job its predecessor left running; A shows what B shows.
  EXPECT_TRUE(waitForStatus(kB, killed, "Killed"));
  EXPECT_TRUE(waitForStatus(kA, killed, "Killed")) << hosts_->pluginLog(kA);
  EXPECT_EQ(member(jobOn(kA, killed), "statusMessage"),
            "Job killed because the Launcher restarted");

  // A job submitted after the restart reaches A's open status stream.
  const Job later = submitOnB("later");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        statuses->waitForChunks(statuses->response().chunks.size() + 1, 1s);
        return streamShows(*statuses, later.id, "Running");
      },
      kPatience))
      << hosts_->pluginLog(kA);

  // B reported offline: its unfinished job fails on A; the finished ones keep their status.
  ASSERT_TRUE(hosts_->pushNodeList(
      kA, {{hosts_->hostName(kA), "Online"}, {hosts_->hostName(kB), "Offline"}}));
  EXPECT_TRUE(waitForStatus(kA, later, "Failed"));
  EXPECT_EQ(member(jobOn(kA, later), "statusMessage"),
            "node offline: node reported offline by Halvery");
  EXPECT_EQ(member(jobOn(kA, done), "status"), "Finished");
  EXPECT_EQ(member(jobOn(kA, killed), "status"), "Killed");
  // B is back: everything is fetched again, and a finished job stays finished.
  ASSERT_TRUE(hosts_->pushNodeList(
      kA, {{hosts_->hostName(kA), "Online"}, {hosts_->hostName(kB), "Online"}}));
  EXPECT_TRUE(waitForStatus(kA, later, "Running")) << hosts_->pluginLog(kA);
  EXPECT_EQ(member(jobOn(kA, done), "status"), "Finished");
  finish(later);
  EXPECT_TRUE(waitForStatus(kA, later, "Finished"));
  EXPECT_EQ(member(jobOn(kA, done), "status"), "Finished");
}

TEST_F(TwoHosts, InNamespacesAPluginRestartAndAStalledHeartbeat) {
  START_HOSTS(LocalHosts::Layout::Namespaces, LauncherTransport::Tcp,
              {"nfs-heartbeat-poll-threshold=1"});
  // Each finds the other through its node files.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return hosts_->pluginLog(kA).find("Adding new node [host: " + hosts_->hostName(kB)) !=
               std::string::npos;
      },
      kPatience))
      << hosts_->pluginLog(kA);
  const Job job = submitOnB("namespaced");
  ASSERT_FALSE(job.id.empty());
  ASSERT_TRUE(waitForStatus(kA, job, "Running")) << hosts_->pluginLog(kA);

  // A's plugin killed: the new one lists B's jobs again.
  ASSERT_TRUE(hosts_->killPlugin(kA)) << hosts_->host(kA).stderrText();
  EXPECT_TRUE(waitForStatus(kA, job, "Running")) << hosts_->pluginLog(kA);

  // B can no longer touch its heartbeat: A fails B's job, and takes B back once it moves.
  const std::string heartbeat =
      hosts_->clusterScratch() + "/jobs/" + hosts_->hostName(kB) + "/heartbeat";
  ASSERT_EQ(::chmod(heartbeat.c_str(), 0444), 0) << heartbeat;
  EXPECT_TRUE(waitForStatus(kA, job, "Failed", 120s)) << hosts_->pluginLog(kA);
  EXPECT_EQ(member(jobOn(kA, job), "statusMessage"), "node offline: heartbeat stalled");
  const std::size_t added = testing_support::countOccurrences(
      hosts_->pluginLog(kA), "Adding new node [host: " + hosts_->hostName(kB));
  ASSERT_EQ(::chmod(heartbeat.c_str(), 0644), 0);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return testing_support::countOccurrences(
                   hosts_->pluginLog(kA), "Adding new node [host: " + hosts_->hostName(kB)) > added;
      },
      120s));
  EXPECT_TRUE(waitForStatus(kA, job, "Running")) << hosts_->pluginLog(kA);
  finish(job);
  EXPECT_TRUE(waitForStatus(kA, job, "Finished"));
}

}  // namespace
}  // namespace job_launcher::impls::local::two_hosts
