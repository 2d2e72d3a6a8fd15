// Jobs of the real Local plugin driven through the built launcher as callers drive them: every
// byte of a large output streamed live, a job's end while the plugin's clock is an hour behind,
// statuses kept across a restart when the scratch disk was full, profiles without CPU or memory
// limits, a reload whose last-known-good copies cannot be written, and the answer for an output
// file that could not be created.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/Crypto.hpp>

#include <testing/ClockShift.hpp>
#include <testing/LargeOutput.hpp>
#include <testing/LauncherRunner.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "LocalLauncher.hpp"
#include "LocalPluginRun.hpp"

namespace job_launcher::impls::local::plugin_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using testing_support::readFile;
using testing_support::waitUntil;

constexpr char kUser[] = "vx-alice";

LauncherResponse send(const LauncherRunner& runner, const std::string& method,
                      const std::string& uri, const std::string& body = std::string(),
                      const std::string& user = kUser) {
  return runner.send(test_support::launcherRequest(user, method, uri, body));
}

std::unique_ptr<test_support::LauncherStream> openStream(const LauncherRunner& runner,
                                                         const std::string& uri) {
  return runner.openStream(test_support::launcherRequest(kUser, "GET", uri));
}

core::json::Object objectOf(const std::string& text) {
  core::json::Value value;
  return !value.parse(text) && value.isObject() ? value.getObject() : core::json::Object();
}

std::string member(core::json::Object object, const char* name) {
  return object.hasMember(name) && object[name].isString() ? object[name].getString()
                                                           : std::string();
}

// A folder every account may write in, and a job of vx-alice that runs `command` there with
// its output in out and err.
class JobFolder {
 public:
  JobFolder() { ::chmod(dir_.str().c_str(), 0777); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string submission(const std::string& command) const {
    core::json::Object body;
    body["cluster"] = std::string("Local");
    body["name"] = std::string("launcher-job");
    body["user"] = std::string(kUser);
    body["command"] = command;
    body["workingDirectory"] = dir_.str();
    body["stdoutFile"] = file("out");
    body["stderrFile"] = file("err");
    return body.write();
  }
  // Waits for the file `name` to appear in the folder, then runs `then`.
  std::string gated(const std::string& name, const std::string& then) const {
    return "while [ ! -e " + file(name) + " ]; do sleep 0.05; done; " + then;
  }
  void open(const std::string& name) const { std::ofstream(file(name)) << ""; }

 private:
  testing_support::TempDir dir_;
};

// The encoded id of a submitted job; empty (with the answer recorded) when it was refused.
std::string submit(const LauncherRunner& runner, const std::string& body,
                   const std::string& user = kUser) {
  const LauncherResponse answer = send(runner, "POST", "/v1/jobs", body, user);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return member(objectOf(answer.body), "id");
}

core::json::Object jobOf(const LauncherRunner& runner, const std::string& id) {
  return objectOf(send(runner, "GET", "/v1/jobs/" + id).body);
}

bool waitForStatus(const LauncherRunner& runner, const std::string& id, const std::string& status,
                   std::chrono::seconds limit = 60s) {
  return waitUntil([&] { return member(jobOf(runner, id), "status") == status; }, limit);
}

// The plugin's job id inside an encoded id ("<cluster>:<id>" in Base64, "/" written "-").
std::string pluginJobId(std::string encoded) {
  std::replace(encoded.begin(), encoded.end(), '-', '/');
  std::string decoded;
  if (core::system::crypto::base64Decode(encoded, decoded))
    return std::string();
  return decoded.substr(decoded.find(':') + 1);
}

// The job's file below the launcher's scratch folder (the plugin's is the cluster's folder).
std::string jobFile(const std::string& scratch, const std::string& encodedId) {
  return scratch + "/Local/jobs/" + systemHostname() + "/" + pluginJobId(encodedId) + ".job";
}

class LocalThroughLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT(kUser);
  }

  std::unique_ptr<LocalLauncher> start(LocalLauncherSettings settings = {}) {
    settings.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    auto local = std::make_unique<LocalLauncher>(settings);
    if (!local->runner().start()) {
      ADD_FAILURE() << local->runner().stderrText() << local->pluginLog();
      return nullptr;
    }
    return local;
  }
};

// A job writing hundreds of megabytes as fast as the disk takes them, followed while it runs:
// the stream ends only after the last byte of the file, and holds exactly the file.
TEST_F(LocalThroughLauncher, LargeOutputStreamedLiveEqualsItsFile) {
  auto local = start();
  ASSERT_TRUE(local);
  const LauncherRunner& runner = local->runner();
  JobFolder folder;
  test_support::LargeOutput large(test_support::LargeOutput::bytesFromEnvironment(8));
  const std::string id = submit(runner, folder.submission(folder.gated("go", large.command())));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForStatus(runner, id, "Running")) << local->pluginLog();

  auto stream = openStream(runner, "/v1/jobs/" + id + "/output?type=stdout");
  const auto started = std::chrono::steady_clock::now();
  folder.open("go");
  std::uint64_t chunks = 0;
  bool complete = stream->streamChunks([&](const std::string& chunk) {
    ++chunks;
    core::json::Object output = objectOf(chunk);
    if (member(output, "outputType") == "stdout")
      large.append(member(output, "output"));
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ streamed ] " << large.seen() << " of " << large.bytes() << " bytes in " << chunks
            << " chunks, " << seconds << " s ("
            << static_cast<double>(large.seen()) / 1048576.0 / seconds << " MiB/s)" << std::endl;
  EXPECT_TRUE(complete) << local->pluginLog();
  EXPECT_EQ(stream->response().status, 200);
  EXPECT_TRUE(large.whole()) << "first difference at byte " << large.firstDifference() << " of "
                             << large.bytes() << ", " << large.seen() << " streamed";
  EXPECT_TRUE(waitForStatus(runner, id, "Finished"));

  // And the file holds the same bytes.
  test_support::LargeOutput file(large.bytes());
  std::ifstream in(folder.file("out"), std::ios::binary);
  std::string block(1 << 20, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    file.append(block.substr(0, static_cast<std::size_t>(in.gcount())));
  EXPECT_TRUE(file.whole()) << file.seen();
}

// The plugin's wall clock steps back an hour while a job runs (as NTP does): the job's exit is
// still its end, in the answers, in its file and in its streams.
TEST_F(LocalThroughLauncher, JobEndingWhileThePluginsClockIsAnHourBehindEndsFinished) {
  test_support::ClockShift clock(VX_CLOCK_SHIFT, "vexmoor-local-launcher");
  LocalLauncherSettings settings;
  settings.environment = clock.environment();
  auto local = start(settings);
  ASSERT_TRUE(local);
  const LauncherRunner& runner = local->runner();
  JobFolder folder;
  const std::string id = submit(runner, folder.submission(folder.gated("go", "echo last; exit 3")));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForStatus(runner, id, "Running")) << local->pluginLog();

  auto statusStream = openStream(runner, "/v1/jobs/" + id + "/status");
  ASSERT_TRUE(statusStream->waitForChunks(1));
  auto outputStream = openStream(runner, "/v1/jobs/" + id + "/output?type=stdout");

  clock.set(-3600s);
  std::this_thread::sleep_for(50ms);
  folder.open("go");

  ASSERT_TRUE(waitForStatus(runner, id, "Finished")) << jobOf(runner, id).write();
  core::json::Object shown = jobOf(runner, id);
  ASSERT_TRUE(shown.hasMember("exitCode")) << shown.write();
  EXPECT_EQ(shown["exitCode"].getInt(), 3);
  core::json::Object stored = objectOf(readFile(jobFile(runner.dir() + "/scratch", id)));
  EXPECT_EQ(member(stored, "status"), "Finished") << stored.write();
  ASSERT_TRUE(stored.hasMember("exitCode"));
  EXPECT_EQ(stored["exitCode"].getInt(), 3);
  EXPECT_TRUE(waitUntil(
      [&] {
        statusStream->waitForChunks(statusStream->response().chunks.size() + 1, 1s);
        const std::vector<std::string> chunks = statusStream->response().chunks;
        return !chunks.empty() && member(objectOf(chunks.back()), "status") == "Finished";
      },
      60s))
      << statusStream->response().body;
  ASSERT_TRUE(outputStream->readToEnd());
  EXPECT_TRUE(outputStream->response().chunksComplete);
  // The clock really was behind when the exit came.
  EXPECT_NE(local->pluginLog().find("recorded just after it"), std::string::npos);
}

// A small file system of its own for a scratch folder.
class SmallDisk {
 public:
  SmallDisk() {
    mounted_ = ::mount("tmpfs", dir_.str().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_)
      ::umount2(dir_.str().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string path() const { return dir_.str(); }

 private:
  testing_support::TempDir dir_;
  bool mounted_ = false;
};

// Another user's job fills the scratch disk with its default output while vx-alice's jobs run,
// and then one of hers is killed and another exits: the kill says its new status could not be
// stored, the plugin keeps both statuses and writes the files once the administrator has made
// room, and after a restart both jobs show the statuses they were answered with.
TEST_F(LocalThroughLauncher, KillAndExitOnAFullScratchDiskKeepTheirStatusAcrossARestart) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted());
  LocalLauncherSettings settings;
  settings.scratchPath = disk.path();
  settings.localLines = {"save-unspecified-output=1"};
  auto local = start(settings);
  ASSERT_TRUE(local);
  LauncherRunner& runner = local->runner();
  JobFolder folder;
  const std::string exiting = submit(runner, folder.submission(folder.gated("go", "exit 5")));
  const std::string killed = submit(runner, folder.submission(folder.gated("never", "exit 0")));
  ASSERT_FALSE(exiting.empty());
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(waitForStatus(runner, exiting, "Running"));
  ASSERT_TRUE(waitForStatus(runner, killed, "Running"));

  // vx-bob's job names no output file: its output goes below the scratch folder, until full.
  core::json::Object filling;
  filling["cluster"] = std::string("Local");
  filling["name"] = std::string("filler");
  filling["user"] = std::string("vx-bob");
  filling["command"] = std::string("head -c 64M /dev/zero");
  const std::string filler = submit(runner, filling.write(), "vx-bob");
  ASSERT_FALSE(filler.empty());
  const std::string fillerOutput =
      disk.path() + "/Local/output/vx-bob/" + pluginJobId(filler) + ".stdout";
  ASSERT_TRUE(waitUntil(
      [&] {
        return member(objectOf(send(runner, "GET", "/v1/jobs/" + filler, "", "vx-bob").body),
                      "status") == "Finished";
      },
      60s));

  const LauncherResponse kill =
      send(runner, "POST", "/v1/jobs/" + killed + "/control", R"({"operation":"kill"})");
  const std::string killedFile = jobFile(disk.path(), killed);
  EXPECT_NE(kill.status, 200) << kill.body << local->pluginLog();
  EXPECT_NE(kill.body.find("Could not write job file " + killedFile + ": No space left on device"),
            std::string::npos)
      << kill.body;
  folder.open("go");
  ASSERT_TRUE(waitForStatus(runner, exiting, "Finished"));
  EXPECT_EQ(member(jobOf(runner, killed), "status"), "Killed");
  // Still the old statuses on the full disk.
  EXPECT_EQ(member(objectOf(readFile(jobFile(disk.path(), exiting))), "status"), "Running");

  // The administrator makes room.
  ASSERT_EQ(::truncate(fillerOutput.c_str(), 0), 0) << fillerOutput;
  auto stored = [&](const std::string& id) { return objectOf(readFile(jobFile(disk.path(), id))); };
  EXPECT_TRUE(waitUntil(
      [&] {
        return member(stored(exiting), "status") == "Finished" &&
               member(stored(killed), "status") == "Killed";
      },
      30s))
      << stored(exiting).write() << "\n"
      << stored(killed).write();
  const std::string log = local->pluginLog();
  for (const std::string& id : {exiting, killed}) {
    EXPECT_EQ(testing_support::countOccurrences(
                  log, "Could not write job file " + jobFile(disk.path(), id) + "; "),
              1u)
        << "logged once per job";
  }

  runner.kill(VX_LOCAL_LAUNCHER);
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  core::json::Object exited = jobOf(runner, exiting);
  EXPECT_EQ(member(exited, "status"), "Finished") << exited.write();
  ASSERT_TRUE(exited.hasMember("exitCode"));
  EXPECT_EQ(exited["exitCode"].getInt(), 5);
  EXPECT_EQ(member(jobOf(runner, killed), "status"), "Killed");
}

// A plugin killed with SIGKILL leaves a running job behind; its replacement's start-up kills
// the job ("Killed") and answers so. That status is on disk before the answer: killed again
// right after it, the next plugin still finds the job Killed (not Finished, as a job whose
// process is gone would read). The temporary file of a job file write that a crash cut short
// is gone after a start.
TEST_F(LocalThroughLauncher, AJobKilledByAStartUpStaysKilledAcrossAnotherCrash) {
  auto local = start();
  ASSERT_TRUE(local);
  LauncherRunner& runner = local->runner();
  JobFolder folder;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(submit(runner, folder.submission("sleep 600")));
    ASSERT_FALSE(ids.back().empty());
  }
  for (const std::string& id : ids)
    ASSERT_TRUE(waitForStatus(runner, id, "Running"));
  const std::string& id = ids.front();
  const std::string jobsFolder = fs::path(jobFile(runner.dir() + "/scratch", id)).parent_path();
  const std::string leftover = jobsFolder + "/0a1b-2c3d-4e5f-6789";
  std::ofstream(leftover) << readFile(jobFile(runner.dir() + "/scratch", id));

  auto pluginPid = [&] { return runner.childPid(VX_LOCAL_LAUNCHER); };
  const pid_t first = pluginPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(runner.waitForLog("Successfully restarted plugin Local", 1, 120s))
      << runner.stderrText();
  // At once after the answer that made the replacement the running plugin.
  const pid_t second = pluginPid();
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(runner.waitForLog("Successfully restarted plugin Local", 2, 120s))
      << runner.stderrText();

  for (const std::string& each : ids) {
    core::json::Object job = jobOf(runner, each);
    EXPECT_EQ(member(job, "status"), "Killed") << job.write();
    EXPECT_EQ(member(job, "statusMessage"), "Job killed because the Launcher restarted");
  }
  EXPECT_FALSE(fs::exists(leftover));
  for (const auto& entry : fs::directory_iterator(jobsFolder)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name.ends_with(".job") || name == "lock" || name == "heartbeat" || name == "addrs")
        << name;
  }
}

// Resource profiles that leave out "cpus" or "mem-mb" set no such limit: with the user's
// maximums and defaults in force, a job with such a profile is accepted and gets, for what its
// profile leaves out, its own limit, else the user's default, else the user's maximum.
TEST_F(LocalThroughLauncher, ProfilesWithoutCpusOrMemoryCanBeUsed) {
  LocalLauncherSettings settings;
  settings.userProfiles = "[*]\nmax-cpus=4\nmax-mem-mb=4096\ndefault-mem-mb=512\n";
  settings.resourceProfiles =
      "[memory-only]\nmem-mb=1024\n[cpus-only]\ncpus=2\n[neither]\nname=Neither\n";
  auto local = start(settings);
  ASSERT_TRUE(local);
  const LauncherRunner& runner = local->runner();
  JobFolder folder;
  struct Row {
    const char* profile;
    std::string ownLimits;  // the job's "resourceLimits", as JSON
    std::vector<std::pair<std::string, std::string>> limits;
  };
  const std::vector<Row> rows{
      {"memory-only", "", {{"cpuCount", "4"}, {"memory", "1024"}}},
      {"cpus-only", "", {{"cpuCount", "2"}, {"memory", "512"}}},
      {"neither", "", {{"cpuCount", "4"}, {"memory", "512"}}},
      {"neither", R"([{"type":"cpuCount","value":"3"}])", {{"cpuCount", "3"}, {"memory", "512"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.profile) + " " + row.ownLimits);
    core::json::Object body = objectOf(folder.submission("true"));
    body["resourceProfile"] = std::string(row.profile);
    if (!row.ownLimits.empty()) {
      core::json::Value limits;
      ASSERT_FALSE(limits.parse(row.ownLimits));
      body["resourceLimits"] = limits;
    }
    const LauncherResponse answer = send(runner, "POST", "/v1/jobs", body.write());
    ASSERT_EQ(answer.status, 200) << answer.body << local->pluginLog();
    core::json::Object job = objectOf(answer.body);
    std::vector<std::pair<std::string, std::string>> limits;
    if (job.hasMember("resourceLimits")) {
      for (const core::json::Value& limit : job["resourceLimits"].getArray())
        limits.emplace_back(member(limit.getObject(), "type"), member(limit.getObject(), "value"));
    }
    std::sort(limits.begin(), limits.end());
    EXPECT_EQ(limits, row.limits) << answer.body;
  }
}

// The profiles' folder is root's and the plugin runs as its server user, as in a normal
// install: a reload puts the new profiles in force and says so, with one WARNING naming the
// copies it could not keep.
TEST_F(LocalThroughLauncher, ReloadWhoseCopiesCannotBeKeptSucceedsWithAWarning) {
  LocalLauncherSettings settings;
  settings.serverLines = {std::string("server-user=") + kUser};
  settings.userProfiles = "[*]\nmax-mem-mb=2048\n";
  auto local = start(settings);
  ASSERT_TRUE(local);
  const LauncherRunner& runner = local->runner();
  std::ofstream(local->profilesFile()) << "[*]\nmax-mem-mb=1024\n";
  const std::size_t before = testing_support::countOccurrences(
      local->pluginLog(), "their last known good copy could not be kept");

  const LauncherResponse answer = send(runner, "POST", "/v2/config/reload");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{}");
  const std::string profilesCopy =
      fs::path(local->profilesFile()).parent_path().string() + "/.profiles.conf.active";
  std::string log;
  EXPECT_TRUE(waitUntil(
      [&] {
        log = local->pluginLog();
        return testing_support::countOccurrences(
                   log, "their last known good copy could not be kept") == before + 1;
      },
      30s))
      << log << runner.stderrText();
  EXPECT_NE(log.find(profilesCopy), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(profilesCopy));
  // The new maximum is in force.
  const std::string clusters = send(runner, "GET", "/v1/clusters").body;
  EXPECT_NE(clusters.find("1024"), std::string::npos) << clusters;
}

// The job's shell cannot create its output file (a folder of root's): its output request says
// why, rather than that the output could not be found.
TEST_F(LocalThroughLauncher, OutputRequestForAFileThatCouldNotBeCreatedNamesTheCause) {
  auto local = start();
  ASSERT_TRUE(local);
  const LauncherRunner& runner = local->runner();
  testing_support::TempDir locked;
  ::chmod(locked.str().c_str(), 0755);
  JobFolder folder;
  core::json::Object body = objectOf(folder.submission("echo never"));
  body["stdoutFile"] = locked.file("out");
  const std::string id = submit(runner, body.write());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForStatus(runner, id, "Finished"));

  const LauncherResponse answer = send(runner, "GET", "/v1/jobs/" + id + "/output?type=stdout");
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_NE(answer.body.find("The job output file " + locked.file("out") +
                             " could not be created: Permission denied"),
            std::string::npos)
      << answer.body;
  // Its standard error, which could be created, is served as usual.
  auto stream = openStream(runner, "/v1/jobs/" + id + "/output?type=stderr");
  ASSERT_TRUE(stream->readToEnd());
  EXPECT_TRUE(stream->response().chunksComplete) << stream->response().raw;
}

}  // namespace
}  // namespace job_launcher::impls::local::plugin_run
