#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesJobRepository.hpp>

namespace {

using job_launcher::impls::Job;
using job_launcher::impls::JobLock;
using job_launcher::impls::JobPtr;
using job_launcher::impls::kubernetes::KubernetesJobRepository;

// Eight threads record pods, read and advance watch ids, ask for pods, uids and tombstones,
// and remove and re-add jobs, following the lock order (the job's lock, then the
// repository's). Each job's pod id only grows, and every pod still recorded belongs to its
// own job.
TEST(KubernetesJobRepositoryConcurrency, ReadersAndWritersOnEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 16;
  constexpr int kRounds = 400;
  KubernetesJobRepository repo;
  std::vector<JobPtr> jobs;
  for (int i = 0; i < kJobs; ++i) {
    JobPtr job = std::make_shared<Job>();
    job->id = "job-" + std::to_string(i);
    job->user = "alice";
    jobs.push_back(job);
    repo.addJob(job);
  }
  std::atomic<int> regressions{0};
  std::atomic<int> wrongOwners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const JobPtr& job = jobs[(t + round) % kJobs];
        const std::string pod = job->id + "-pod-" + std::to_string(round % 3);
        switch ((t + round) % 4) {
          case 0: {
            JobLock lock = job->acquireLock();
            repo.addJobPod(lock, job, pod);
            const auto last = repo.getLastPodUpdateId(lock, job);
            const auto next = last + 1;
            repo.setLastPodUpdateId(lock, job, next);
            if (repo.getLastPodUpdateId(lock, job) < last)
              ++regressions;
            repo.setLastEventId(lock, job, repo.getLastEventId(lock, job) + 1);
            break;
          }
          case 1: {
            const JobPtr owner = repo.getJobForPod(pod);
            if (owner && owner != job)
              ++wrongOwners;
            repo.isIgnoredObjectUid("uid-" + std::to_string(round));
            repo.getJob(job->id, "*");
            break;
          }
          case 2:
            repo.addIgnoredObjectUid("uid-" + std::to_string(round % 7));
            repo.addRecentlyDeletedJob(job->id);
            repo.isRecentlyDeletedJob(job->id);
            break;
          default:
            repo.removeJob(job);
            repo.addJob(job);
            repo.getJobCount();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(wrongOwners.load(), 0);
  EXPECT_EQ(repo.getJobCount(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(repo.isIgnoredObjectUid("uid-6"));
}

}  // namespace
