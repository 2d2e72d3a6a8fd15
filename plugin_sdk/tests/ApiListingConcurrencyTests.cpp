// Listings of all jobs while other threads change jobs and add and remove them: the Api keeps
// the lists it wrote while nothing changed, so ThreadSanitizer checks that keeping, and once
// the changes end every listing must show the jobs as they are.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/JobRepository.hpp>

#include <testing/RecordingCommunicator.hpp>

namespace job_launcher::impls {
namespace {

class NoDependencies : public ApiBase::IDependencies {
 public:
  core::Error getUser(const std::string&, core::system::User* user) override {
    return core::system::User::getCurrentUser(user);
  }
  core::Error userBelongsToGroup(const core::system::User&, const std::string&,
                                 bool* belongs) override {
    *belongs = false;
    return core::Success();
  }
};

class ListingApi : public ApiBase {
 public:
  using ApiBase::ApiBase;

  JobPtr add(const std::string& id, const std::string& user) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->user = user;
    job->status = "Pending";
    jobRepository_->addJob(job);
    return job;
  }
  void remove(const JobPtr& job) { jobRepository_->removeJob(job); }

  // id -> status of every job `user` may see, as they are now (under locks taken to read, which
  // count as no change).
  std::map<std::string, std::string> state(const std::string& user) {
    std::map<std::string, std::string> shown;
    for (const JobPtr& job : jobRepository_->getJobs(user)) {
      JobLock lock = job->acquireLockToRead();
      shown[job->id] = job->status;
    }
    return shown;
  }

 protected:
  std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override {
    return std::make_shared<JobStatusNotifier>();
  }
  std::shared_ptr<JobRepository> createJobRepository() override {
    return std::make_shared<JobRepository>();
  }
};

std::map<std::string, std::string> listed(const core::json::Object& response) {
  std::map<std::string, std::string> shown;
  core::json::Object copy = response;
  core::json::Array jobs = copy["jobs"].getArray();
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    core::json::Object job = (*it).getObject();
    shown[job["id"].getString()] = job["status"].getString();
  }
  return shown;
}

TEST(ApiListingConcurrency, ListingsWhileJobsChangeEndWithTheLastState) {
  auto communicator = std::make_shared<test_support::RecordingCommunicator>();
  auto api = std::make_shared<ListingApi>(communicator, std::make_shared<NoDependencies>());
  ASSERT_FALSE(api->init());
  std::vector<JobPtr> jobs;
  for (int i = 0; i < 16; ++i)
    jobs.push_back(api->add("j" + std::to_string(i), i % 2 ? "alice" : "vx-bob"));

  std::atomic<std::uint64_t> requestId{1};
  auto list = [&](const std::string& user) {
    communicator->dispatch(
        std::make_shared<plugins::JobStateRequest>(requestId++, "", user, "*", "*"));
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        const JobPtr& job = jobs[static_cast<std::size_t>((i * 7 + w) % 16)];
        {
          JobLock lock = job->acquireLock();
          job->status = "S" + std::to_string(w) + "-" + std::to_string(i);
        }
        if (i % 10 == 0) {
          JobPtr extra = api->add("x" + std::to_string(w) + "-" + std::to_string(i), "alice");
          if (i % 20 == 0)
            api->remove(extra);
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 100; ++i)
        list(r == 0 ? "alice" : "*");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  communicator->take();

  for (const std::string user : {"*", "alice", "*", "vx-bob", "alice"}) {
    SCOPED_TRACE(user);
    list(user);
    std::vector<core::json::Object> answers = communicator->take();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(listed(answers[0]), api->state(user));
  }

  // Each kind of change alone, right after a list was kept for the same query.
  auto expectCurrent = [&](const char* after) {
    SCOPED_TRACE(after);
    list("*");
    std::vector<core::json::Object> answers = communicator->take();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(listed(answers[0]), api->state("*"));
  };
  expectCurrent("nothing");
  JobPtr late = api->add("late", "alice");
  expectCurrent("an added job");
  {
    JobLock lock = late->acquireLock();
    late->status = "Running";
  }
  expectCurrent("a changed job");
  api->remove(late);
  expectCurrent("a removed job");
}

}  // namespace
}  // namespace job_launcher::impls
