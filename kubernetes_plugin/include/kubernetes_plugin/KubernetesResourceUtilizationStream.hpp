// The resource utilisation stream of a running Kubernetes job: polls the metrics API for the
// PodMetrics of the job's first pod and sends the launcher container's CPU use (percent of one
// core) and memory use (MiB) as one sample per poll, the next poll after the measuring window
// the metrics report (10 s while there is no pod, no container figure or no figure yet). Any
// other failure ends the stream with one final empty sample.
//
// The polls form one chain: each ends in at most one armed wait or in the final sample. The
// stream's own mutex guards the stopped flag and the poll timer, so `stop` (under the base's
// lock) and the client's handlers never both arm it, and a poll in flight at `stop` arms
// nothing. Samples go to the base, whose lock `reportData` takes, with the stream's mutex
// released. The API calls hold the stream by shared pointers, the poll timer only weakly.

#ifndef KUBERNETES_PLUGIN_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/ITimer.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::kubernetes {

class KubernetesResourceUtilizationStream
    : public ResourceUtilizationStream,
      public std::enable_shared_from_this<KubernetesResourceUtilizationStream> {
 public:
  using TimerFactory = std::function<core::TimerPtr(boost::asio::io_context&)>;

  // A seam for tests; empty: a deadline timer on the client's I/O context.
  struct Settings {
    TimerFactory timerFactory;
  };

  KubernetesResourceUtilizationStream(const std::string& jobId, std::uint64_t requestId,
                                      std::shared_ptr<IKubernetesApi> kubernetesApi,
                                      const DataCallback& onData, Settings settings = Settings());
  ~KubernetesResourceUtilizationStream() override;

  // Starts the first poll and returns; every answer comes later on the client's threads.
  core::Error init() override;

  // CPU use in percent of one core from a quantity in nanocores ("n"), microcores ("u"),
  // millicores ("m") or cores (no suffix); 0 for any other text.
  static double cpuPercent(const std::string& quantity);
  // Memory use in MiB from whole bytes with an optional E, P, G, T, M or K suffix and an
  // optional "i"; none for any other text.
  static std::optional<double> memoryMiB(const std::string& quantity);
  // {"cpuPercent", "virtualMemory"}; without the memory (logged at ERROR) when it does not
  // parse.
  static core::json::Object makeSample(const std::string& cpu, const std::string& memory);

 protected:
  // Cancels the wait for the next poll; a poll in flight arms no other.
  void stop() override;

 private:
  void getMetrics();
  void onPods(const core::json::Array& pods);
  void onMetricsError(const core::Error& error);
  void onPodMetrics(const core::json::Object& podMetrics);
  void emitResourceUtilization(const std::string& cpu, const std::string& memory);
  void onError(const core::Error& error);
  void scheduleNextPoll(const boost::posix_time::time_duration& span);
  void onPollTimer(const boost::system::error_code& ec);
  bool stopped();

  const std::string jobName_;
  const std::shared_ptr<IKubernetesApi> kubernetesApi_;
  // The base's own lock and flag serve its stop-once rule; these guard the polls.
  std::mutex pollMutex_;
  bool pollStopped_ = false;
  core::TimerPtr pollTimer_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP
