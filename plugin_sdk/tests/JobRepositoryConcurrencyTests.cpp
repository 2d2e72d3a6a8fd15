// Readers and writers on one repository at once; ThreadSanitizer checks the locking.

#include <plugin_sdk/JobRepository.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

// Two writers add jobs and remove some of them while three readers list, look up and count until
// the writers are done. Ids begin with the writer's number, so the writers never add the same id.
// The flag that stops the readers is cleared after the writers are joined, so reading goes on for
// as long as writing does.
TEST(JobRepositoryConcurrency, ReadersAndWriters) {
  JobRepository repository;
  constexpr int kJobsPerWriter = 300;
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&repository, w] {
      for (int i = 0; i < kJobsPerWriter; ++i) {
        auto job = std::make_shared<Job>();
        job->id = std::to_string(w) + "-" + std::to_string(i);
        job->user = i % 2 ? "alice" : "bob";
        repository.addJob(job);
        if (i % 3 == 0)
          repository.removeJob(job);
      }
    });
  }
  std::vector<std::thread> readers;
  std::atomic<std::size_t> seen{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (writing) {
        for (const JobPtr& job : repository.getJobs(r % 2 ? "alice" : "*"))
          seen += job->id.size() > 0;
        repository.getJob("0-1", "alice");
        repository.getJobCount();
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  writing = false;
  for (auto& reader : readers)
    reader.join();
  // Each writer removes i = 0, 3, ..., 297, which is 100 of its 300 jobs, so 400 remain. The
  // formula needs a job count divisible by 3.
  EXPECT_EQ(repository.getJobCount(), 2u * (kJobsPerWriter - kJobsPerWriter / 3));
}

}  // namespace
}  // namespace job_launcher::impls
