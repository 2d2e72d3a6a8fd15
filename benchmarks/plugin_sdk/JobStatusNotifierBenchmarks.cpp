// Time from a status update to its delivery to every subscriber of the job, with many
// per-job subscriptions on other jobs and on the updated one.

#include <plugin_sdk/JobStatusNotifier.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace job_launcher::impls;

void BM_UpdateWithSubscribers(benchmark::State& state) {
  auto notifier = std::make_shared<JobStatusNotifier>();
  std::vector<std::shared_ptr<JobStatusNotifier::Subscription>> subscriptions;
  std::size_t delivered = 0;
  const int subscribers = static_cast<int>(state.range(0));
  for (int i = 0; i < subscribers; ++i) {
    // Half on the updated job, half spread over other jobs.
    const std::string id = i % 2 ? "job" : "other-" + std::to_string(i);
    subscriptions.push_back(notifier->subscribe(id, [&delivered](JobPtr) { ++delivered; }));
  }
  auto job = std::make_shared<Job>();
  job->id = "job";
  const boost::posix_time::ptime t0(boost::gregorian::date(2024, 1, 1));
  int tick = 0;
  for (auto _ : state) {
    JobLock lock = job->acquireLock();
    ++tick;
    notifier->updateJobStatus(lock, job, tick % 2 ? "Running" : "Suspended",
                              t0 + boost::posix_time::seconds(tick), "", "");
  }
  state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_UpdateWithSubscribers)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
