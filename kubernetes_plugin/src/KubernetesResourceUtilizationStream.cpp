/*
 * Polls the Kubernetes API for the CPU and memory use of a job's pod and hands the readings to the
 * stream's data callback. A round goes from getMetrics through onPods and onPodMetrics to
 * scheduleNextPoll, whose timer starts the next round. Missing pods or figures lead to a retry,
 * while other failures end the stream in onError. pollMutex_ guards pollStopped_, and once that
 * flag is set no new wait is armed. The object must be owned by a shared_ptr before init, because
 * the request callbacks and the timer take their pointers from it.
 */
#include <kubernetes_plugin/KubernetesResourceUtilizationStream.hpp>

#include <cerrno>
#include <cmath>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <core/Timer.hpp>
#include <core/json/JsonRpcErrors.hpp>

#include <kubernetes_client/PodContainers.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The wait while there is nothing to measure yet: no pod, no container figures, no figures.
const boost::posix_time::seconds kRetrySpan(10);

// JSON has no number for NaN or infinity, so such a value becomes 0 before it reaches a sample.
double finiteOrZero(double value) {
  return std::isfinite(value) ? value : 0;
}

}  // namespace

KubernetesResourceUtilizationStream::KubernetesResourceUtilizationStream(
    const std::string& jobId, std::uint64_t requestId,
    std::shared_ptr<IKubernetesApi> kubernetesApi, const DataCallback& onData, Settings settings)
    : ResourceUtilizationStream(requestId, kubernetesApi->getIoContext(), onData),
      jobName_(jobId),
      kubernetesApi_(std::move(kubernetesApi)) {
  // The parameter was moved from in the initializer list, after the base class had used it, so the
  // body has to go through the member.
  boost::asio::io_context& ioContext = kubernetesApi_->getIoContext();
  pollTimer_ = settings.timerFactory ? settings.timerFactory(ioContext)
                                     : std::make_shared<core::Timer>(ioContext);
}

KubernetesResourceUtilizationStream::~KubernetesResourceUtilizationStream() = default;

// The result is a percentage of one core, so "1500000000n" gives 150 and a container on several
// cores can pass 100. A number that does not parse counts as 0.
double KubernetesResourceUtilizationStream::cpuPercent(const std::string& quantity) {
  // The metrics API reports container CPU in nanocores; dividing keeps the decimal figures
  // exact ("250m" is 25, not 25.000000000000004).
  double divisor = 1;
  std::string number = quantity;
  if (!number.empty()) {
    switch (number.back()) {
      case 'n':
        divisor = 1e9;
        break;
      case 'u':
        divisor = 1e6;
        break;
      case 'm':
        divisor = 1e3;
        break;
      default:
        break;
    }
    // A divisor of 1 also means that no known suffix was found. Any other trailing letter stays in
    // the text and is left for parseDouble to judge.
    if (divisor != 1)
      number.pop_back();
  }
  const std::optional<double> value = core::safe_convert::parseDouble(number);
  if (!value)
    return 0;
  // Multiplying first turns "250m" into 25000 / 1000. A huge number can overflow to infinity in
  // that step, which finiteOrZero turns into 0.
  return finiteOrZero(*value * 100 / divisor);
}

// Accepts digits, then at most one letter of EPGTMK, then at most one "i". Plain "134217728" is
// bytes and gives 128. A sign, a decimal point or a lower-case "k" yields no value.
std::optional<double> KubernetesResourceUtilizationStream::memoryMiB(const std::string& quantity) {
  std::size_t digits = 0;
  while (digits < quantity.size() && quantity[digits] >= '0' && quantity[digits] <= '9')
    ++digits;
  if (digits == 0)
    return std::nullopt;
  std::string suffix;
  std::size_t at = digits;
  if (at < quantity.size() && std::string("EPGTMK").find(quantity[at]) != std::string::npos)
    suffix = quantity[at++];
  bool binary = false;
  if (at < quantity.size() && quantity[at] == 'i') {
    binary = true;
    ++at;
  }
  // Leftover characters reject the whole quantity, so "12Mix" is not read as 12Mi.
  if (at != quantity.size())
    return std::nullopt;
  const std::optional<double> number = core::safe_convert::parseDouble(quantity.substr(0, digits));
  if (!number)
    return std::nullopt;
  double bytes = *number;
  // A trailing "i" without a letter multiplies by nothing.
  if (!suffix.empty())
    bytes *= getQuantityMultiplier(suffix + (binary ? "i" : ""));
  // The arithmetic is in double, so a very long run of digits does not wrap around but can reach
  // infinity, which the next check refuses.
  const double mebibytes = bytes / 1024 / 1024;
  if (!std::isfinite(mebibytes))
    return std::nullopt;
  return mebibytes;
}

// The two figures fail differently: CPU is in the sample even when it could not be read, as 0,
// while unreadable memory leaves out its key and is logged.
core::json::Object KubernetesResourceUtilizationStream::makeSample(const std::string& cpu,
                                                                   const std::string& memory) {
  core::json::Object sample;
  sample.insert("cpuPercent", cpuPercent(cpu));
  if (std::optional<double> mebibytes = memoryMiB(memory))
    sample.insert("virtualMemory", *mebibytes);
  else
    core::log::logErrorMessage("Could not parse Kubernetes memory usage: " + memory,
                               ERROR_LOCATION);
  return sample;
}

// Success only means that the first round was requested. A failing request shows up later, through
// onError.
core::Error KubernetesResourceUtilizationStream::init() {
  getMetrics();
  return core::Success();
}

// Flag and cancel share one lock with scheduleNextPoll, so a wait is either armed before this and
// cancelled here, or refused. A request under way is not cancelled; its answer is dropped in
// emitResourceUtilization.
void KubernetesResourceUtilizationStream::stop() {
  std::lock_guard<std::mutex> guard(pollMutex_);
  pollStopped_ = true;
  pollTimer_->cancel();
}

// Takes pollMutex_, which is not recursive, so a caller must not already hold it.
bool KubernetesResourceUtilizationStream::stopped() {
  std::lock_guard<std::mutex> guard(pollMutex_);
  return pollStopped_;
}

void KubernetesResourceUtilizationStream::getMetrics() {
  // The callbacks share ownership, so the stream outlives its owner's pointer while a request
  // still holds them.
  std::shared_ptr<KubernetesResourceUtilizationStream> self = shared_from_this();
  kubernetesApi_->listJobPods(
      jobName_, [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) { self->onError(error); });
}

void KubernetesResourceUtilizationStream::onPods(const core::json::Array& pods) {
  // A job may have no pod yet, so an empty list is a reason to wait and not an error. With several
  // pods, the first one is measured.
  if (pods.isEmpty()) {
    scheduleNextPoll(kRetrySpan);
    return;
  }
  const core::json::Value first = pods[0];
  std::string podName;
  core::Error error =
      first.isObject()
          ? getKubernetesObjectName(first.getObject(), &podName)
          : core::Error(core::json::JsonRpcErrorCode::ParamTypeMismatch, ERROR_LOCATION);
  if (error) {
    onError(error);
    return;
  }
  std::shared_ptr<KubernetesResourceUtilizationStream> self = shared_from_this();
  kubernetesApi_->getPodMetrics(
      podName, [self](const core::json::Object& podMetrics) { self->onPodMetrics(podMetrics); },
      [self](const core::Error& metricsError) { self->onMetricsError(metricsError); });
}

void KubernetesResourceUtilizationStream::onMetricsError(const core::Error& error) {
  // The metrics API has no figures for a pod it has not measured yet.
  if (error.getProperty("StatusCode") == "404") {
    scheduleNextPoll(kRetrySpan);
    return;
  }
  onError(error);
}

void KubernetesResourceUtilizationStream::onPodMetrics(const core::json::Object& podMetrics) {
  std::string window;
  core::json::Array containers;
  core::Error error = core::json::readObject(podMetrics, "window", window);
  if (!error)
    error = core::json::readObject(podMetrics, "containers", containers);
  if (error) {
    onError(error);
    return;
  }
  if (containers.isEmpty()) {
    scheduleNextPoll(kRetrySpan);
    return;
  }
  // Ends the stream on a malformed container. Capturing a bare this is enough because the lambda
  // is only called within this method.
  const auto notAnObject = [this]() {
    onError(core::Error(core::json::JsonRpcErrorCode::ParamTypeMismatch, ERROR_LOCATION));
  };
  std::optional<core::json::Object> container;
  // A lone container is used whatever its name. Among several, the one named
  // kLauncherContainerName is wanted.
  if (containers.getSize() == 1) {
    if (!containers[0].isObject())
      return notAnObject();
    container = containers[0].getObject();
  } else {
    for (const core::json::Value& element : containers) {
      if (!element.isObject())
        return notAnObject();
      std::string name;
      if (core::Error nameError = core::json::readObject(element.getObject(), "name", name)) {
        // An element without a readable name is logged and passed over, whereas one that is not an
        // object ends the stream.
        core::log::logError(nameError, ERROR_LOCATION);
        continue;
      }
      if (name == kLauncherContainerName) {
        container = element.getObject();
        break;
      }
    }
    // Without a launcher container the first one stands in, so containers "a" and "b" report the
    // figures of "a".
    if (!container) {
      if (!containers[0].isObject())
        return notAnObject();
      container = containers[0].getObject();
    }
  }
  core::json::Object usage;
  std::string cpu;
  std::string memory;
  error = core::json::readObject(*container, "usage", usage);
  if (!error)
    error = core::json::readObject(usage, "cpu", cpu, "memory", memory);
  if (error) {
    onError(error);
    return;
  }
  emitResourceUtilization(cpu, memory);
  // The pause follows the window that the figures cover, not the fixed retry span.
  scheduleNextPoll(boost::posix_time::seconds(kubernetesDurationToSeconds(window)));
}

void KubernetesResourceUtilizationStream::emitResourceUtilization(const std::string& cpu,
                                                                  const std::string& memory) {
  const core::json::Object sample = makeSample(cpu, memory);
  // A stopped stream serves no request any more; its last poll delivers nothing.
  if (stopped())
    return;
  reportData(sample, false);
}

// Every failure that ends the stream comes through here. It is logged even after stop(), but a
// stream that was already stopped gets no final sample.
void KubernetesResourceUtilizationStream::onError(const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  {
    std::lock_guard<std::mutex> guard(pollMutex_);
    if (pollStopped_)
      return;
    // Ended: nothing polls again, and the final sample goes once.
    pollStopped_ = true;
    pollTimer_->cancel();
  }
  // Runs after the lock is released, so a data callback that calls stop() does not lock pollMutex_
  // twice.
  reportData(core::json::Object(), true);
}

void KubernetesResourceUtilizationStream::scheduleNextPoll(
    const boost::posix_time::time_duration& span) {
  std::lock_guard<std::mutex> guard(pollMutex_);
  if (pollStopped_)
    return;
  // Dropping an earlier wait first keeps a single one pending.
  pollTimer_->cancel();
  pollTimer_->expiresFromNow(span);
  // A weak pointer lets the stream be destroyed while a wait is pending; the handler then finds
  // nothing to lock.
  std::weak_ptr<KubernetesResourceUtilizationStream> weak = weak_from_this();
  pollTimer_->asyncWait([weak](const boost::system::error_code& ec) {
    // A cancelled wait does nothing, and takes no lock: cancelling may run it at once.
    if (ec)
      return;
    if (std::shared_ptr<KubernetesResourceUtilizationStream> self = weak.lock())
      self->onPollTimer(ec);
  });
}

void KubernetesResourceUtilizationStream::onPollTimer(const boost::system::error_code&) {
  // The timer may have fired just before stop() cancelled it, so the flag is checked again here.
  if (stopped())
    return;
  getMetrics();
}

}  // namespace job_launcher::impls::kubernetes
