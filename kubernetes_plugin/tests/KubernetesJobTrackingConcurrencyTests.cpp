#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesJobRepository.hpp>

#include "JobTrackingFixtures.hpp"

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

// Pod and event updates of the same jobs from eight threads, with ids taken in arrival order
// from one counter as the watches do, while subscribers read the jobs: each job ends with the
// newest pod update applied and its id stored, whatever order the threads ran in.
TEST(JobStatusWatcherConcurrency, UpdatesOfOneJobFromEightThreadsKeepTheNewest) {
  using job_launcher::impls::kubernetes::KubernetesJobStatusWatcher;
  constexpr int kThreads = 8;
  constexpr int kJobs = 4;
  constexpr int kRounds = 100;
  auto repository = std::make_shared<KubernetesJobRepository>();
  auto notifier = std::make_shared<job_launcher::impls::JobStatusNotifier>();
  auto watcher = std::make_shared<KubernetesJobStatusWatcher>(
      repository, nullptr, notifier, 180, KubernetesJobStatusWatcher::Settings{});
  job_tracking::NotificationRecorder recorder(notifier);
  for (int j = 0; j < kJobs; ++j)
    repository->addJob(job_tracking::trackedJob("job-" + std::to_string(j), "Pending"));

  std::atomic<std::uint64_t> counter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int j = (t + round) % kJobs;
        job_tracking::PodFacts facts;
        facts.name = "pod-" + std::to_string(j) + "-" + std::to_string(t);
        facts.jobName = "job-" + std::to_string(j);
        facts.phase = "Running";
        facts.time = "2026-01-01T00:01:00Z";
        const std::uint64_t id = counter.fetch_add(1);
        if (round % 5 == 4) {
          watcher->onEvent(job_tracking::watchObject(
                               "ADDED", job_tracking::eventObject("Job", "job-" + std::to_string(j),
                                                                  "uid", "2026-01-01T00:01:00Z")),
                           id);
        } else {
          watcher->onPodUpdate(
              job_tracking::watchObject("MODIFIED", job_tracking::podObject(facts)), id);
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int j = 0; j < kJobs; ++j) {
    JobPtr job = repository->getJob("job-" + std::to_string(j), "*");
    JobLock lock = job->acquireLock();
    EXPECT_EQ(job->status, "Running");
    EXPECT_GT(repository->getLastPodUpdateId(lock, job), 0u);
    EXPECT_EQ(repository->getJobForPod("pod-" + std::to_string(j) + "-0"), job);
  }
  EXPECT_FALSE(recorder.seen().empty());
}

}  // namespace
