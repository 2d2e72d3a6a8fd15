// Controlling jobs of vexmoor-local-launcher and reading their output, CPU and memory use and
// network, driven over its pipes as the launcher drives it: the real program, the real sandbox
// helper, real process trees, signals and /proc, and the test accounts.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/ProcessInfo.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <plugin_sdk/Job.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/PluginExchange.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

// The plugin program (VX_LOCAL_LAUNCHER) and the sandbox helper (VX_DRASTEL) are the ones of
// this build tree, which LocalPluginRun.hpp starts.
#include "LocalPluginRun.hpp"

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
namespace plugins = job_launcher::plugins;
using namespace std::chrono_literals;
using plugin_run::firstJob;
using plugin_run::sharedDirectory;
using plugin_run::waitingCommand;
using testing_support::readFile;

constexpr char kUser[] = "vx-alice";

// The job's process and every descendant.
std::vector<core::system::ProcessInfo> processTree(int pid) {
  std::vector<core::system::ProcessInfo> tree;
  core::system::ProcessInfo main;
  if (!core::system::processInfo(pid, &main))
    tree.push_back(main);
  // A listing that failed would pass for "no children left".
  EXPECT_FALSE(core::system::getChildProcesses(pid, &tree)) << pid;
  return tree;
}

// How many processes of the tree are (or are not) stopped.
int countStopped(int pid, bool stopped) {
  int count = 0;
  for (const core::system::ProcessInfo& process : processTree(pid))
    count += (process.state == "T") == stopped ? 1 : 0;
  return count;
}

// A job record as a job file of an earlier run holds it, for states no submission reaches.
JobPtr jobRecord(const std::string& id, const std::string& status) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->name = "job " + id;
  job->user = kUser;
  job->command = "true";
  job->host = plugin_run::systemHostname();
  job->status = status;
  job->submissionTime = boost::posix_time::microsec_clock::universal_time();
  job->lastUpdateTime = job->submissionTime;
  return job;
}

class JobControlProgram : public plugin_run::ExchangeTest {
 protected:
  // Submits the command and waits until it runs; the job's id and pid.
  std::pair<std::string, int> startJob(const std::string& command) {
    core::json::Object job;
    job.insert("name", "t");
    job.insert("command", command);
    core::json::Object submitted = firstJob(exchange_->submit(nextRequest_++, kUser, job.write()));
    const std::string id = submitted["id"].getString();
    EXPECT_FALSE(id.empty()) << run_.logText();
    EXPECT_TRUE(exchange_->waitForStatus(id, "Running")) << run_.logText();
    return {id, submitted["pid"].getInt()};
  }

  std::optional<core::json::Object> send(const plugins::PluginRequest& request) {
    if (!exchange_->sendFrame(request.toJson().write()))
      return std::nullopt;
    return exchange_->answerTo(request.getRequestId());
  }

  core::json::Object control(const std::string& id, int operation) {
    std::optional<core::json::Object> answer =
        send(plugins::JobControlRequest(nextRequest_++, kUser, kUser, id, id, operation));
    return answer ? *answer : core::json::Object();
  }

  std::string statusOf(const std::string& id) {
    core::json::Array jobs = exchange_->state(nextRequest_++, id);
    return jobs.isEmpty() ? std::string() : jobs[0].getObject()["status"].getString();
  }

  // Opens an output stream; its request id.
  std::uint64_t openOutput(const std::string& id, int type) {
    const std::uint64_t request = nextRequest_++;
    EXPECT_TRUE(exchange_->sendFrame(
        plugins::JobOutputRequest(request, kUser, kUser, id, id, type).toJson().write()));
    return request;
  }

  // The text of the stream once it has completed; nullopt when it did not.
  std::optional<std::string> outputUntilComplete(std::uint64_t request) {
    const bool complete = exchange_->readUntil(
        [&] {
          std::vector<core::json::Object> chunks = exchange_->outputs(request);
          return !chunks.empty() && chunks.back()["complete"].getBool();
        },
        plugin_run::kWait);
    if (!complete)
      return std::nullopt;
    std::string text;
    for (core::json::Object chunk : exchange_->outputs(request))
      text += chunk["output"].getString();
    return text;
  }

  std::uint64_t openResourceStream(const std::string& id) {
    const std::uint64_t request = nextRequest_++;
    EXPECT_TRUE(exchange_->sendFrame(
        plugins::JobResourceUtilizationRequest(request, kUser, kUser, id, id, false)
            .toJson()
            .write()));
    return request;
  }

  bool waitForSamples(std::uint64_t request, std::size_t count,
                      std::chrono::milliseconds wait = plugin_run::kWait) {
    return exchange_->readUntil([&] { return exchange_->samples(request).size() >= count; }, wait);
  }

  std::uint64_t nextRequest_ = 100;
};

// ---- Control ---------------------------------------------------------------------------------

void expectSuccess(core::json::Object answer, const char* what) {
  EXPECT_EQ(answer["messageType"].getInt(), 4) << what << ": " << answer.write();
  EXPECT_EQ(answer["statusMessage"].getString(), "Job command completed successfully") << what;
  EXPECT_TRUE(answer["operationComplete"].getBool()) << what;
}

void expectError(core::json::Object answer, int code, const std::string& message,
                 const std::string& what) {
  EXPECT_EQ(answer["messageType"].getInt(), -1) << what << ": " << answer.write();
  EXPECT_EQ(answer["errorCode"].getInt(), code) << what;
  EXPECT_EQ(answer["errorMessage"].getString(), message) << what;
}

TEST_F(JobControlProgram, SuspendResumeAndStopReachTheWholeTree) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const auto [id, pid] = startJob("sleep 1000 & sleep 1000; wait");
  // The shell and both sleeps (and any subshell between them).
  ASSERT_TRUE(plugin_run::waitFor([&, pid = pid] {
    int sleeps = 0;
    for (const core::system::ProcessInfo& process : processTree(pid))
      sleeps += process.exe == "sleep" ? 1 : 0;
    return sleeps == 2;
  }));
  const std::size_t treeSize = processTree(pid).size();

  expectSuccess(control(id, plugins::JobControlSuspend), "suspend");
  EXPECT_EQ(statusOf(id), "Suspended");
  EXPECT_TRUE(plugin_run::waitFor([&, pid = pid] {
    return countStopped(pid, true) == static_cast<int>(treeSize);
  })) << "stopped "
      << countStopped(pid, true) << " of " << treeSize;
  // Once Suspended, the plugin refuses what needs a running job.
  expectError(control(id, plugins::JobControlSuspend), 8, "Job must be running to suspend it",
              "second suspend");
  expectError(control(id, plugins::JobControlStop), 8, "Job must be running to stop it",
              "stop while suspended");

  expectSuccess(control(id, plugins::JobControlResume), "resume");
  EXPECT_EQ(statusOf(id), "Running");
  EXPECT_TRUE(plugin_run::waitFor([&, pid = pid] { return countStopped(pid, true) == 0; }));

  expectSuccess(control(id, plugins::JobControlStop), "stop");
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();
  // Stop leaves the status to the exit.
  EXPECT_EQ(exchange_->statuses(id),
            (std::vector<std::string>{"Pending", "Running", "Suspended", "Running", "Finished"}));
  EXPECT_EQ(run_.readJob(id)["exitCode"].getInt(), 128 + SIGTERM);
  EXPECT_TRUE(plugin_run::waitFor([&, pid = pid] { return processTree(pid).empty(); }));
}

TEST_F(JobControlProgram, KillMarksTheJobKilledBeforeAndAfterItsExit) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  // Killing a Suspended job needs no resume first.
  const auto [id, pid] = startJob("sleep 1000 & sleep 1000; wait");
  expectSuccess(control(id, plugins::JobControlSuspend), "suspend");

  expectSuccess(control(id, plugins::JobControlKill), "kill");
  EXPECT_EQ(statusOf(id), "Killed");
  ASSERT_TRUE(plugin_run::waitFor([&, &id = id] { return run_.readJob(id).hasMember("exitCode"); }))
      << run_.logText();
  core::json::Object file = run_.readJob(id);
  EXPECT_EQ(file["status"].getString(), "Killed");
  EXPECT_EQ(file["exitCode"].getInt(), 128 + SIGKILL);
  EXPECT_EQ(statusOf(id), "Killed");
  EXPECT_EQ(exchange_->statuses(id),
            (std::vector<std::string>{"Pending", "Running", "Suspended", "Killed"}));
  EXPECT_TRUE(plugin_run::waitFor([&, pid = pid] { return processTree(pid).empty(); }));
  // A job that has ended can no longer be controlled.
  expectError(control(id, plugins::JobControlKill), 8, "Job must be running to kill it",
              "kill after the exit");
}

TEST_F(JobControlProgram, LocalRefusals) {
  // Jobs of an earlier run that have no pid: recovery leaves them as they are.
  for (const char* status : {"Pending", "Running", "Suspended"})
    run_.writeJob(jobRecord(std::string("nopid-") + status, status));
  ASSERT_NO_FATAL_FAILURE(startPlugin());

  struct Row {
    std::string id;
    int operation;
  };
  const std::vector<Row> noPid{
      {"nopid-Pending", plugins::JobControlCancel},   {"nopid-Running", plugins::JobControlSuspend},
      {"nopid-Running", plugins::JobControlStop},     {"nopid-Running", plugins::JobControlKill},
      {"nopid-Suspended", plugins::JobControlResume}, {"nopid-Suspended", plugins::JobControlKill},
  };
  for (const Row& row : noPid) {
    expectError(control(row.id, row.operation), 9, "Job pid unknown",
                row.id + " operation " + std::to_string(row.operation));
  }

  // A Pending job with a pid (the helper holds it for a while) cannot be cancelled here.
  const std::string shared = sharedDirectory(files_);
  core::json::Object job;
  job.insert("name", "t");
  job.insert("command", waitingCommand(shared + "/started", shared + "/stop", "exit 0"));
  core::json::Object delay;
  delay.insert("name", "DRASTEL_TEST_HANDOVER_DELAY_MS");
  delay.insert("value", "3000");
  core::json::Array environment;
  environment.push_back(delay);
  job.insert("environment", environment);
  core::json::Object submitted = firstJob(exchange_->submit(10, kUser, job.write()));
  const std::string id = submitted["id"].getString();
  ASSERT_TRUE(submitted.hasMember("pid")) << submitted.write();
  // Whatever the status when the request arrives, cancel never succeeds for a local job: the
  // SDK refuses it unless Pending, and the plugin while Pending.
  core::json::Object answer = control(id, plugins::JobControlCancel);
  if (statusOf(id) == "Pending")
    expectError(answer, 2, "Operation not supported", "cancel while Pending");
  else
    EXPECT_EQ(answer["messageType"].getInt(), -1) << answer.write();
  std::ofstream(shared + "/stop") << "";
  EXPECT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();
}

// ---- Output ----------------------------------------------------------------------------------

TEST_F(JobControlProgram, OutputOfEndedJobsIsReadOnceToItsEnd) {
  const std::string shared = sharedDirectory(files_);
  // Jobs of an earlier run that ended, their files in place.
  std::map<std::string, std::string> files;
  for (const char* status : {"Finished", "Killed", "Failed", "Canceled"}) {
    JobPtr job = jobRecord(std::string("ended-") + status, status);
    job->stdoutFile = shared + "/" + status + ".out";
    job->stderrFile = shared + "/" + status + ".err";
    std::ofstream(job->stdoutFile) << "out of " << status << "\n";
    std::ofstream(job->stderrFile) << "err of " << status << "\n";
    run_.writeJob(job);
  }
  ASSERT_NO_FATAL_FAILURE(startPlugin());

  for (const char* status : {"Finished", "Killed", "Failed", "Canceled"}) {
    const std::string id = std::string("ended-") + status;
    struct Row {
      int type;
      std::vector<std::string> expected;  // in some order: both files interleave freely
    };
    const std::vector<Row> rows{
        {plugins::JobOutputStdout, {std::string("out of ") + status + "\n"}},
        {plugins::JobOutputStderr, {std::string("err of ") + status + "\n"}},
        {plugins::JobOutputBoth,
         {std::string("out of ") + status + "\n", std::string("err of ") + status + "\n"}},
    };
    for (const Row& row : rows) {
      std::optional<std::string> text = outputUntilComplete(openOutput(id, row.type));
      ASSERT_TRUE(text) << id << " type " << row.type << "\n" << run_.logText();
      std::string rest = *text;
      for (const std::string& part : row.expected) {
        const std::size_t at = rest.find(part);
        ASSERT_NE(at, std::string::npos) << id << " type " << row.type << ": " << *text;
        rest.erase(at, part.size());
      }
      EXPECT_EQ(rest, "") << id << " type " << row.type;
    }
  }
}

TEST_F(JobControlProgram, OutputOfARunningJobArrivesAsWritten) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  const std::string second = shared + "/second";
  const std::string third = shared + "/third";
  const auto [id, pid] =
      startJob("echo first; while [ ! -e " + second + " ]; do sleep 0.05; done; echo second >&2; " +
               waitingCommand(shared + "/unused", third, "echo third"));
  const std::uint64_t both = openOutput(id, plugins::JobOutputBoth);
  auto textSoFar = [&](std::uint64_t request) {
    std::string text;
    for (core::json::Object chunk : exchange_->outputs(request))
      text += chunk["output"].getString();
    return text;
  };
  ASSERT_TRUE(exchange_->readUntil([&] { return textSoFar(both) == "first\n"; }, plugin_run::kWait))
      << textSoFar(both);
  std::ofstream(second) << "";
  ASSERT_TRUE(
      exchange_->readUntil([&] { return textSoFar(both) == "first\nsecond\n"; }, plugin_run::kWait))
      << textSoFar(both);
  std::ofstream(third) << "";
  std::optional<std::string> all = outputUntilComplete(both);
  ASSERT_TRUE(all) << run_.logText();
  EXPECT_EQ(*all, "first\nsecond\nthird\n");
  std::vector<core::json::Object> chunks = exchange_->outputs(both);
  EXPECT_EQ(chunks.front()["outputType"].getString(), "stdout");
  EXPECT_TRUE(exchange_->accepted(both));
  EXPECT_EQ(statusOf(id), "Finished");
}

// Output that is not UTF-8 used to make a message the launcher refuses, and the plugin was
// restarted for it; now it arrives with U+FFFD in place, and a character the tail reads in two
// pieces arrives whole.
TEST_F(JobControlProgram, OutputThatIsNotUtf8ArrivesReplaced) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  const std::string rest = shared + "/rest";
  const auto [id, pid] = startJob("printf 'caf\\351\\n\\342\\202'; " +
                                  waitingCommand(shared + "/unused", rest, "printf '\\254\\n'"));
  const std::uint64_t request = openOutput(id, plugins::JobOutputStdout);
  auto textSoFar = [&] {
    std::string text;
    for (core::json::Object chunk : exchange_->outputs(request))
      text += chunk["output"].getString();
    return text;
  };
  const std::string replaced = "caf\xEF\xBF\xBD\n";
  ASSERT_TRUE(
      exchange_->readUntil([&] { return textSoFar().starts_with(replaced); }, plugin_run::kWait))
      << textSoFar() << "\n"
      << run_.logText();
  EXPECT_EQ(textSoFar(), replaced);  // the first two bytes of the euro sign wait for the third
  std::ofstream(rest) << "";
  std::optional<std::string> all = outputUntilComplete(request);
  ASSERT_TRUE(all) << run_.logText();
  EXPECT_EQ(*all, replaced + "\xE2\x82\xAC\n");
  EXPECT_EQ(statusOf(id), "Finished");
}

TEST_F(JobControlProgram, OutputInsideAHostMountIsReadAtTheHostPath) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  // The job sees `shared` at `view`, in its own mount namespace; on the host `view` stays
  // empty.
  const std::string view = files_.file("view");
  fs::create_directories(view);
  fs::create_directories(shared + "/sub");
  ::chmod((shared + "/sub").c_str(), 0777);
  core::json::Object job = testing_support::parseObject(
      R"({"name":"t","command":"echo mounted","stdoutFile":")" + view +
      R"(/sub/o.txt","mounts":[{"mountPath":")" + view +
      R"(/","readOnly":false,"mountSource":{"type":"host","source":{"path":")" + shared +
      R"("}}}]})");
  const std::string id = firstJob(exchange_->submit(10, kUser, job.write()))["id"].getString();
  ASSERT_FALSE(id.empty()) << run_.logText();
  ASSERT_TRUE(exchange_->waitForStatus(id, "Finished")) << run_.logText();
  ASSERT_EQ(readFile(shared + "/sub/o.txt"), "mounted\n");
  ASSERT_FALSE(fs::exists(view + "/sub/o.txt"));
  std::optional<std::string> text = outputUntilComplete(openOutput(id, plugins::JobOutputStdout));
  ASSERT_TRUE(text) << run_.logText();
  EXPECT_EQ(*text, "mounted\n");
}

TEST_F(JobControlProgram, OutputFileThatNeverAppears) {
  JobPtr job = jobRecord("missing-output", "Finished");
  job->stdoutFile = files_.file("never-written.out");
  run_.writeJob(job);
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  // The plugin waits 10 s for the file before it gives up.
  std::optional<core::json::Object> answer =
      send(plugins::JobOutputRequest(10, kUser, kUser, job->id, job->id, plugins::JobOutputStdout));
  ASSERT_TRUE(answer) << run_.logText();
  expectError(*answer, 7, "The job output could not be found", "missing file");
  EXPECT_TRUE(run_.logHas("Could not find " + job->stdoutFile + " within timeout."))
      << run_.logText();
}

// ---- CPU and memory use ----------------------------------------------------------------------

TEST_F(JobControlProgram, ResourceUseOfABusyTreeUntilTheJobIsKilled) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const auto [id, pid] = startJob("yes >/dev/null & yes >/dev/null & wait");
  const std::uint64_t first = openResourceStream(id);
  ASSERT_TRUE(waitForSamples(first, 1)) << run_.logText();
  // A second request joins the stream; its numbers start from 1 (its acceptance).
  const std::uint64_t second = openResourceStream(id);
  ASSERT_TRUE(waitForSamples(second, 2)) << run_.logText();

  std::vector<core::json::Object> samples = exchange_->samples(first);
  for (core::json::Object sample : samples) {
    std::vector<std::string> names;
    for (auto it = sample.begin(); it != sample.end(); ++it)
      names.push_back((*it).getName());
    const std::vector<std::string> figures(names.end() - std::min<std::size_t>(4, names.size()),
                                           names.end());
    EXPECT_EQ(figures, (std::vector<std::string>{"cpuPercent", "cpuTime", "virtualMemory",
                                                 "residentMemory"}))
        << sample.write();
    EXPECT_FALSE(sample["complete"].getBool());
    // How far above 100 two busy processes get depends on the cores the test may use and
    // their load; the tree's sum against one process is checked in process.
    EXPECT_GT(sample["cpuPercent"].getDouble(), 0.0) << sample.write();
    EXPECT_GT(sample["cpuTime"].getDouble(), 0.0);
    EXPECT_GT(sample["residentMemory"].getDouble(), 0.0);
    EXPECT_GE(sample["virtualMemory"].getDouble(), sample["residentMemory"].getDouble());
  }
  // Busy processes: the tree's CPU time grows from sample to sample.
  EXPECT_GT(samples[1]["cpuTime"].getDouble(), samples[0]["cpuTime"].getDouble());
  auto seqOf = [](core::json::Object sample, std::uint64_t request) {
    core::json::Array sequences = sample["sequences"].getArray();
    for (std::size_t i = 0; i < sequences.getSize(); ++i) {
      core::json::Object sequence = sequences[i].getObject();
      if (sequence["requestId"].getUInt64() == request)
        return sequence["seqId"].getInt();
    }
    return -1;
  };
  // Each request's acceptance took its number 1.
  EXPECT_TRUE(exchange_->accepted(first));
  EXPECT_TRUE(exchange_->accepted(second));
  std::vector<core::json::Object> joined = exchange_->samples(second);
  EXPECT_EQ(seqOf(joined[0], second), 2);
  EXPECT_EQ(seqOf(joined[1], second), 3);
  EXPECT_EQ(seqOf(samples[0], first), 2);

  expectSuccess(control(id, plugins::JobControlKill), "kill");
  ASSERT_TRUE(exchange_->readUntil(
      [&] {
        std::vector<core::json::Object> all = exchange_->samples(second);
        return all.back()["complete"].getBool();
      },
      plugin_run::kWait));
  // One empty completing object, for both requests.
  core::json::Object last = exchange_->samples(second).back();
  EXPECT_FALSE(last.hasMember("cpuPercent")) << last.write();
  EXPECT_EQ(exchange_->samples(first).back().write(), last.write());
  std::size_t completions = 0;
  for (core::json::Object sample : exchange_->samples(first))
    completions += sample["complete"].getBool() ? 1 : 0;
  EXPECT_EQ(completions, 1u);
}

TEST_F(JobControlProgram, ResourceUseKeepsStreamingWhileChildrenComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  // Each short-lived child takes its CPU time with it when it exits, so the tree's total
  // keeps falling between samples.
  const auto [id, pid] = startJob("while :; do /bin/true; done");
  const std::uint64_t request = openResourceStream(id);
  // Five samples: 15 seconds of sampling.
  ASSERT_TRUE(waitForSamples(request, 5, 60s)) << run_.logText();
  for (core::json::Object sample : exchange_->samples(request))
    EXPECT_FALSE(sample["complete"].getBool()) << sample.write();
  expectSuccess(control(id, plugins::JobControlKill), "kill");
}

TEST_F(JobControlProgram, ResourceUseOfAJobThatIsNotRunning) {
  run_.writeJob(jobRecord("pending", "Pending"));
  run_.writeJob(jobRecord("running-without-pid", "Running"));
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  for (const char* id : {"pending", "running-without-pid"}) {
    std::optional<core::json::Object> answer =
        send(plugins::JobResourceUtilizationRequest(9, kUser, kUser, id, id, false));
    ASSERT_TRUE(answer) << id;
    expectError(*answer, 6, "The job is not currently running", id);
  }
  const std::string shared = sharedDirectory(files_);
  const auto [id, pid] = startJob(waitingCommand(shared + "/started", shared + "/stop", "true"));
  expectSuccess(control(id, plugins::JobControlSuspend), "suspend");
  std::optional<core::json::Object> answer =
      send(plugins::JobResourceUtilizationRequest(10, kUser, kUser, id, id, false));
  ASSERT_TRUE(answer);
  expectError(*answer, 6, "The job is not currently running", "Suspended");
  // Nothing was kept of the refused request: after a resume a new stream starts.
  expectSuccess(control(id, plugins::JobControlResume), "resume");
  const std::uint64_t request = openResourceStream(id);
  EXPECT_TRUE(waitForSamples(request, 1)) << run_.logText();
  std::ofstream(shared + "/stop") << "";
  EXPECT_TRUE(exchange_->waitForStatus(id, "Finished"));
}

// ---- Network ---------------------------------------------------------------------------------

TEST_F(JobControlProgram, NetworkNamesTheJobsHost) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const auto [id, pid] = startJob("true");
  std::optional<core::json::Object> answer =
      send(plugins::JobNetworkRequest(10, kUser, kUser, id, id));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["messageType"].getInt(), 7) << answer->write();
  EXPECT_EQ((*answer)["host"].getString(), plugin_run::systemHostname());
  // This host's published addresses (never loopback), then its name.
  const core::json::Array addresses = (*answer)["ipAddresses"].getArray();
  ASSERT_FALSE(addresses.isEmpty()) << answer->write();
  EXPECT_EQ(addresses[addresses.getSize() - 1].getString(), plugin_run::systemHostname());
  for (std::size_t i = 0; i + 1 < addresses.getSize(); ++i)
    EXPECT_NE(addresses[i].getString().rfind("127", 0), 0u) << answer->write();
}

}  // namespace
}  // namespace job_launcher::impls::local
