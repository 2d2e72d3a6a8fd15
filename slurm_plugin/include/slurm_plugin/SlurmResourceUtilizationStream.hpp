// The resource-use stream of a running Slurm job: every 3 seconds sstat is asked for the
// averages of the job's batch step, and one sample with the CPU time used (seconds) and the
// virtual and resident memory (megabytes) goes to every request listening to the stream. A
// poll that fails sends an empty sample marked complete; polling goes on until the last
// request leaves.

#ifndef SLURM_PLUGIN_SLURM_RESOURCE_UTILIZATION_STREAM_HPP
#define SLURM_PLUGIN_SLURM_RESOURCE_UTILIZATION_STREAM_HPP

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <core/ITimer.hpp>

#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

class SlurmApi;

// sstat's CPU time, "[D-]HH:MM:SS[.mmm]" or "MM:SS.mmm", in seconds; 0 for a text with fewer
// than three parts, and a part that is no number counts 0.
double parseSlurmCpuTime(const std::string& text);

// sstat's memory figure (digits, at most one of the units K, M, G, T, P, E, at most one line
// feed) in megabytes; nothing for any other text.
std::optional<double> parseSlurmMemory(const std::string& text);

// The sample of one poll: "cpuTime" when the CPU text is not empty, the memory keys when
// their texts read.
core::json::Object resourceSample(const SlurmMetric& metric);

class SlurmResourceUtilizationStream
    : public ResourceUtilizationStream,
      public std::enable_shared_from_this<SlurmResourceUtilizationStream> {
 public:
  // Runs on the SlurmApi's I/O context, which must outlive the stream.
  SlurmResourceUtilizationStream(std::string jobId, std::uint64_t requestId, std::string user,
                                 std::shared_ptr<SlurmApi> slurmApi, const DataCallback& onData);
  ~SlurmResourceUtilizationStream() override;

  // The first poll and the timer; never fails. The stream must be held by a shared pointer.
  core::Error init() override;

  static constexpr std::uint32_t kPollSeconds = 3;

 protected:
  // No further poll starts; one in flight still delivers.
  void stop() override;

 private:
  void getMetrics();
  void onMetrics(const SlurmMetric& metric);
  void onError(const core::Error& error);
  void scheduleTimer();
  void onTimer();

  const std::string jobId_;
  const std::string user_;
  const std::shared_ptr<SlurmApi> slurmApi_;
  // Guards the timer and the flags: stop comes from a request thread while an expiry re-arms.
  std::mutex timerMutex_;
  core::TimerPtr timer_;
  bool waitPending_ = false;
  bool stopRequested_ = false;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_RESOURCE_UTILIZATION_STREAM_HPP
