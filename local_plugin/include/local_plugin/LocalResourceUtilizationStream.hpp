// The CPU and memory use of a job that runs on this host: every 3 seconds the job's process
// tree is measured and one sample goes to every request attached to the stream, until a
// measurement fails (in practice: the job's process has ended), which ends the stream with one
// empty completing report. Always held by a shared pointer; its timer never keeps it alive.

#ifndef LOCAL_PLUGIN_LOCAL_RESOURCE_UTILIZATION_STREAM_HPP
#define LOCAL_PLUGIN_LOCAL_RESOURCE_UTILIZATION_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/deadline_timer.hpp>
#include <boost/system/error_code.hpp>

#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include <local_plugin/ResourceUtilizationLinux.hpp>

namespace job_launcher::impls::local {

class LocalResourceUtilizationStream
    : public ResourceUtilizationStream,
      public std::enable_shared_from_this<LocalResourceUtilizationStream> {
 public:
  // Measures nothing yet.
  LocalResourceUtilizationStream(int pid, std::uint64_t requestId,
                                 boost::asio::io_context& ioContext, const DataCallback& onData);
  // With a measuring object of the caller's (tests give one whose process tree they choose).
  LocalResourceUtilizationStream(std::unique_ptr<ResourceUtilization> resourceUtilization,
                                 std::uint64_t requestId, boost::asio::io_context& ioContext,
                                 const DataCallback& onData);
  ~LocalResourceUtilizationStream() override;

  // Takes the baseline sample (its error means the stream never starts), then starts sampling.
  core::Error init() override;

  // Between two samples.
  static constexpr long kSamplingPeriodMicroseconds = 3000000;

 protected:
  // No further report after it, not even a completing one.
  void stop() override;

 private:
  void startTimer();
  void onTimer(const boost::system::error_code& error);

  std::unique_ptr<ResourceUtilization> resourceUtilization_;
  std::mutex timerMutex_;
  boost::asio::deadline_timer timer_;
  std::atomic<bool> stopped_{false};
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_LOCAL_RESOURCE_UTILIZATION_STREAM_HPP
