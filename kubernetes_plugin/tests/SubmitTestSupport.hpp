// Jobs submitted to the Kubernetes plugin's Api in process, through the SDK's request handler
// as the plugin's pipes deliver them, against the fake Kubernetes API server: the answer of
// each request, and the Jobs and Secrets the fake was asked to create.

#ifndef KUBERNETES_PLUGIN_TESTS_SUBMIT_TEST_SUPPORT_HPP
#define KUBERNETES_PLUGIN_TESTS_SUBMIT_TEST_SUPPORT_HPP

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginRequest.hpp>

#include "ApiTestSupport.hpp"

namespace job_launcher::impls::kubernetes::api_test {

inline constexpr char kJobsUri[] = "/apis/batch/v1/namespaces/default/jobs";
inline constexpr char kSecretsUri[] = "/api/v1/namespaces/default/secrets";

class Submitter {
 public:
  explicit Submitter(ApiHarness& harness) : harness_(harness) {}

  // An Api on these profiles, initialised without the cluster's objects.
  std::shared_ptr<InspectableApi> start(const std::string& users,
                                        const std::string& resources = std::string(),
                                        bool templating = false) {
    harness_.writeProfiles(users, resources);
    api_ = harness_.makeApi(templating);
    if (api_) {
      EXPECT_FALSE(api_->initWithoutClusterForTest());
    }
    return api_;
  }

  // A job of the test's user that ends at once, with a container image.
  static core::json::Object job(const std::string& image = "img/a") {
    core::json::Object job;
    job["name"] = std::string("submitted");
    job["user"] = testing_support::currentUserName();
    job["command"] = std::string("true");
    if (!image.empty()) {
      core::json::Object container;
      container["image"] = image;
      job["container"] = container;
    }
    return job;
  }

  // The one answer to the submission of `job` (empty when none came); a second answer fails
  // the test. `requestUser` "*" makes a privileged request.
  core::json::Object submit(const core::json::Object& job,
                            const std::string& requestUser = testing_support::currentUserName()) {
    const std::uint64_t id = ++requestId_;
    harness_.communicator().dispatch(
        std::make_shared<plugins::SubmitJobRequest>(id, requestUser, requestUser, job));
    if (!harness_.communicator().waitForResponses(1)) {
      ADD_FAILURE() << "no answer to " << job.write();
      return core::json::Object();
    }
    std::vector<core::json::Object> answers = harness_.responses();
    EXPECT_EQ(answers.size(), 1u) << job.write();
    EXPECT_EQ(answers.front()["requestId"].getInt(), static_cast<int>(id));
    return answers.front();
  }

  // The bodies of the POSTs to `path` since the last clearRequests, in their order.
  std::vector<std::string> posts(const std::string& path = kJobsUri) {
    std::vector<std::string> bodies;
    for (const core::json::Value& value : harness_.fake().requests()) {
      core::json::Object request = value.getObject();
      if (request["method"].getString() == "POST" && request["uri"].getString() == path)
        bodies.push_back(request["body"].getString());
    }
    return bodies;
  }

  std::shared_ptr<InspectableApi> api() const { return api_; }

 private:
  ApiHarness& harness_;
  std::shared_ptr<InspectableApi> api_;
  std::uint64_t requestId_ = 100;
};

// The job of a JobStateResponse with one job.
inline core::json::Object answeredJob(core::json::Object answer) {
  if (!answer.hasMember("jobs") || answer["jobs"].getArray().isEmpty())
    return core::json::Object();
  return answer["jobs"].getArray()[0].getObject();
}

}  // namespace job_launcher::impls::kubernetes::api_test

#endif  // KUBERNETES_PLUGIN_TESTS_SUBMIT_TEST_SUPPORT_HPP
