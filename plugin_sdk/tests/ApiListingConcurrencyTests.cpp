// Listings of all jobs while other threads change jobs and add and remove them: the Api keeps
// the lists it wrote while nothing changed, so ThreadSanitizer checks that keeping, and once
// the changes end every listing must show the jobs as they are. Requests for a list that is
// being written wait for it: one write serves them all, and a list too long for a message is
// remembered as such.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/JobRepository.hpp>

#include <testing/RecordingCommunicator.hpp>
#include <testing/WaitUntil.hpp>

#include "ApiTestSupport.hpp"
#include "JobListings.hpp"

namespace job_launcher::impls {
namespace {

class ListingApi : public test_support::InProcessApi {
 public:
  using InProcessApi::InProcessApi;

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
  auto api = std::make_shared<ListingApi>(communicator,
                                          std::make_shared<test_support::CurrentUser>(false));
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

// Requests that arrive while their list is being written: the list is written once, every
// request gets that very list, and the next request is answered from it without a write until
// a job changes. A request made after a change does not take a list begun before it.
TEST(JobListings, RequestsWhileTheListIsWrittenShareIt) {
  constexpr int kWaiting = 24;
  JobListings listings(1 << 20);
  std::atomic<int> writes{0};
  std::atomic<int> joined{0};
  std::atomic<bool> writing{false};
  std::mutex mutex;
  std::vector<JobListings::List> answers;
  const auto record = [&](const JobListings::List& list) {
    std::lock_guard<std::mutex> guard(mutex);
    answers.push_back(list);
  };
  // The first write waits until every other request has come and gone.
  const auto slowWrite = [&](std::string* text, std::size_t) {
    ++writes;
    writing = true;
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return joined == kWaiting; }, std::chrono::seconds(30)));
    *text = "[\"shared\"]";
    return true;
  };
  const auto write = [&](std::string* text, std::size_t) {
    ++writes;
    *text = "[\"again\"]";
    return true;
  };

  std::thread first([&] { listings.list("q", slowWrite, record); });
  ASSERT_TRUE(testing_support::waitUntil([&] { return writing.load(); }, std::chrono::seconds(30)));
  std::vector<std::thread> others;
  for (int i = 0; i < kWaiting; ++i) {
    others.emplace_back([&] {
      listings.list("q", write, record);
      ++joined;
    });
  }
  for (std::thread& thread : others)
    thread.join();
  first.join();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWaiting + 1));
  for (const JobListings::List& list : answers) {
    ASSERT_TRUE(list);
    EXPECT_EQ(list, answers.front());
  }
  EXPECT_EQ(*answers.front(), "[\"shared\"]");
  EXPECT_EQ(writes, 1);

  listings.list("q", write, record);
  EXPECT_EQ(answers.back(), answers.front());
  listings.list("other", write, record);
  EXPECT_EQ(writes, 2);
  JobMutex::noteChange();
  listings.list("q", write, record);
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(*answers.back(), "[\"again\"]");
}

// A list that passes the size is answered as too large (null), for the request that wrote it,
// those that waited for it and those that come later while no job changes; a write that says it
// stopped, or ends up longer than the size, counts alike.
TEST(JobListings, ListsTooLongAreRememberedAsSuch) {
  struct Case {
    const char* query;
    const char* text;
    bool complete;  // what the write answers
    bool fits;
  };
  const Case cases[] = {
      {"stopped", "[\"0123456", false, false},
      {"long", "[\"0123456789\"]", true, false},
      {"fits", "[\"012345\"]", true, true},
  };
  JobListings listings(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    int writes = 0;
    std::vector<JobListings::List> answers;
    // The first request writes the list, the second is answered with what was kept.
    for (int request = 0; request < 2; ++request) {
      listings.list(
          c.query,
          [&](std::string* text, std::size_t limit) {
            ++writes;
            EXPECT_EQ(limit, 10u);
            *text = c.text;
            return c.complete;
          },
          [&](const JobListings::List& list) { answers.push_back(list); });
    }
    EXPECT_EQ(writes, 1);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]);
    ASSERT_EQ(answers[0] != nullptr, c.fits);
    if (c.fits)
      EXPECT_EQ(*answers[0], c.text);
  }
}

// A write that throws leaves no list being written behind: the next request writes again.
TEST(JobListings, FailedWriteIsNotWaitedFor) {
  JobListings listings(100);
  EXPECT_THROW(
      listings.list(
          "q", [](std::string*, std::size_t) -> bool { throw std::runtime_error("no room"); },
          [](const JobListings::List&) { ADD_FAILURE(); }),
      std::runtime_error);
  JobListings::List got;
  listings.list(
      "q",
      [](std::string* text, std::size_t) {
        *text = "[]";
        return true;
      },
      [&](const JobListings::List& list) { got = list; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[]");
}

}  // namespace
}  // namespace job_launcher::impls
