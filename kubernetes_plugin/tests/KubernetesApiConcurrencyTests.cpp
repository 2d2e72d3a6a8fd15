// The Kubernetes plugin's Api under requests from several threads at once: cluster information
// answered while reloads swap the profiles, and job status subscriptions installed, ended by
// their own callbacks and replaced while other threads do the same.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginRequest.hpp>

#include "ApiTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using api_test::ApiHarness;

TEST(KubernetesApiConcurrency, ClusterInformationDuringReloadsAndSubscriptionChanges) {
  ApiHarness harness;
  harness.writeProfiles("[*]\nmax-cpus=4\n", "[small]\ncpus=1\n");
  auto api = harness.makeApi();
  ASSERT_TRUE(api);
  ASSERT_FALSE(api->initWithoutClusterForTest());
  const std::string user = testing_support::currentUserName();
  constexpr int kRequests = 40;

  std::atomic<int> failedReloads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i)
        api->getClusterInfo(
            std::make_shared<plugins::ClusterInfoRequest>(t * kRequests + i, user, user));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (api->configReloadImpl())
        ++failedReloads;
    }
  });
  // Jobs whose start-of-run subscription ends in its own callback, beside replacements of
  // another key.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      auto job = std::make_shared<Job>();
      job->id = "job-" + std::to_string(i);
      job->status = "Pending";
      job->stdin = "text";
      {
        JobLock lock = job->acquireLock();
        api->subscribeStartOfRunActions(lock, job);
      }
      api->updateStatus(job, "Failed");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      api->addJobStatusSubscription("BOOTSTRAP.other",
                                    api->notifier()->subscribe("other", [](JobPtr) {}));
      if (i % 3 == 0)
        api->removeJobStatusSubscription("BOOTSTRAP.other");
    }
  });
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_EQ(failedReloads, 0);
  std::vector<core::json::Object> answers = harness.responses();
  ASSERT_EQ(answers.size(), 2u * kRequests);
  std::set<std::uint64_t> responseIds;
  for (core::json::Object& answer : answers) {
    EXPECT_EQ(answer["resourceLimits"].getArray()[0].getObject()["maxValue"].getString(),
              "4.000000");
    responseIds.insert(answer["responseId"].getUInt64());
  }
  // Every answer took a response id of its own.
  EXPECT_EQ(responseIds.size(), answers.size());
  EXPECT_EQ(api->jobStatusSubscriptionKeysForTest(), std::vector<std::string>{"BOOTSTRAP.other"});
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
