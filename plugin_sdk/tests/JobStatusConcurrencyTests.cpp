// Many threads update one job while subscriptions come and go and two status requests are
// open. ThreadSanitizer checks the locking; each request must end on the final status.

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusStream.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

TEST(JobStatusConcurrency, UpdatesSubscriptionsAndStreams) {
  auto repository = std::make_shared<JobRepository>();
  auto notifier = std::make_shared<JobStatusNotifier>();
  std::mutex sentMutex;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>>
      latest;  // request -> (seq, status)
  auto stream = std::make_shared<JobStatusStream>(
      repository, notifier,
      [&](const std::vector<plugins::StreamSequence>& sequences, const core::json::Object& status) {
        std::string text = status.write();
        std::lock_guard<std::mutex> guard(sentMutex);
        for (const auto& sequence : sequences) {
          auto& entry = latest[sequence.requestId];
          if (sequence.seqId > entry.first)
            entry = {sequence.seqId, text};
        }
      });
  stream->initialize();

  auto job = std::make_shared<Job>();
  job->id = "j";
  job->user = "alice";
  repository->addJob(job);
  stream->addRequestId(1, "*", "*");
  stream->addRequestId(2, "alice", "j");

  const boost::posix_time::ptime t0(boost::gregorian::date(2024, 1, 1));
  std::atomic<int> clock{0};
  std::atomic<bool> lockHeld{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto subscription =
            notifier->subscribe("j", [](JobPtr changed) { JobLock lock = changed->acquireLock(); });
        JobLock lock = job->acquireLock();
        const int tick = ++clock;
        notifier->updateJobStatus(lock, job, "Running", t0 + boost::posix_time::seconds(tick),
                                  "tick " + std::to_string(tick), std::to_string(t));
        if (!lock.owns_lock())
          lockHeld = false;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  {
    JobLock lock = job->acquireLock();
    notifier->updateJobStatus(lock, job, "Finished", t0 + boost::posix_time::hours(1), "done", "");
  }
  EXPECT_TRUE(lockHeld);
  for (std::uint64_t request : {1u, 2u}) {
    ASSERT_EQ(latest.count(request), 1u);
    EXPECT_NE(latest[request].second.find(R"("status":"Finished")"), std::string::npos)
        << latest[request].second;
  }
}

// Threads change one job without serialising anything but the job's lock (as the Slurm and
// Kubernetes plugins do): every change reaches the subscriber once, with the status it set, in
// the order the changes were made.
TEST(JobStatusConcurrency, ChangesOfOneJobAreDeliveredInTheOrderMade) {
  std::vector<std::string> made;  // under the job's lock, in the order applied
  auto notifier = std::make_shared<JobStatusNotifier>(
      [&made](const JobLock&, JobPtr job) { made.push_back(job->statusMessage); });
  std::mutex deliveredMutex;
  std::vector<std::string> delivered;
  auto subscription = notifier->subscribeAllChanges([&](JobPtr, const JobStatusChange& change) {
    std::lock_guard<std::mutex> guard(deliveredMutex);
    delivered.push_back(change.statusMessage);
  });

  auto job = std::make_shared<Job>();
  job->id = "j";
  const boost::posix_time::ptime t0(boost::gregorian::date(2024, 1, 1));
  int tick = 0;  // under the job's lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        JobLock lock = job->acquireLock();
        ++tick;
        notifier->updateJobStatus(lock, job, tick % 2 == 0 ? "Running" : "Suspended",
                                  t0 + boost::posix_time::seconds(tick), std::to_string(tick), "");
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::lock_guard<std::mutex> guard(deliveredMutex);
  EXPECT_EQ(made.size(), 900u);
  EXPECT_EQ(delivered, made);
}

}  // namespace
}  // namespace job_launcher::impls
