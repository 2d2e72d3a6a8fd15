/*
 * Checks the store that finds jobs by id and by pod name, keeps the last watch ids in a job's
 * pluginData and remembers deleted jobs for a limited time. The edge cases are table rows, run one
 * after another on a new repository, job and log capture, so no row depends on an earlier one.
 * Calls that read or change pluginData take the job's lock as an argument, while addJob and
 * removeJob take just the job. The lifetime tests put a lambda over a local variable in place of
 * the clock, so limits are checked to the nanosecond without sleeping.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <shared_core/Logger.hpp>

#include <kubernetes_plugin/KubernetesJobRepository.hpp>
#include <testing/LogCapture.hpp>

namespace {

using core::log::LogLevel;
using job_launcher::impls::Job;
using job_launcher::impls::JobLock;
using job_launcher::impls::JobPtr;
using job_launcher::impls::kubernetes::KubernetesJobRepository;
using job_launcher::impls::kubernetes::RecentlyDeletedJobs;

// pluginData is left empty, so a row sees what the repository does when a watch id or the pod set
// has not been stored yet.
JobPtr repositoryJob(const std::string& id) {
  JobPtr job = std::make_shared<Job>();
  job->id = id;
  job->user = "alice";
  return job;
}

// A job without the key gives an empty set, while a value of another type makes any_cast throw and
// fails the row.
std::set<std::string> podsOf(const JobPtr& job) {
  auto found = job->pluginData.find("pods");
  return found == job->pluginData.end() ? std::set<std::string>()
                                        : boost::any_cast<std::set<std::string>>(found->second);
}

// The repository's edge cases, one row each: what a row does to a fresh repository and job,
// and what it must find afterwards.
TEST(KubernetesJobRepository, EdgeCases) {
  struct Row {
    const char* name;
    std::function<void(KubernetesJobRepository&, const JobPtr&, test_support::LogCapture&)> check;
  };
  const Row rows[] = {
      {"a fresh podid reads 0, then exists and holds what is set",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture& log) {
         JobLock lock = job->acquireLock();
         EXPECT_EQ(repo.getLastPodUpdateId(lock, job), 0u);
         // The read itself stores the entry: nothing was set before, yet the key is there with a 0
         // of type uint64.
         ASSERT_EQ(job->pluginData.count("podid"), 1u);
         EXPECT_EQ(boost::any_cast<std::uint64_t>(job->pluginData["podid"]), 0u);
         repo.setLastPodUpdateId(lock, job, 42);
         EXPECT_EQ(repo.getLastPodUpdateId(lock, job), 42u);
         // The three watch ids live under separate keys, so setting podid to 42 leaves the other
         // two at 0.
         EXPECT_EQ(repo.getLastEventId(lock, job), 0u);
         EXPECT_EQ(repo.getLastServiceUpdateId(lock, job), 0u);
         EXPECT_EQ(log.count(LogLevel::WARNING, {}), 0u);
       }},
      {"a text in eventid reads 0 with one warning, then silently",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture& log) {
         JobLock lock = job->acquireLock();
         job->pluginData["eventid"] = std::string("7");
         EXPECT_EQ(repo.getLastEventId(lock, job), 0u);
         // The second read finds a usable value, because the first one replaced the text with 0;
         // hence one warning for two reads.
         EXPECT_EQ(repo.getLastEventId(lock, job), 0u);
         EXPECT_EQ(log.count(LogLevel::WARNING,
                             {"Watch id 'eventid' for job job-1 had an unexpected type; "
                              "re-syncing to 0"}),
                   1u);
         // A signed number of the same width is another type too.
         job->pluginData["serviceid"] = std::int64_t{5};
         EXPECT_EQ(repo.getLastServiceUpdateId(lock, job), 0u);
         EXPECT_EQ(log.count(LogLevel::WARNING, {"Watch id 'serviceid'"}), 1u);
       }},
      {"addJobPod twice keeps one entry",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture&) {
         JobLock lock = job->acquireLock();
         repo.addJobPod(lock, job, "pod-a");
         repo.addJobPod(lock, job, "pod-a");
         EXPECT_EQ(podsOf(job), std::set<std::string>({"pod-a"}));
         EXPECT_EQ(repo.getJobForPod("pod-a"), job);
         EXPECT_EQ(repo.getJobForPod("pod-b"), nullptr);
       }},
      {"removeJob without pods tombstones the job",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture&) {
         repo.addJob(job);
         repo.removeJob(job);
         EXPECT_EQ(repo.getJob("job-1", "*"), nullptr);
         EXPECT_TRUE(repo.isRecentlyDeletedJob("job-1"));
         EXPECT_FALSE(repo.isRecentlyDeletedJob("job-2"));
       }},
      {"removeJob with two pods forgets them, the job's own set stays",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture&) {
         repo.addJob(job);
         {
           // The lock ends with this block, before removeJob is called with the job alone.
           JobLock lock = job->acquireLock();
           repo.addJobPod(lock, job, "pod-a");
           repo.addJobPod(lock, job, "pod-b");
         }
         repo.removeJob(job);
         EXPECT_EQ(repo.getJobForPod("pod-a"), nullptr);
         EXPECT_EQ(repo.getJobForPod("pod-b"), nullptr);
         EXPECT_EQ(podsOf(job), std::set<std::string>({"pod-a", "pod-b"}));
         EXPECT_EQ(repo.getJobCount(), 0u);
       }},
      {"a job never added is still tombstoned on removal",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture&) {
         repo.removeJob(job);
         EXPECT_TRUE(repo.isRecentlyDeletedJob("job-1"));
       }},
      {"ignored uids",
       [](KubernetesJobRepository& repo, const JobPtr&, test_support::LogCapture&) {
         EXPECT_FALSE(repo.isIgnoredObjectUid("uid-1"));
         repo.addIgnoredObjectUid("uid-1");
         repo.addIgnoredObjectUid("uid-1");
         EXPECT_TRUE(repo.isIgnoredObjectUid("uid-1"));
       }},
      {"an unheld lock is reported and the operation goes on",
       [](KubernetesJobRepository& repo, const JobPtr& job, test_support::LogCapture& log) {
         // A default-constructed lock owns no mutex. The set and the get below each report it
         // once, which makes two warnings, and the value 3 is still stored and read back.
         JobLock unheld;
         repo.setLastPodUpdateId(unheld, job, 3);
         EXPECT_EQ(repo.getLastPodUpdateId(unheld, job), 3u);
         EXPECT_EQ(log.count(LogLevel::WARNING, {"ASSERTION FAILED: jobLock.owns_lock()"}), 2u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    KubernetesJobRepository repo;
    row.check(repo, repositoryJob("job-1"), log);
  }
}

TEST(KubernetesJobRepository, TombstonesLiveTheirLifetimeOnTheInjectedClock) {
  // The lambdas below capture this variable by reference, so assigning to it moves the clock of
  // objects that already exist.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  RecentlyDeletedJobs deleted(KubernetesJobRepository::kRecentlyDeletedLifetimeNanoseconds,
                              [&now] { return now; });
  const auto start = now;
  deleted.add("job-1");
  // The lifetime includes its last instant: at exactly 300 s the tombstone still holds, and one
  // nanosecond later it is gone.
  now = start + std::chrono::seconds(300);
  EXPECT_TRUE(deleted.contains("job-1"));
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(deleted.contains("job-1"));

  // Adding again restarts the lifetime.
  now = start;
  deleted.add("job-2");
  now = start + std::chrono::seconds(200);
  deleted.add("job-2");
  // 450 s is past the first add's limit of 300 s but just 250 s after the second add, so the entry
  // holds. It ends after 200 + 300 = 500 s.
  now = start + std::chrono::seconds(450);
  EXPECT_TRUE(deleted.contains("job-2"));
  now = start + std::chrono::seconds(500) + std::chrono::nanoseconds(1);
  EXPECT_FALSE(deleted.contains("job-2"));

  // The repository takes the same clock.
  now = start;
  KubernetesJobRepository repo([&now] { return now; });
  repo.addRecentlyDeletedJob("job-3");
  now = start + std::chrono::seconds(301);
  EXPECT_FALSE(repo.isRecentlyDeletedJob("job-3"));
}

TEST(KubernetesJobRepository, AnEmptyClockFailsEachOperation) {
  // Constructing with an empty std::function is fine; the exception comes when an operation calls
  // it to ask for the time.
  RecentlyDeletedJobs deleted(1, RecentlyDeletedJobs::Clock());
  EXPECT_THROW(deleted.add("job-1"), std::bad_function_call);
  EXPECT_THROW(deleted.contains("job-1"), std::bad_function_call);
}

}  // namespace
