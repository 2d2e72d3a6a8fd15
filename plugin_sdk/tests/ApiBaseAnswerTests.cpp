// What the Api answers by itself, driven in process through a communicator that records every
// response: the operations a plugin leaves to it, and the answers that would not fit one
// message of the launcher's max-message-size (listings, single jobs, submissions).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/JobRepository.hpp>

#include <testing/RecordingCommunicator.hpp>

#include "ApiTestSupport.hpp"

namespace {

using namespace job_launcher::impls;
namespace plugins = job_launcher::plugins;

using test_support::RecordingCommunicator;

// A plugin that overrides only what it must: every operation is left to the base.
class BareApi : public test_support::InProcessApi {
 public:
  using InProcessApi::InProcessApi;

  JobPtr addJob(const std::string& id, const std::string& status, const std::string& name = "n") {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->user = "alice";
    job->name = name;
    job->status = status;
    jobRepository_->addJob(job);
    return job;
  }
};

// Stores what it is given and answers through the base, after adding `added` bytes of its own
// to the job (as a plugin adds its cluster's details).
class SubmittingApi : public BareApi {
 public:
  using BareApi::BareApi;
  std::size_t added = 0;
  int submitted = 0;

 protected:
  void submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) override {
    ++submitted;
    job->id = "job-" + std::to_string(submitted);
    job->status = "Pending";
    job->statusMessage = std::string(added, 'm');
    jobRepository_->addJob(job);
    sendSubmittedJob(request->getRequestId(), job->toJson());
  }
};

template <typename Api>
std::shared_ptr<Api> startApi(const std::shared_ptr<RecordingCommunicator>& communicator,
                              std::uint32_t maxMessageSize = 5242880) {
  auto api = std::make_shared<Api>(communicator, std::make_shared<test_support::CurrentUser>(true));
  api->setMessageLimit("c1", maxMessageSize);
  EXPECT_FALSE(api->init());
  return api;
}

core::json::Object onlyAnswer(RecordingCommunicator& communicator) {
  std::vector<core::json::Object> answers = communicator.take();
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? core::json::Object() : answers.front();
}

void expectError(core::json::Object answer, std::uint64_t requestId, int code,
                 const std::string& message) {
  EXPECT_EQ(answer["messageType"].getInt(), -1) << answer.write();
  EXPECT_EQ(answer["requestId"].getInt(), static_cast<int>(requestId));
  EXPECT_EQ(answer["errorCode"].getInt(), code);
  EXPECT_EQ(answer["errorMessage"].getString(), message);
}

// Each operation a plugin does not override is answered at once: code 1, naming what the
// plugin does not support, so that the caller is not left to the launcher's request deadline.
TEST(ApiBaseAnswers, OperationsLeftToTheBaseAreNotSupported) {
  auto communicator = std::make_shared<RecordingCommunicator>();
  auto api = startApi<BareApi>(communicator);
  api->addJob("running", "Running");
  const std::string job = R"({"name":"n","command":"true","user":"alice"})";
  struct Case {
    std::function<void()> send;
    const char* what;
  };
  const Case cases[] = {
      {[&] {
         communicator->dispatch(std::make_shared<plugins::ClusterInfoRequest>(1, "alice", "alice"));
       },
       "cluster information"},
      {[&] {
         core::json::Object object;
         ASSERT_FALSE(object.parse(job));
         communicator->dispatch(
             std::make_shared<plugins::SubmitJobRequest>(1, "alice", "alice", object));
       },
       "job submission"},
      {[&] {
         communicator->dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(
             1, "alice", "alice", "e", "running", false));
       },
       "resource utilization streams"},
      {[&] {
         communicator->dispatch(
             std::make_shared<plugins::JobOutputRequest>(1, "alice", "alice", "e", "running", 0));
       },
       "job output streams"},
      {[&] {
         communicator->dispatch(
             std::make_shared<plugins::JobControlRequest>(1, "alice", "alice", "e", "running", 0));
       },
       "job control"},
      {[&] {
         communicator->dispatch(
             std::make_shared<plugins::JobNetworkRequest>(1, "alice", "alice", "e", "running"));
       },
       "job network information"},
      {[&] {
         communicator->dispatch(std::make_shared<plugins::ConfigReloadRequest>(1, "root", "root"));
       },
       "configuration reload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    expectError(onlyAnswer(*communicator), 1, plugins::ErrorResponse::RequestNotSupported,
                std::string("The plugin does not support ") + c.what);
  }
}

std::string narrowing(std::uint32_t limit) {
  return "The answer of cluster c1 is more than the " + std::to_string(limit) +
         " bytes of max-message-size in launcher.conf; narrow the request with \"fields\", "
         "\"status\", \"tag\", \"startTime\" or \"endTime\"";
}

// A listing or a job that fits max-message-size exactly is answered; one byte less and it is
// refused with the error that names the limit and how to narrow the request. The narrowed
// list still answers.
TEST(ApiBaseAnswers, AnswersAreBuiltOnlyUpToTheMessageLimit) {
  auto list = [](std::uint32_t limit, const std::string& jobId,
                 std::optional<std::set<std::string>> fields = std::nullopt) {
    auto communicator = std::make_shared<RecordingCommunicator>();
    auto api = startApi<BareApi>(communicator, limit);
    for (int i = 0; i < 20; ++i)
      api->addJob("job-" + std::to_string(i), "Finished", std::string(200, 'a' + i % 26));
    communicator->dispatch(
        std::make_shared<plugins::JobStateRequest>(7, "", "alice", jobId, jobId, fields));
    return onlyAnswer(*communicator);
  };
  for (const std::string jobId : {"*", "job-3"}) {
    SCOPED_TRACE(jobId);
    core::json::Object whole = list(5242880, jobId);
    ASSERT_EQ(whole["messageType"].getInt(), plugins::JobStateResponseType) << whole.write();
    const auto size = static_cast<std::uint32_t>(whole.write().size());
    core::json::Object exact = list(size, jobId);
    EXPECT_EQ(exact.write(), whole.write());
    expectError(list(size - 1, jobId), 7, plugins::ErrorResponse::InvalidRequest,
                narrowing(size - 1));
    // A list that passes the limit by far is refused the same way.
    expectError(list(size / 4, jobId), 7, plugins::ErrorResponse::InvalidRequest,
                narrowing(size / 4));
  }
  core::json::Object narrowed = list(2000, "*", std::set<std::string>{"status"});
  EXPECT_EQ(narrowed["jobs"].getArray().getSize(), 20u) << narrowed.write();
}

// A job whose answer (with what the plugin adds) would not fit a message is refused before the
// plugin sees it, naming the limit and its largest member; one that passes that check but
// grows past the limit in the plugin is answered with its id, user and status alone.
TEST(ApiBaseAnswers, SubmissionsAreAnsweredWithTheirIdOrRefusedBeforeTheyRun) {
  constexpr std::uint32_t kLimit = 16384;
  auto communicator = std::make_shared<RecordingCommunicator>();
  auto api = startApi<SubmittingApi>(communicator, kLimit);
  auto submit = [&](std::uint64_t requestId, const std::string& environmentValue) {
    core::json::Object job;
    ASSERT_FALSE(job.parse(R"({"name":"n","command":"true","environment":[{"name":"E","value":")" +
                           environmentValue + R"("}]})"));
    communicator->dispatch(
        std::make_shared<plugins::SubmitJobRequest>(requestId, "alice", "alice", job));
  };

  submit(1, std::string(kLimit, 'e'));
  core::json::Object refused = onlyAnswer(*communicator);
  EXPECT_EQ(refused["errorCode"].getInt(), plugins::ErrorResponse::InvalidRequest);
  const std::string message = refused["errorMessage"].getString();
  EXPECT_NE(message.find("16384 bytes of max-message-size in launcher.conf"), std::string::npos)
      << message;
  EXPECT_NE(message.find("its largest member is \"environment\""), std::string::npos) << message;
  EXPECT_EQ(api->submitted, 0);

  // The same job well inside the limit is answered whole.
  submit(2, "small");
  core::json::Object answered = onlyAnswer(*communicator);
  core::json::Object job = answered["jobs"].getArray()[0].getObject();
  EXPECT_EQ(job["id"].getString(), "job-1");
  EXPECT_TRUE(job.hasMember("environment"));

  api->added = kLimit;
  submit(3, "small");
  core::json::Object summary = onlyAnswer(*communicator);
  EXPECT_LE(summary.write().size(), kLimit);
  EXPECT_EQ(summary["requestId"].getInt(), 3);
  job = summary["jobs"].getArray()[0].getObject();
  EXPECT_EQ(job["id"].getString(), "job-2");
  EXPECT_EQ(job["user"].getString(), "alice");
  EXPECT_EQ(job["status"].getString(), "Pending");
  EXPECT_FALSE(job.hasMember("statusMessage"));
}

}  // namespace
