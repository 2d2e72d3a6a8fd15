// Job control and streams of the Local Api in process, where a test needs to reach inside:
// a recorded pid that now names another process, jobs of another node (forwarded requests and
// the peers' answers), and forwarded answers that arrive after the Api has gone.

#include <local_plugin/Api.hpp>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Response.hpp>
#include <core/system/ProcessInfo.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <shared_core/Logger.hpp>

#include <local_plugin/Util.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

// The fixture runs jobs through the sandbox helper of this build tree (VX_DRASTEL).
#include "InProcessApi.hpp"

namespace job_launcher::impls::local {
namespace {

namespace plugins = job_launcher::plugins;
using core::log::LogLevel;
using test_support::LogCapture;

constexpr char kProxyFailure[] = "Error proxying command to job node";

class JobControlInProcess : public in_process::ApiTest {
 protected:
  core::json::Object onlyAnswer() {
    std::vector<core::json::Object> answers = communicator_->take();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? core::json::Object() : answers.front();
  }

  template <typename Request, typename... Args>
  core::json::Object dispatch(Args&&... args) {
    communicator_->dispatch(std::make_shared<Request>(std::forward<Args>(args)...));
    return onlyAnswer();
  }

  // A Running job of node "node-b", known here as that node shared it.
  JobPtr remoteJob() {
    auto job = std::make_shared<Job>();
    job->id = "remote-1";
    job->name = "remote";
    job->user = "vx-alice";
    job->command = "sleep 1000";
    job->host = "node-b";
    job->status = "Running";
    job->pid = 4242;
    setJobOriginalHost(job, "node-b");
    api_->addJob(job);
    return job;
  }
};

TEST_F(JobControlInProcess, PidOfAnotherProcessIsNeverSignalled) {
  start();
  core::json::Object answer = submit(R"({"name":"t","command":"sleep 1000"})");
  const std::string id = answer["jobs"].getArray()[0].getObject()["id"].getString();
  ASSERT_TRUE(waitForStatus(id, "Running"));
  JobPtr job = api_->storedJob(id);
  int pid = 0;
  {
    JobLock lock = job->acquireLock();
    pid = *job->pid;
    // As if the job's process had ended and the kernel had given its pid to another one.
    setJobProcessIdentity(job, "another boot:1");
  }
  auto stateOf = [pid] {
    core::system::ProcessInfo info;
    return core::system::processInfo(pid, &info) ? std::string("gone") : info.state;
  };

  struct Row {
    int operation;
    const char* status;
  };
  for (const Row& row :
       {Row{plugins::JobControlSuspend, "Suspended"}, Row{plugins::JobControlResume, "Running"},
        Row{plugins::JobControlStop, "Running"}, Row{plugins::JobControlKill, "Killed"}}) {
    core::json::Object reply =
        dispatch<plugins::JobControlRequest>(70, "vx-alice", "vx-alice", id, id, row.operation);
    // Answered as for a process that no longer exists.
    EXPECT_EQ(reply["messageType"].getInt(), 4) << row.operation << reply.write();
    EXPECT_EQ(reply["statusMessage"].getString(), "Job command completed successfully");
    EXPECT_EQ(statusOf(id), row.status) << row.operation;
    EXPECT_NE(stateOf(), "T") << row.operation;
    EXPECT_NE(stateOf(), "gone") << row.operation;
  }
}

TEST_F(JobControlInProcess, RequestsForAJobOfAnUnknownNode) {
  start();
  JobPtr job = remoteJob();
  LogCapture log;
  const std::string encoded = "remote-1-Local";
  core::json::Object control = dispatch<plugins::JobControlRequest>(
      71, "vx-alice", "vx-alice", encoded, job->id, plugins::JobControlKill);
  EXPECT_EQ(control["messageType"].getInt(), -1) << control.write();
  EXPECT_EQ(control["errorCode"].getInt(), 9);
  EXPECT_EQ(control["errorMessage"].getString(), kProxyFailure);
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "No addresses found for node: node-b"));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Error sending job command to /jobs/" + encoded +
                                                "/control for job remote-1"));
  EXPECT_EQ(statusOf(job->id), "Running");

  // The streams of such a job come from its node, which cannot be reached: the output request
  // is answered "not found" and keeps no stream; the resource stream completes empty.
  core::json::Object output = dispatch<plugins::JobOutputRequest>(
      73, "vx-alice", "vx-alice", encoded, job->id, static_cast<int>(plugins::JobOutputStdout));
  EXPECT_EQ(output["errorCode"].getInt(), 7) << output.write();
  EXPECT_EQ(api_->outputStreamCount(), 0u);
  communicator_->dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(
      72, "vx-alice", "vx-alice", encoded, job->id, false));
  std::vector<core::json::Object> answers;
  int accepted = 0;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        for (core::json::Object& answer : communicator_->take()) {
          if (test_support::isStreamAcceptance(answer))
            ++accepted;
          else
            answers.push_back(answer);
        }
        return !answers.empty();
      },
      in_process::kJobWait));
  // Taken on, then ended empty.
  EXPECT_EQ(accepted, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["messageType"].getInt(), 6) << answers[0].write();
  EXPECT_TRUE(answers[0]["complete"].getBool()) << answers[0].write();
  EXPECT_FALSE(answers[0].hasMember("cpuPercent")) << answers[0].write();
  EXPECT_TRUE(testing_support::waitUntil([&] { return api_->resourceStreamCount() == 0; },
                                         in_process::kJobWait));
}

TEST_F(JobControlInProcess, PeerAnswers) {
  start();
  struct Row {
    const char* name;
    int status;
    std::string body;
    int messageType;
    int code;              // for error answers
    std::string message;   // statusMessage or errorMessage
    bool complete = true;  // for success answers
    bool logsBody = false;
  };
  const std::vector<Row> rows{
      {"success", 200, R"({"statusMessage":"done there","operationComplete":false,"x":1})", 4, 0,
       "done there", false},
      {"peer error", 409, R"({"errorCode":8,"errorMessage":"m"})", -1, 8, "m"},
      {"error text under another name", 409, R"({"errorCode":8,"message":"m"})", -1, 0,
       kProxyFailure, true, true},
      {"empty body", 409, "", -1, 0, kProxyFailure, true, true},
      {"not JSON", 502, "<html>bad gateway</html>", -1, 0, kProxyFailure, true, true},
      {"JSON but no object", 200, "[1]", -1, 0, kProxyFailure, true, true},
      {"success without its flag", 200, R"({"statusMessage":"s"})", -1, 0, kProxyFailure, true,
       true},
  };
  const std::string path = "/jobs/j-Local/control";
  for (const Row& row : rows) {
    core::http::Response response;
    response.setStatusCode(row.status);
    response.setBody(row.body);
    LogCapture log;
    api_->onProxiedJobControlResponse(response, 80, "j", path);
    core::json::Object answer = onlyAnswer();
    EXPECT_EQ(answer["messageType"].getInt(), row.messageType) << row.name << answer.write();
    EXPECT_EQ(answer["requestId"].getInt(), 80) << row.name;
    if (row.messageType == 4) {
      EXPECT_EQ(answer["statusMessage"].getString(), row.message) << row.name;
      EXPECT_EQ(answer["operationComplete"].getBool(), row.complete) << row.name;
    } else {
      EXPECT_EQ(answer["errorCode"].getInt(), row.code) << row.name;
      EXPECT_EQ(answer["errorMessage"].getString(), row.message) << row.name;
    }
    // (The log line loses its trailing blank when the body is empty.)
    EXPECT_EQ(log.contains(LogLevel::ERROR, "Received unexpected error response from " + path +
                                                ":" + (row.body.empty() ? "" : " " + row.body)),
              row.logsBody)
        << row.name;
  }
}

TEST_F(JobControlInProcess, AnswersAfterTheApiHasGoneSendNothing) {
  start();
  auto [onResponse, onError] = Api::proxiedJobControlHandlers(api_, 90, "j", "/jobs/j/control");
  api_.reset();
  core::http::Response response;
  response.setStatusCode(200);
  response.setBody(R"({"statusMessage":"s","operationComplete":true})");
  onResponse(response);
  onError(core::systemError(ECONNREFUSED, ERROR_LOCATION));
  EXPECT_TRUE(communicator_->take().empty());
}

TEST_F(JobControlInProcess, OutputPathsThroughHostMounts) {
  auto job = std::make_shared<Job>();
  auto hostMount = [](const std::string& mountPath, const std::string& hostPath) {
    Mount mount;
    mount.mountPath = mountPath;
    mount.mountSource = MountSource(TypedMountSource(HostMount{hostPath}));
    return mount;
  };
  job->mounts = {hostMount("/data/", "/srv/data"), hostMount("/data/inner", "/srv/inner"),
                 hostMount("/home/u", "/export/u/")};
  struct Row {
    std::string file;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"/data/out.txt", "/srv/data/out.txt"},
      // The first mount in the job's order decides, even when a later one is closer.
      {"/data/inner/x", "/srv/data/inner/x"},
      {"/data", "/srv/data"},
      {"/home/u/logs/o", "/export/u/logs/o"},
      // A sibling whose name only begins like the mount path is outside it.
      {"/home/user/o", "/home/user/o"},
      {"/tmp/o", "/tmp/o"},
  };
  for (const Row& row : rows) {
    core::FilePath path(row.file);
    Api::translateOutputPath(job, path);
    EXPECT_EQ(path.getPath(), row.expected) << row.file;
  }
}

}  // namespace
}  // namespace job_launcher::impls::local
