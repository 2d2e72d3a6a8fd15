// Listing every job of a large repository, alone and while a writer keeps adding jobs: the
// listing holds the shared lock for the whole walk, so this is what a writer waits behind.

#include <plugin_sdk/JobRepository.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

using job_launcher::impls::Job;
using job_launcher::impls::JobRepository;

void fill(JobRepository* repository, int count) {
  for (int i = 0; i < count; ++i) {
    auto job = std::make_shared<Job>();
    job->id = "job-" + std::to_string(i);
    job->user = i % 10 == 0 ? "alice" : "bob";
    repository->addJob(job);
  }
}

void BM_GetAllJobs(benchmark::State& state) {
  JobRepository repository;
  fill(&repository, static_cast<int>(state.range(0)));
  const bool withWriter = state.range(1) != 0;
  std::atomic<bool> running{withWriter};
  std::thread writer;
  if (withWriter) {
    writer = std::thread([&] {
      int next = 0;
      while (running) {
        auto job = std::make_shared<Job>();
        job->id = "new-" + std::to_string(next++);
        repository.addJob(job);
      }
    });
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(repository.getJobs("*"));
  running = false;
  if (writer.joinable())
    writer.join();
}
BENCHMARK(BM_GetAllJobs)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

void BM_GetJobsOfOneUser(benchmark::State& state) {
  JobRepository repository;
  fill(&repository, 100000);
  for (auto _ : state)
    benchmark::DoNotOptimize(repository.getJobs("alice"));
}
BENCHMARK(BM_GetJobsOfOneUser)->Unit(benchmark::kMillisecond);

}  // namespace
