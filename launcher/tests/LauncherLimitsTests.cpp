// The built launcher at its own limits and beside failing plugins: an answer larger than the
// message size (the scripted plugin, and the real Local plugin with many jobs), a plugin that
// keeps crashing beside a healthy cluster, and a plugin whose child outlives it.
//
// VX_LAUNCHER_LIST_JOBS sets how many jobs the Local plugin lists: 300 by default (its start
// with many jobs takes long under the sanitizers), against a message size lowered so that the
// whole list is still too large and a narrowed one is not; from 10,000 jobs on the launcher
// keeps its default of 5 MiB (the full run takes 10,000 and 20,000).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <launcher_protocol/LauncherUtils.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <plugin_sdk/Job.hpp>

#include <testing/MetricsScrape.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "LauncherProgramSupport.hpp"
#include "LocalClusterSupport.hpp"

namespace {

using launcher_test::childNamed;
using launcher_test::clusterSection;
using launcher_test::parseBody;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using namespace std::chrono_literals;

LauncherRunner::Options limitOptions() {
  return launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY);
}

LauncherRequest asBob(const std::string& uri) {
  LauncherRequest request;
  request.uri = uri;
  request.user = "vx-bob";
  return request;
}

pid_t pluginPid(const LauncherRunner& runner, const std::string& name) {
  return std::atoi(
      testing_support::readFile(launcher_test::pluginDir(runner, name) + "/pid").c_str());
}

bool isRunning(pid_t pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A scripted plugin's script: its answer to every job request is one job, and to cluster
// information requests one entry.
std::string jobAndClusterScript(const std::string& jobId, const std::string& jobName) {
  core::json::Object job;
  job["id"] = jobId;
  job["name"] = jobName;
  return "{\"requests\":{\"3\":[" +
         launcher_test::answerWith(job_launcher::plugins::JobStateResponse(0, 1, job)) +
         "],\"9\":[" +
         launcher_test::answerWith(job_launcher::plugins::ClusterInfoResponse(
             0, 1, false, core::json::Array(), {}, {}, {}, {})) +
         "]}}";
}

void expectNarrowingError(const LauncherResponse& response, const std::string& cluster,
                          std::uint32_t limit = 5242880) {
  EXPECT_EQ(response.status, 400) << response.raw.substr(0, 400);
  core::json::Object error = parseBody(response).getObject();
  EXPECT_EQ(error["errorCode"].getInt(), 2);
  const std::string message = error["message"].getString();
  EXPECT_NE(message.find("The answer of cluster " + cluster + " is "), std::string::npos)
      << message;
  EXPECT_NE(message.find(std::to_string(limit) + " bytes of max-message-size in launcher.conf"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("narrow the request with \"fields\""), std::string::npos) << message;
}

// The scripted plugin answers a list with one message above the limit: the caller gets the
// error that names the limit and how to narrow the request, and the plugin is neither
// restarted nor kept from answering what comes next; nothing is logged over and over.
TEST(LauncherLimits, AnswerAboveTheMessageSizeIsRefusedAndThePluginStays) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  LauncherRunner::Options options = limitOptions();
  options.clusters = {clusterSection("big", VX_SCRIPTED_PLUGIN),
                      clusterSection("small", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  launcher_test::writePluginScript(runner, "big", jobAndClusterScript("j", "$pad:5400000"));
  launcher_test::writePluginScript(runner, "small", launcher_test::clusterInfoScript("q"));
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  const pid_t pid = pluginPid(runner, "big");

  for (int i = 0; i < 3; ++i)
    expectNarrowingError(runner.send(asBob("/v1/jobs")), "big");
  const LauncherResponse clusters = runner.send(asBob("/v1/clusters"));
  EXPECT_EQ(clusters.status, 200) << clusters.raw;
  EXPECT_EQ(parseBody(clusters).getArray().getSize(), 2U);

  EXPECT_EQ(pluginPid(runner, "big"), pid);
  EXPECT_TRUE(isRunning(pid));
  const std::string log = runner.stderrText();
  EXPECT_EQ(testing_support::countOccurrences(log, "Passed over a message of plugin big"), 3U)
      << log;
  EXPECT_EQ(log.find("Attempting to restart"), std::string::npos) << log;
  EXPECT_EQ(log.find("greater than maximum allowed message size"), std::string::npos) << log;
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
}

std::size_t listJobCount() {
  const char* value = std::getenv("VX_LAUNCHER_LIST_JOBS");
  return value != nullptr ? std::strtoul(value, nullptr, 10) : 300;
}

// `count` finished jobs of vx-bob as the Local plugin of cluster `cluster` keeps them, each
// with a few arguments and environment entries: about 600 bytes in a listing.
void writeLocalJobs(const LauncherRunner& runner, const std::string& cluster, std::size_t count) {
  char host[65] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  const std::filesystem::path dir =
      std::filesystem::path(runner.dir()) / "scratch" / cluster / "jobs" / host;
  std::filesystem::create_directories(dir);
  const auto now = boost::posix_time::microsec_clock::universal_time();
  for (std::size_t i = 0; i < count; ++i) {
    job_launcher::impls::Job job;
    job.id = "job-" + std::to_string(i);
    job.name = "analysis " + std::to_string(i);
    job.user = "vx-bob";
    job.command = "python3 /home/vx-bob/projects/model/train.py";
    job.args = {"--epochs", "20", "--data", "/data/set-" + std::to_string(i % 17)};
    job.environment = {{"OMP_NUM_THREADS", "4"},
                       {"PYTHONPATH", "/home/vx-bob/projects/model/lib"},
                       {"RUN_ID", std::to_string(i)},
                       {"LANG", "C.UTF-8"}};
    job.host = host;
    job.status = "Finished";
    job.exitCode = 0;
    job.submissionTime = now;
    job.lastUpdateTime = now;
    std::ofstream(dir / (job.id + ".job")) << job.toJson().write();
  }
}

// The real Local plugin with many jobs: the whole list is too large for one message and is
// answered with the narrowing error while the plugin keeps its process; narrowed with
// "fields" (and "status") the list answers whole.
TEST(LauncherLimits, LocalPluginListsManyJobsNarrowedAndRefusesTheWholeList) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  const std::size_t count = listJobCount();
  const launcher_test::LocalClusterFiles local({"unprivileged=1"});
  // A job takes about 600 bytes in the whole list and under 100 narrowed to three members.
  const std::uint32_t limit =
      count >= 10000 ? 5242880
                     : std::max<std::uint32_t>(65536, static_cast<std::uint32_t>(count) * 400);
  LauncherRunner::Options options = limitOptions();
  // The plugin answers its bootstrap once it has read every job file, which takes minutes
  // for the large counts under the sanitizers.
  options.serverLines = {"max-message-size=" + std::to_string(limit),
                         "bootstrap-timeout-seconds=1200"};
  if (::geteuid() != 0)
    options.serverLines.push_back("unprivileged=1");
  options.clusters = {local.section()};
  LauncherRunner runner(options);
  writeLocalJobs(runner, "Local", count);
  ASSERT_TRUE(runner.start(std::chrono::seconds(1200))) << runner.stderrText();
  const pid_t pid = childNamed(runner.pid(), "vexmoor-local");
  ASSERT_GT(pid, 0);

  if (count * 600 > limit)
    expectNarrowingError(runner.send(asBob("/v1/jobs")), "Local", limit);
  for (const char* query :
       {"/v1/jobs?fields=id,name,status", "/v1/jobs?fields=id&status=Finished"}) {
    SCOPED_TRACE(query);
    const LauncherResponse narrowed = runner.send(asBob(query));
    ASSERT_EQ(narrowed.status, 200) << narrowed.raw.substr(0, 400);
    EXPECT_EQ(parseBody(narrowed).getArray().getSize(), count);
  }
  EXPECT_EQ(childNamed(runner.pid(), "vexmoor-local"), pid);
  EXPECT_EQ(runner.stderrText().find("Attempting to restart"), std::string::npos);
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
}

// A plugin that exits right after each bootstrap beside a healthy cluster: it is restarted
// after waits that grow (counted as deferred restarts), with one ERROR line for each of its
// ends (and at most one more for a request written as it ended), while the healthy cluster answers
// its own requests and those to all clusters.
TEST(LauncherBackoff, CrashLoopingPluginBesideAHealthyCluster) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  LauncherRunner::Options options = limitOptions();
  options.clusters = {clusterSection("healthy", VX_SCRIPTED_PLUGIN),
                      clusterSection("looping", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  launcher_test::writePluginScript(runner, "healthy", jobAndClusterScript("h1", "healthy job"));
  // Its bootstrap is answered, then it exits 50 ms later.
  launcher_test::writePluginScript(
      runner, "looping",
      "{\"bootstrap\":[{\"frame\":{\"messageType\":1,\"requestId\":0,\"responseId\":0,"
      "\"version\":{\"major\":3,\"minor\":9,\"patch\":0}}},{\"delayMs\":50,\"exit\":9}]}");
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  const auto until = std::chrono::steady_clock::now() + 8s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    const LauncherResponse clusters = runner.send(asBob("/v1/clusters"));
    ASSERT_EQ(clusters.status, 200) << clusters.raw;
    bool healthy = false;
    for (const core::json::Value& entry : parseBody(clusters).getArray())
      healthy = healthy || entry.getObject()["name"].getString() == "healthy";
    EXPECT_TRUE(healthy) << clusters.body;
    const LauncherResponse all = runner.send(asBob("/v1/jobs"));
    EXPECT_EQ(all.status, 200) << all.raw;
    std::string id;
    ASSERT_TRUE(job_launcher::util::encodeJobId("healthy", "h1", &id));
    const LauncherResponse own = runner.send(asBob("/v1/jobs/" + id));
    EXPECT_EQ(own.status, 200) << own.raw;
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(answered, 10);

  LauncherRequest metrics = asBob("/v2/metrics");
  const test_support::MetricsScrape scrape(runner.send(metrics).body);
  const double restarts =
      scrape.value("kvd_launcher_plugin_restarts_total", {{"cluster_name", "looping"}})
          .value_or(-1);
  const double deferred =
      scrape.value("kvd_launcher_plugin_restarts_deferred_total", {{"cluster_name", "looping"}})
          .value_or(-1);
  // Waits of 1, 2 and 4 s fit into the 8 s: three or four restarts, not one every 50 ms.
  EXPECT_GE(restarts, 2);
  EXPECT_LE(restarts, 4);
  EXPECT_GE(deferred, restarts);
  const std::string log = runner.stderrText();
  const std::size_t ends =
      testing_support::countOccurrences(log, "Plugin looping exited with code 9 prematurely");
  EXPECT_GE(ends, static_cast<std::size_t>(restarts));
  EXPECT_LE(ends, static_cast<std::size_t>(restarts) + 1);
  // A request written to the plugin just as it ends fails with a broken pipe, which the child
  // process logs once for that plugin process; nothing else is an ERROR.
  const std::size_t lostWrites =
      testing_support::countOccurrences(log, "Writing to the child's standard input failed");
  EXPECT_LE(lostWrites, ends) << log;
  EXPECT_EQ(testing_support::countOccurrences(log, " ERROR "), ends + lostWrites) << log;
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
}

// A plugin that leaves a child behind and exits: what is left of its process group ends with
// it, before the replacement starts; at the stop, the replacement's child ends with it too.
TEST(LauncherBackoff, AChildThatOutlivesItsPluginEnds) {
  LauncherRunner::Options options = limitOptions();
  options.clusters = {clusterSection("Local", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  // The child keeps the plugin's output open, as a careless fork does; the first plugin exits
  // when asked for its jobs.
  launcher_test::writePluginScript(
      runner, "Local",
      "{\"start\":[{\"spawn\":\"exec sleep 600\"}],\"requests\":{\"3\":[{\"exit\":4}]}}");
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  const std::string children = launcher_test::pluginDir(runner, "Local") + "/children";
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return !testing_support::readFile(children).empty(); }, 30s));
  const pid_t first = std::atoi(testing_support::readFile(children).c_str());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(isRunning(first));

  LauncherRequest jobs = asBob("/v1/jobs");
  runner.send(jobs);
  ASSERT_TRUE(runner.waitForLog("Successfully restarted plugin Local")) << runner.stderrText();
  EXPECT_FALSE(isRunning(first));
  // The replacement made its own child; the stop ends it with its plugin.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        std::ifstream lines(children);
        std::string line;
        int count = 0;
        while (std::getline(lines, line))
          ++count;
        return count >= 2;
      },
      30s));
  std::ifstream lines(children);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  const pid_t second = std::atoi(line.c_str());
  ASSERT_TRUE(isRunning(second));
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
  EXPECT_TRUE(testing_support::waitUntil([&] { return !isRunning(second); }, 30s));
  EXPECT_EQ(runner.stderrText().find("Timed out waiting"), std::string::npos);
}

// A plugin that ignores the terminate signal at the stop is killed once the stop's wait has
// passed, and that is logged once, by the one that kills it.
TEST(LauncherBackoff, APluginThatIgnoresSigtermIsKilledAndLoggedOnce) {
  LauncherRunner::Options options = limitOptions();
  options.clusters = {clusterSection("Local", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  launcher_test::writePluginScript(runner, "Local", "{\"ignoreSigterm\":true}");
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  const pid_t pid = pluginPid(runner, "Local");
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
  EXPECT_FALSE(isRunning(pid));
  const std::string log = runner.stderrText();
  EXPECT_EQ(testing_support::countOccurrences(
                log, "Timed out waiting for all plugins to exit gracefully"),
            1U)
      << log;
  EXPECT_NE(testing_support::readFile(launcher_test::pluginDir(runner, "Local") + "/signals")
                .find("TERM"),
            std::string::npos);
}

}  // namespace
