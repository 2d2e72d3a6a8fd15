// Jobs run by vexmoor-local-launcher, driven over its pipes as the launcher drives it: the real
// program, the real sandbox helper and the test accounts; submissions with their answers and
// refusals, the statuses a job passes through on the status stream, its exit code, output and
// job file, the helper's own error text, and the job password's way to the helper.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/ProcessInfo.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/system/Crypto.hpp>

#include <local_plugin/Util.hpp>

#include <testing/CryptoTestSupport.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

// The plugin program (VX_LOCAL_LAUNCHER) and the sandbox helper (VX_DRASTEL) are the ones of
// this build tree, which LocalPluginRun.hpp starts.
#include "LocalPluginRun.hpp"

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_run::LocalRun;
using test_support::PluginProcess;
using testing_support::readFile;

using test_support::PluginExchange;

using plugin_run::firstJob;
using plugin_run::sharedDirectory;
using plugin_run::waitingCommand;

using JobSubmissionProgram = plugin_run::ExchangeTest;

TEST_F(JobSubmissionProgram, JobRunsAsItsUserAndEndsWithItsExitCode) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  std::optional<core::json::Object> answer =
      exchange_->submit(10, "vx-alice", R"({"name":"t","command":"echo hi; exit 3"})");
  ASSERT_TRUE(answer) << run_.logText();
  EXPECT_EQ((*answer)["messageType"].getInt(), 2) << answer->write();
  core::json::Object job = firstJob(answer);
  EXPECT_EQ(job["status"].getString(), "Pending");
  EXPECT_EQ(job["user"].getString(), "vx-alice");
  const std::string id = job["id"].getString();

  // Faster than the first watch step, the job still passes through Running.
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();
  EXPECT_EQ(exchange_->statuses(id), (std::vector<std::string>{"Pending", "Running", "Finished"}));
  core::json::Object finished = exchange_->state(11, id)[0].getObject();
  EXPECT_EQ(finished["exitCode"].getInt(), 3);
  EXPECT_EQ(finished["statusMessage"].getString(), "");
  EXPECT_EQ(finished["statusCode"].getString(), "");
  EXPECT_EQ(readFile(outputFile(id, "stdout")), "hi\n");
  EXPECT_EQ(run_.readJob(id)["exitCode"].getInt(), 3);

  // Ids: 16 random bytes in Base64 with no "/", new for each submission.
  std::set<std::string> ids{id};
  for (std::uint64_t request = 12; request < 15; ++request) {
    core::json::Object next =
        firstJob(exchange_->submit(request, "vx-alice", R"({"name":"t","command":"id -un"})"));
    const std::string nextId = next["id"].getString();
    EXPECT_EQ(nextId.size(), 24u) << nextId;
    EXPECT_TRUE(nextId.ends_with("==")) << nextId;
    EXPECT_EQ(nextId.find('/'), std::string::npos) << nextId;
    EXPECT_TRUE(ids.insert(nextId).second) << nextId;
    ASSERT_TRUE(exchange_->waitForStatus(nextId, "Finished"));
    EXPECT_EQ(readFile(outputFile(nextId, "stdout")), "vx-alice\n");
  }
}

TEST_F(JobSubmissionProgram, JobStaysPendingUntilItsCommandHasTakenOver) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  const std::string started = shared + "/started";
  const std::string stop = shared + "/stop";
  const auto handOverDelay = 2000ms;
  const std::string job = R"({"name":"t","command":")" + waitingCommand(started, stop, "exit 1") +
                          R"(","environment":[{"name":"DRASTEL_TEST_HANDOVER_DELAY_MS",)"
                          R"("value":")" +
                          std::to_string(handOverDelay.count()) + R"("}]})";
  const auto sent = std::chrono::steady_clock::now();
  core::json::Object submitted = firstJob(exchange_->submit(20, "vx-alice", job));
  const std::string id = submitted["id"].getString();
  const int pid = submitted["pid"].getInt();
  ASSERT_FALSE(id.empty()) << run_.logText();

  // While the helper still holds the process, the job is Pending; the status is read before
  // the process, so a helper seen afterwards was there when the status was read.
  int helperSightings = 0;
  std::optional<std::chrono::steady_clock::time_point> firstLook;
  std::uint64_t request = 21;
  while (!fs::exists(started)) {
    core::json::Array jobs = exchange_->state(request++, id);
    ASSERT_EQ(jobs.getSize(), 1u);
    const std::string status = jobs[0].getObject()["status"].getString();
    core::json::Object file = run_.readJob(id);
    core::system::ProcessInfo info;
    if (!firstLook)
      firstLook = std::chrono::steady_clock::now();
    if (core::system::processInfo(pid, &info) || info.exe != "drastel")
      continue;
    ++helperSightings;
    EXPECT_EQ(status, "Pending");
    // The job file written at Pending holds the identity of the process that runs.
    EXPECT_EQ(file["status"].getString(), "Pending");
    core::Result<std::string> identity = getProcessIdentity(pid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(file["processIdentity"].getString(), *identity);
  }
  // The helper started after the submission was sent, so a look before the delay had passed
  // since then must find it. The answer waits for the job file to reach the disk, which on a
  // busy machine can outlast the delay; then the helper may be gone before the first look.
  if (firstLook && *firstLook < sent + handOverDelay) {
    EXPECT_GT(helperSightings, 0) << "the hand-over delay did not hold the helper";
  }

  // The watch, not the exit, makes it Running: the command is still waiting.
  ASSERT_TRUE(exchange_->waitForStatus(id, "Running"));
  EXPECT_TRUE(exchange_->statuses(id) == (std::vector<std::string>{"Pending", "Running"}));
  std::ofstream(stop) << "";
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished"));
  EXPECT_EQ(exchange_->statuses(id), (std::vector<std::string>{"Pending", "Running", "Finished"}));
  EXPECT_EQ(exchange_->state(request, id)[0].getObject()["exitCode"].getInt(), 1);
}

TEST_F(JobSubmissionProgram, HelperErrorTextReachesTheErrorFileUnchanged) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  struct Row {
    std::string name;
    std::string text;
    int status;
  };
  const std::vector<Row> rows{
      {"shell-special text", "-n tab\there back\\slash \\c end\n", 4},
      {"one short line", "m\n", 1},
  };
  std::uint64_t request = 30;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string errorFile = shared + "/err-" + std::to_string(request);
    core::json::Object environment;
    core::json::Array variables;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"DRASTEL_TEST_FAIL_TEXT", row.text},
          {"DRASTEL_TEST_FAIL_STATUS", std::to_string(row.status)}}) {
      core::json::Object variable;
      variable["name"] = name;
      variable["value"] = value;
      variables.push_back(variable);
    }
    core::json::Object job;
    job["name"] = "t";
    job["command"] = "echo never";
    job["stderrFile"] = errorFile;
    job["environment"] = variables;
    const std::string id =
        firstJob(exchange_->submit(request++, "vx-alice", job.write()))["id"].getString();
    ASSERT_FALSE(id.empty()) << run_.logText();
    ASSERT_TRUE(exchange_->waitForStatus(id, "Finished"));
    EXPECT_EQ(exchange_->state(request++, id)[0].getObject()["exitCode"].getInt(), row.status);
    // The two writes arrive as they were written, the second appended to the first.
    EXPECT_TRUE(testing_support::waitUntil([&] { return readFile(errorFile) == row.text; },
                                           plugin_run::kWait))
        << readFile(errorFile);
  }
}

TEST_F(JobSubmissionProgram, RefusalsLeaveNothingBehind) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  run_.writeProfiles("[*]\nmax-cpus=4\nmax-mem-mb=8192\n[vx-bob]\nallow-custom-resources=0\n",
                     "[small]\ncpus=1\nmem-mb=100\n");
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string nfs =
      R"({"mountPath":"/data","readOnly":false,"mountSource":{"type":"nfs","source":{"host":"h","path":"/x"}}})";
  const std::string host = R"({"mountPath":"/data","readOnly":false,"mountSource":{"type":"host",)"
                           R"("source":{"path":"/tmp"}}})";
  const std::string colon =
      R"({"mountPath":"/data:x","readOnly":false,"mountSource":{"type":"host",)"
      R"("source":{"path":"/tmp"}}})";
  const std::string relative =
      R"({"mountPath":"/data","readOnly":false,"mountSource":{"type":"host",)"
      R"("source":{"path":"tmp"}}})";
  const std::string pathRule = " - mount paths must be absolute and must not contain ':'";
  const std::string password = R"("config":[{"name":"encryptedPassword","value":"c2VjcmV0")";
  struct Row {
    std::string name;
    std::string user;
    std::string extra;  // members added to the job
    int code;
    std::string message;
  };
  const std::vector<Row> rows{
      {"unknown user", "vx-no-such-user", "", 0,
       "Could not get user information for vx-no-such-user"},
      {"foreign group", "vx-alice", R"("group":"vx-other")", 0,
       "User does not belong to requested group"},
      {"nfs mount", "vx-alice", R"("mounts":[)" + host + "," + nfs + "]", 2,
       "Invalid mount: " + nfs + " - only host mounts are supported"},
      {"colon in a mount path", "vx-alice", R"("mounts":[)" + colon + "]", 2,
       "Invalid mount: " + colon + pathRule},
      {"relative host path", "vx-alice", R"("mounts":[)" + relative + "]", 2,
       "Invalid mount: " + relative + pathRule},
      {"password without iv", "vx-alice", password + "}]", 2, "initializationVector required"},
      {"iv of 7 characters", "vx-alice",
       password + R"(},{"name":"initializationVector","value":"1234567"}])", 2,
       "initializationVector too small - must be at least 8 bytes"},
      {"undecryptable", "vx-alice",
       password + R"(},{"name":"initializationVector","value":"12345678"}])", 2,
       "Password or initializationVector format is invalid"},
      {"unknown profile", "vx-alice", R"("resourceProfile":"huge")", 2, "Unknown resource profile"},
      {"custom not allowed", "vx-bob", "", 2, "Invalid resource profile for user"},
      {"cpus above the maximum", "vx-alice",
       R"("resourceLimits":[{"type":"cpuCount","value":"6"}])", 2,
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal to 4.000000"},
      {"max-cpus above cpuCount", "vx-alice",
       R"("resourceLimits":[{"type":"cpuCount","value":"2"},{"type":"max-cpus","value":"4"}])", 2,
       "Specified max-cpus resource limit must be smaller than or equal to specified cpuCount"},
      {"a type twice", "vx-alice",
       R"("resourceLimits":[{"type":"cpuCount","value":"1"},{"type":"cpuCount","value":"2"}])", 2,
       "Resource limit cpuCount given more than once"},
  };
  std::uint64_t request = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string job = R"({"name":"t","command":"touch /tmp/never")";
    if (!row.extra.empty())
      job += "," + row.extra;
    job += "}";
    std::optional<core::json::Object> answer = exchange_->submit(request++, row.user, job);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["messageType"].getInt(), -1) << answer->write();
    EXPECT_EQ((*answer)["errorCode"].getInt(), row.code);
    EXPECT_EQ((*answer)["errorMessage"].getString(), row.message);
  }
  // No job, no job file, no process.
  EXPECT_EQ(exchange_->state(request++, "*").getSize(), 0u);
  std::size_t jobFiles = 0;
  for (const auto& entry : fs::directory_iterator(run_.nodeDir()))
    jobFiles += entry.path().extension() == ".job" ? 1 : 0;
  EXPECT_EQ(jobFiles, 0u);
  std::vector<core::system::ProcessInfo> children;
  ASSERT_FALSE(core::system::getChildProcesses(plugin_->pid(), &children));
  EXPECT_TRUE(children.empty());

  // A good submission runs, and so does a system job whose profile is unknown.
  const std::string good = firstJob(exchange_->submit(
      request++, "vx-alice", R"({"name":"t","command":"true","resourceProfile":"small"})"))["id"]
                               .getString();
  ASSERT_FALSE(good.empty());
  EXPECT_TRUE(exchange_->waitForStatus(good, "Finished"));
  const std::string system =
      firstJob(exchange_->submit(request++, "*",
                                 R"({"name":"t","user":"vx-alice","command":"true",)"
                                 R"("systemJob":true,"resourceProfile":"huge"})"))["id"]
          .getString();
  ASSERT_FALSE(system.empty());
  EXPECT_TRUE(exchange_->waitForStatus(system, "Finished"));
}

// What a restart relies on is on the disk before it is reported, and nothing else holds a job
// up: traced with strace, a new job's file is synced and renamed and its directory synced
// before the submission is answered, and so is the file with the final status before
// "Finished" is sent. A job seen running (past the first watch step) gets a synced file with
// "Running" whose directory is not waited for; a job whose process had already ended when it
// was first seen is reported "Running" with no write at all, its final file following (which
// of the two a `true` meets depends on the machine's load).
TEST_F(JobSubmissionProgram, OnlyANewJobsFileAndItsFinalStatusWaitForTheDisk) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/strace";
  const std::string trace = files_.file("trace");
  startPlugin({}, nullptr, trace, "fsync,fdatasync,rename,renameat,renameat2,write,writev");
  // One after the other, so that the syncs of the directory belong to one job at a time.
  std::vector<std::string> ids;
  std::uint64_t request = 10;
  // "sleep 2" outlasts the first watch steps even under sanitizers and strace.
  for (const char* command : {"true", "sleep 2"}) {
    std::optional<core::json::Object> answer = exchange_->submit(
        request++, "vx-alice", std::string(R"({"name":"t","command":")") + command + "\"}");
    ids.push_back(firstJob(answer)["id"].getString());
    ASSERT_FALSE(ids.back().empty()) << run_.logText();
    ASSERT_TRUE(exchange_->waitForStatus(ids.back(), "Finished")) << run_.logText();
  }
  plugin_->closeStdin();
  EXPECT_EQ(plugin_->waitForExit(plugin_run::kWait), 0) << plugin_->stderrText();
  plugin_.reset();

  // The calls in the order they began: F a job file synced, D its directory synced, R a rename
  // to the job's file, and the messages about the job on the launcher's pipe: A the
  // submission's answer, then the statuses P, U (Running) and E (Finished).
  const std::string directory = run_.nodeDir().string();
  const std::string text = readFile(trace);
  // From line `from` on; `finishedLine` gets the line of the job's Finished.
  auto eventsOf = [&](const std::string& id, std::size_t from, std::size_t& finishedLine) {
    const std::string jobFile = directory + "/" + id + ".job";
    std::string events;
    std::istringstream lines(text);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
      if (number < from || line.find("resumed>") != std::string::npos)
        continue;
      if (line.find("fsync(") != std::string::npos ||
          line.find("fdatasync(") != std::string::npos) {
        if (line.find("<" + directory + ">") != std::string::npos)
          events += 'D';
        else if (line.find("<" + directory + "/") != std::string::npos)
          events += 'F';
      } else if (line.find("rename") != std::string::npos) {
        if (line.find("\"" + jobFile + "\"") != std::string::npos)
          events += 'R';
      } else if (line.find("writev(") != std::string::npos &&
                 line.find("<pipe:") != std::string::npos &&
                 line.find("\\\"id\\\":\\\"" + id + "\\\"") != std::string::npos) {
        if (line.find("\\\"messageType\\\":2") != std::string::npos)
          events += 'A';
        else if (line.find("\\\"status\\\":\\\"Pending") != std::string::npos)
          events += 'P';
        else if (line.find("\\\"status\\\":\\\"Running") != std::string::npos)
          events += 'U';
        else if (line.find("\\\"status\\\":\\\"Finished") != std::string::npos) {
          events += 'E';
          finishedLine = number;
        }
      }
    }
    return events;
  };
  // What lies between the job's answer and its Running, and between its Running and Finished;
  // each job's events begin after the previous job's Finished.
  std::size_t from = 0;
  for (std::size_t job = 0; job < ids.size(); ++job) {
    SCOPED_TRACE(ids[job]);
    std::size_t finishedLine = 0;
    const std::string events = eventsOf(ids[job], from, finishedLine);
    from = finishedLine + 1;
    const std::size_t answered = events.find('A');
    const std::size_t running = events.find('U');
    const std::size_t finished = events.find('E');
    ASSERT_TRUE(answered != std::string::npos && running != std::string::npos &&
                finished != std::string::npos && running < finished)
        << events;
    EXPECT_NE(events.substr(0, answered).find("FRD"), std::string::npos) << events;
    // The job is watched from before its answer is written, so on a busy machine its Running,
    // and even its final file, may go out before the answer; what lies between the two is then
    // nothing. Otherwise no directory sync holds the Running up.
    if (answered < running) {
      const std::string toRunning = events.substr(answered, running - answered);
      EXPECT_EQ(toRunning.find('D'), std::string::npos) << events;
      // `true` has mostly ended by the first watch step, and then nothing is written before
      // its Running; on a loaded machine it can still be seen running, and then its Running
      // file is synced as any other.
      if (job == 0)
        EXPECT_TRUE(toRunning.find_first_of("FR") == std::string::npos ||
                    toRunning.find("FR") != std::string::npos)
            << events;
      else
        EXPECT_NE(toRunning.find("FR"), std::string::npos) << events;
    }
    // The final file is synced, renamed and its directory synced before Finished is sent (the
    // answer's write may fall among them).
    std::string toFinished = events.substr(running, finished - running);
    std::erase(toFinished, 'A');
    EXPECT_NE(toFinished.find("FRD"), std::string::npos) << events;
  }
}

// A job whose file cannot be written would be lost at the next start while its process ran on
// untracked: with the scratch directory full, the submission is refused with the file and the
// cause, and its process tree is stopped. Once there is room again, jobs run as before.
TEST_F(JobSubmissionProgram, JobWhoseFileCannotBeWrittenIsRefusedAndStopped) {
  fs::create_directories(run_.scratch());
  ASSERT_EQ(::mount("tmpfs", run_.scratch().c_str(), "tmpfs", 0, "size=256k,mode=755"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{run_.scratch()};
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string fill = run_.scratch() + "/fill";
  {
    std::ofstream out(fill, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

  std::optional<core::json::Object> answer =
      exchange_->submit(10, "vx-alice", R"({"name":"t","command":"echo hi; sleep 120"})");
  ASSERT_TRUE(answer) << run_.logText();
  EXPECT_EQ((*answer)["messageType"].getInt(), -1) << answer->write();
  EXPECT_EQ((*answer)["errorCode"].getInt(), 0);
  const std::string message = (*answer)["errorMessage"].getString();
  const std::string prefix = "Could not write job file " + run_.nodeDir().string() + "/";
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_TRUE(message.ends_with(".job: No space left on device")) << message;

  EXPECT_EQ(exchange_->state(11, "*").getSize(), 0u);
  std::vector<core::system::ProcessInfo> children;
  EXPECT_TRUE(plugin_run::waitFor([&] {
    children.clear();
    return !core::system::getChildProcesses(plugin_->pid(), &children) && children.empty();
  })) << children.size()
      << " processes left";
  std::size_t jobFiles = 0;
  for (const auto& entry : fs::directory_iterator(run_.nodeDir()))
    jobFiles += entry.path().extension() == ".job" ? 1 : 0;
  EXPECT_EQ(jobFiles, 0u);
  // Nor its default output files, which its shell may have made.
  const fs::path output = fs::path(run_.scratch()) / "output" / "vx-alice";
  EXPECT_TRUE(plugin_run::waitFor([&] { return !fs::exists(output) || fs::is_empty(output); }));

  fs::remove(fill);
  const std::string id =
      firstJob(exchange_->submit(12, "vx-alice", R"({"name":"t","command":"echo hi"})"))["id"]
          .getString();
  ASSERT_FALSE(id.empty()) << run_.logText();
  EXPECT_TRUE(exchange_->waitForStatus(id, "Finished"));
  EXPECT_EQ(run_.readJob(id)["status"].getString(), "Finished");
}

TEST_F(JobSubmissionProgram, UnprivilegedPluginRunsItsOwnUsersJobs) {
  fs::create_directories(run_.scratch());
  for (const fs::path path : {run_.scratch(), run_.logDir(), run_.keyFile()})
    plugin_run::chownTo(path, "vx-alice");
  ASSERT_NO_FATAL_FAILURE(startPlugin({{"--unprivileged", "1"}}, "vx-alice"));
  core::json::Object job =
      firstJob(exchange_->submit(50, "vx-alice", R"({"name":"t","command":"id -un; exit 3"})"));
  const std::string id = job["id"].getString();
  ASSERT_FALSE(id.empty()) << run_.logText();
  EXPECT_EQ(job["status"].getString(), "Pending");
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();
  EXPECT_EQ(exchange_->statuses(id), (std::vector<std::string>{"Pending", "Running", "Finished"}));
  EXPECT_EQ(exchange_->state(51, id)[0].getObject()["exitCode"].getInt(), 3);
  EXPECT_EQ(readFile(outputFile(id, "stdout")), "vx-alice\n");
}

// The helper replaced by a script of the same name that keeps what it was given and then
// becomes the real helper.
// Another user's job, started while a first job keeps its pipes open in the plugin, holds
// nothing of the plugin's: its program sees its input, its two output files and the listing's
// own directory, no pipe, socket, event or job file of the plugin or the other job.
TEST_F(JobSubmissionProgram, JobHoldsNoneOfThePluginsDescriptors) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  const std::string started = shared + "/started";
  const std::string stop = shared + "/stop";
  const std::string first = firstJob(exchange_->submit(
      70, "vx-alice",
      R"({"name":"w","command":")" + waitingCommand(started, stop, "true") + R"("})"))["id"]
                                .getString();
  ASSERT_FALSE(first.empty()) << run_.logText();
  ASSERT_TRUE(testing_support::waitUntil([&]() { return fs::exists(started); }, 30s));

  const std::string id = firstJob(exchange_->submit(
      71, "vx-bob", R"({"name":"t","command":"exec ls -l /proc/self/fd/"})"))["id"]
                             .getString();
  ASSERT_FALSE(id.empty()) << run_.logText();
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();
  std::ofstream(stop).close();
  ASSERT_TRUE(exchange_->waitForStatus(first, "Finished")) << run_.logText();

  const std::string output = run_.scratch() + "/output/vx-bob/" + id;
  const std::string listing = readFile(output + ".stdout");
  std::map<int, std::string> targets;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos)
      continue;
    const std::size_t number = line.rfind(' ', arrow - 1) + 1;
    targets[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
  }
  ASSERT_EQ(targets.size(), 4u) << listing;
  EXPECT_EQ(targets[0].rfind("/memfd:", 0), 0u) << listing;
  EXPECT_EQ(targets[1], output + ".stdout") << listing;
  EXPECT_EQ(targets[2], output + ".stderr") << listing;
  EXPECT_EQ(targets[3].rfind("/proc/", 0), 0u) << listing;
}

TEST_F(JobSubmissionProgram, PasswordReachesTheHelperOnlyInItsLaunchProfile) {
  const std::string shared = sharedDirectory(files_);
  const std::string helper = files_.file("bin/drastel");
  fs::create_directories(files_.file("bin"));
  ::chmod(files_.file("bin").c_str(), 0755);
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "cat > " << shared << "/stdin.txt\n"
                        << "printf '%s\\n' \"$@\" > " << shared << "/args.txt\n"
                        << "exec " << VX_DRASTEL << " \"$@\" < " << shared << "/stdin.txt\n";
  ::chmod(helper.c_str(), 0755);

  // Encrypted with the plugin's key as a client would, and checked against the openssl tool.
  const std::string clear = "clear-Pw-7f3k9q";
  const std::string key = readFile(run_.keyFile());
  std::string ivText;
  std::string cipherText;
  ASSERT_FALSE(core::system::crypto::encryptToBase64(clear, key, ivText, cipherText));
  std::vector<unsigned char> iv;
  ASSERT_FALSE(core::system::crypto::base64Decode(ivText, iv));
  auto hex = [](const std::string& bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
      static const char digits[] = "0123456789abcdef";
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
    return text;
  };
  std::ofstream(files_.file("cipher.b64")) << cipherText << "\n";
  EXPECT_EQ(crypto_test::shell("openssl enc -d -aes-128-cbc -a -A -K " + hex(key.substr(0, 16)) +
                               " -iv " + hex(std::string(iv.begin(), iv.begin() + 16)) + " -in " +
                               files_.file("cipher.b64")),
            clear);

  ASSERT_NO_FATAL_FAILURE(
      startPlugin({{"--drastel-path", helper}, {"--enable-debug-logging", "1"}}));
  std::optional<core::json::Object> answer = exchange_->submit(
      60, "vx-alice",
      R"({"name":"t","command":"true","config":[{"name":"encryptedPassword","value":")" +
          cipherText + R"("},{"name":"initializationVector","value":")" + ivText + R"("}]})");
  const std::string id = firstJob(answer)["id"].getString();
  ASSERT_FALSE(id.empty()) << run_.logText();
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();

  core::json::Object profile = testing_support::parseObject(readFile(shared + "/stdin.txt"));
  EXPECT_EQ(profile["password"].getString(), clear);
  EXPECT_EQ(readFile(shared + "/args.txt").find(clear), std::string::npos);
  EXPECT_EQ(answer->write().find(clear), std::string::npos);
  EXPECT_EQ(readFile(run_.nodeDir() / (id + ".job")).find(clear), std::string::npos);
  EXPECT_EQ(exchange_->state(61, id).write().find(clear), std::string::npos);
  const std::string debugLog = run_.debugLogText();
  EXPECT_NE(debugLog.find("Launching drastel"), std::string::npos);
  EXPECT_EQ(debugLog.find(clear), std::string::npos);
  EXPECT_EQ(run_.logText().find(clear), std::string::npos);
}

}  // namespace
}  // namespace job_launcher::impls::local
