// A test plugin, for tests that talk to it over real pipes. Two ways to run it:
//
//   sdk-test-plugin <heartbeat seconds> <thread pool size> [cluster info padding bytes]
//                   [extra queue name, any bytes]
//
// runs the communicator alone (below). Started with options instead (the launcher's argument
// list, see OptionsBase), it is a whole plugin on the SDK entry point with an Api that
// overrides nothing but its factories, plus these test-only options:
//   --test-command-line-mode      one-shot command: logs a few sample lines and exits 0
//   --test-metrics-failures N     the first N metrics collections fail
//   --test-pre-stop-response 1    the pre-stop cleanup queues an error response, code 0,
//                                 message "pre-stop cleanup"
//   --test-init-fails 1           the Api's init fails with "test init failure"
//   --test-init-seconds N         the Api's init takes N seconds, like one that reads many job
//                                 files, and gives up early when the plugin is asked to stop
//   --test-drastel-path PATH      the sandbox helper that output file tails run through
//
// A job submitted with "stdoutFile" or "stderrFile" has its output served by a file output
// stream: the output type of the request picks the files, the tails follow them unless the job
// has already ended, and the configuration entry "test-output-find-timeout" gives the seconds
// the files may take to appear (default 30). Other jobs get a stream that reports "started"
// and "ended".
//
// Communicator alone: ClusterInfo answers a fixed cluster description, its "config" array padded
// with strings up to the given number of bytes; JobState answers {"requestId":N,"body":"..."}
// through sendResponseParts, its body the padding's number of digits (0 to 9, again and again)
// kept in a text of its own that overwrites itself with 'X' when let go; JobNetwork is
// registered empty; JobControl throws, so that a faulty handler can be seen not to stop the
// plugin. Logs go to standard error at TRACE. Runs until the communicator reports a fatal error
// or SIGTERM arrives, then stops, joins and exits 0.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/json/Json.hpp>

#include <core/system/AsioProcessSupervisor.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FileOutputStream.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/OptionsBase.hpp>
#include <plugin_sdk/OutputStream.hpp>
#include <plugin_sdk/PluginMetricsCollector.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

namespace {

using job_launcher::impls::FrameworkCommunicator;
using job_launcher::impls::RequestHandlerFunction;
namespace plugins = job_launcher::plugins;

int parseArgument(const char* text, int fallback) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1 << 30)
    return fallback;
  return static_cast<int>(value);
}

core::json::Array paddedArray(int bytes) {
  core::json::Array array;
  const std::string chunk(1000, 'c');
  for (int written = 0; written < bytes; written += static_cast<int>(chunk.size()))
    array.push_back(chunk);
  return array;
}

}  // namespace

namespace sdk_plugin {

using namespace job_launcher::impls;
namespace po = boost::program_options;

const char* const kCommandLineModeFlag = "--test-command-line-mode";

class TestOptions : public OptionsBase {
 public:
  TestOptions() : OptionsBase("/nonexistent/sdk-test-plugin.conf") {}

  bool isCommandLineMode(int argc, char* const* argv) const override {
    for (int i = 0; i < argc; ++i) {
      if (std::string(argv[i]) == kCommandLineModeFlag)
        return true;
    }
    return false;
  }

  int metricsFailures() const { return metricsFailures_; }
  bool preStopResponse() const { return preStopResponse_; }
  bool initFails() const { return initFails_; }
  int initSeconds() const { return initSeconds_; }
  const std::string& drastelPath() const { return drastelPath_; }

 protected:
  core::ProgramStatus readImpl(int argc, char* const* argv, const std::string& configFile,
                               std::ostream&, po::options_description& options) override {
    bool commandLineMode = false;
    options.add_options()("test-command-line-mode", po::bool_switch(&commandLineMode),
                          "one-shot command")("test-metrics-failures",
                                              po::value<int>(&metricsFailures_)->default_value(0),
                                              "metrics collections that fail first")(
        "test-pre-stop-response", po::value<bool>(&preStopResponse_)->default_value(false),
        "queue a response in the pre-stop cleanup")(
        "test-init-fails", po::value<bool>(&initFails_)->default_value(false),
        "make the Api's init fail")("test-init-seconds",
                                    po::value<int>(&initSeconds_)->default_value(0),
                                    "how long the Api's init takes")(
        "test-drastel-path", po::value<std::string>(&drastelPath_)->default_value(""),
        "the sandbox helper");
    core::program_options::OptionsDescription description("sdk-test-plugin", configFile);
    description.commandLine.add(options);
    description.configFile.add(options);
    return core::program_options::read(description, argc, argv, nullptr, nullptr, false, true);
  }

 private:
  int metricsFailures_ = 0;
  bool preStopResponse_ = false;
  bool initFails_ = false;
  int initSeconds_ = 0;
  std::string drastelPath_;
};

// Reports "started" when started and "ended" followed by the final chunk when its job ends.
class TestOutputStream : public OutputStream {
 public:
  using OutputStream::OutputStream;
  core::Error init() override {
    reportOutput(StandardOutput, "started\n");
    return core::Success();
  }
  void endStream() override {
    reportOutput(StandardOutput, "ended\n");
    reportComplete();
  }

 protected:
  void stop() override {}
};

// Starts only for a running job, then reports one sample.
class TestResourceStream : public ResourceUtilizationStream {
 public:
  TestResourceStream(std::uint64_t requestId, boost::asio::io_context& ioContext,
                     const DataCallback& onData, bool running)
      : ResourceUtilizationStream(requestId, ioContext, onData), running_(running) {}
  core::Error init() override {
    if (!running_)
      return core::systemError(3, "job is not running", ERROR_LOCATION);
    core::json::Object sample;
    sample.insert("cpuPercent", 1.5);
    reportData(sample, false);
    return core::Success();
  }

 protected:
  void stop() override {}

 private:
  const bool running_;
};

class TestApi : public ApiBase {
 public:
  TestApi(std::shared_ptr<IFrameworkCommunicator> communicator, const TestOptions& options)
      : ApiBase(std::move(communicator)),
        metricsFailures_(options.metricsFailures()),
        preStopResponse_(options.preStopResponse()),
        initFails_(options.initFails()),
        initSeconds_(options.initSeconds()),
        supervisor_(communicator_->ioContext()) {}

  core::Error init() override {
    if (core::Error error = ApiBase::init())
      return error;
    if (initFails_)
      return core::systemError(5, "test init failure", ERROR_LOCATION);
    if (initSeconds_ > 0)
      core::log::logInfoMessage("Test init started", ERROR_LOCATION);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(initSeconds_);
    while (std::chrono::steady_clock::now() < until) {
      if (entry_point::stopRequested())
        return core::systemError(ECANCELED, "test init stopped", ERROR_LOCATION);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return core::Success();
  }

  void onPreStop() override {
    // Following tails would outlive the plugin.
    supervisor_.terminateAll();
    if (preStopResponse_)
      communicator_->sendResponse(
          plugins::ErrorResponse(0, nextResponseId(), 0, "pre-stop cleanup"));
  }

 protected:
  std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override {
    return std::make_shared<JobStatusNotifier>();
  }
  std::shared_ptr<JobRepository> createJobRepository() override {
    return std::make_shared<JobRepository>();
  }
  // Stores the job under the next number, "Pending" unless its configuration entry
  // "test-initial-status" names another status (any text, also one in the wrong case), and
  // answers with the job as stored.
  void submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) override {
    core::json::Object stored;
    {
      JobLock lock = job->acquireLock();
      job->id = std::to_string(++lastJobId_);
      std::string status;
      job->status = job->getJobConfigValue("test-initial-status", &status) ? status : "Pending";
      stored = job->toJson();
    }
    jobRepository_->addJob(job);
    sendSubmittedJob(request->getRequestId(), stored);
  }

  // Answers, then moves the job to the status the operation leads to through the notifier:
  // suspend "Suspended", resume "Running", stop "Finished", kill "Killed", cancel "Canceled".
  // Like a plugin whose back end takes controls at any time, it serialises nothing but the
  // job's own lock.
  void controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) override {
    static const char* const kStatuses[] = {"Suspended", "Running", "Finished", "Killed",
                                            "Canceled"};
    communicator_->sendResponse(plugins::JobControlResponse(
        request->getRequestId(), nextResponseId(), "operation done", true));
    JobLock lock = job->acquireLock();
    const std::string status = kStatuses[request->getOperation()];
    const auto now = boost::posix_time::microsec_clock::universal_time();
    if (isFinalJobStatus(status))
      jobStatusNotifier_->endJob(lock, job, status, now, std::string(), std::string());
    else
      jobStatusNotifier_->updateJobStatus(lock, job, status, now, std::string(), std::string());
  }

  // Tells the tests how many output streams are registered, so that they can wait for one.
  void getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request, JobPtr) override {
    std::size_t streams = 0;
    {
      std::shared_lock<std::shared_mutex> lock(outputStreamsMutex_);
      streams = outputStreams_.size();
    }
    communicator_->sendResponse(
        plugins::ErrorResponse(request->getRequestId(), nextResponseId(), 0,
                               "network reached; output streams " + std::to_string(streams)));
  }

  std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) override {
    std::weak_ptr<ApiBase> weak = weak_from_this();
    const std::uint64_t requestId = request->getRequestId();
    auto onData = [weak, requestId, jobId = job->id](core::json::Object& output, bool complete) {
      onOutputDataCallback(weak, requestId, jobId, output, complete);
    };
    auto onError = [weak, requestId, jobId = job->id]() {
      onOutputErrorCallback(weak, requestId, jobId);
    };
    JobLock lock = job->acquireLock();
    if (job->stdoutFile.empty() && job->stderrFile.empty())
      return std::make_shared<TestOutputStream>(onData, onError);

    const int type = request->getOutputType();
    const std::string stdoutFile = type == StandardError ? std::string() : job->stdoutFile;
    const std::string stderrFile = type == StandardOutput ? std::string() : job->stderrFile;
    const bool ended = isFinalJobStatus(job->status);
    std::string timeoutText;
    std::uint64_t timeoutSeconds = 30;
    if (job->getJobConfigValue("test-output-find-timeout", &timeoutText))
      timeoutSeconds = std::strtoull(timeoutText.c_str(), nullptr, 10);
    return std::make_shared<FileOutputStream>(
        supervisor_, !ended, job->user, core::FilePath(stdoutFile), core::FilePath(stderrFile),
        communicator_->ioContext(), onData, onError, timeoutSeconds);
  }

  std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) override {
    std::weak_ptr<ApiBase> weak = weak_from_this();
    const std::uint64_t requestId = request->getRequestId();
    bool running = false;
    std::string jobId;
    {
      JobLock lock = job->acquireLock();
      running = job->status == "Running";
      jobId = job->id;
    }
    return std::make_shared<TestResourceStream>(
        requestId, communicator_->ioContext(),
        [weak, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                 core::json::Object& sample, bool complete) {
          onResourceDataCallback(weak, requestId, jobId, sequences, sample, complete);
        },
        running);
  }

  core::Result<plugins::MetricsResponse> getImplMetrics() override {
    if (metricsFailures_.fetch_sub(1) > 0)
      return core::unexpected(core::systemError(5, "metrics source unavailable", ERROR_LOCATION));
    return ApiBase::getImplMetrics();
  }

 private:
  std::atomic<int> metricsFailures_;
  std::atomic<int> lastJobId_{0};
  const bool preStopResponse_;
  const bool initFails_;
  const int initSeconds_;
  core::system::AsioProcessSupervisor supervisor_;
};

void runCommand() {
  core::log::logInfoMessage("plain message; cut here", ERROR_LOCATION);
  core::log::logInfoMessage("first line\nsecond line");
  core::log::logWarningMessage("warning text");
  core::log::logError(core::systemError(2, "the description text", ERROR_LOCATION), ERROR_LOCATION);
  core::log::logDebugMessage("debug text");
}

int main(int argc, char** argv) {
  static TestOptions options;
  std::shared_ptr<FrameworkCommunicator> communicator;
  const core::ProgramStatus status =
      entry_point::initialize(argc, argv, "sdk-test-plugin", &options, communicator);
  if (status.exit())
    return status.exitCode();
  if (options.isCommandLineMode(argc, argv)) {
    runCommand();
    return 0;
  }
  if (!options.drastelPath().empty())
    process_spawning::setDrastelPath(options.drastelPath());
  auto api = std::make_shared<TestApi>(communicator, options);
  // Always given: an interval of 0 must leave it idle by itself.
  auto collector = std::make_shared<PluginMetricsCollector>(
      communicator, api, std::chrono::seconds(options.pluginMetricsIntervalSeconds()));
  core::log::logDebugMessage("Test plugin set up");
  return entry_point::run(api, communicator, collector);
}

}  // namespace sdk_plugin

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0)
    return sdk_plugin::main(argc, argv);
  if (argc < 3)
    return 2;
  const int heartbeatSeconds = parseArgument(argv[1], 0);
  const int poolSize = parseArgument(argv[2], 2);
  const int padding = argc > 3 ? parseArgument(argv[3], 0) : 0;
  const std::string extraQueue = argc > 4 ? argv[4] : "";

  core::log::setProgramId("sdk-test-plugin");
  core::log::setLogLevel(core::log::LogLevel::TRACE);
  core::log::addLogDestination(std::make_shared<core::log::StderrLogDestination>(
      "stderr", core::log::LogLevel::TRACE, core::log::LogMessageFormatType::PRETTY, false));

  // SIGTERM is taken by sigtimedwait below; the service threads start with it blocked too.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<bool> failed{false};
  auto communicator = std::make_shared<FrameworkCommunicator>(
      heartbeatSeconds, poolSize, [&failed](const core::Error& error) {
        core::log::logErrorMessage("Fatal communicator error: " + error.asString());
        failed = true;
      });

  std::weak_ptr<FrameworkCommunicator> weak = communicator;
  const core::json::Array config = paddedArray(padding);
  std::atomic<std::uint64_t> responseId{0};
  communicator->registerRequestHandler(RequestHandlerFunction<plugins::ClusterInfoRequest>(
      [weak, config, extraQueue,
       &responseId](const std::shared_ptr<plugins::ClusterInfoRequest>& request) {
        auto self = weak.lock();
        if (!self)
          return;
        core::json::Array queues;
        queues.push_back("default");
        if (!extraQueue.empty())
          queues.push_back(extraQueue);
        self->sendResponse(plugins::ClusterInfoResponse(request->getRequestId(), ++responseId,
                                                        false, queues, config, core::json::Array(),
                                                        core::json::Array(), core::json::Array()));
      }));
  communicator->registerRequestHandler(RequestHandlerFunction<plugins::JobStateRequest>(
      [weak, padding](const std::shared_ptr<plugins::JobStateRequest>& request) {
        auto self = weak.lock();
        if (!self)
          return;
        auto* digits = new std::string(static_cast<std::size_t>(padding), '0');
        for (std::size_t i = 0; i < digits->size(); ++i)
          (*digits)[i] = static_cast<char>('0' + i % 10);
        // Whoever holds the body last lets it go: a byte the reader gets after that shows.
        std::shared_ptr<const std::string> body(digits, [](const std::string* text) {
          std::fill(const_cast<char*>(text->data()), const_cast<char*>(text->data()) + text->size(),
                    'X');
          delete text;
        });
        self->sendResponseParts(
            R"({"requestId":)" + std::to_string(request->getRequestId()) + R"(,"body":")",
            std::move(body), R"("})");
      }));
  communicator->registerRequestHandler(RequestHandlerFunction<plugins::JobNetworkRequest>());
  communicator->registerRequestHandler(RequestHandlerFunction<plugins::JobControlRequest>(
      [](const std::shared_ptr<plugins::JobControlRequest>&) {
        throw std::runtime_error("job control is broken in this plugin");
      }));

  if (core::Error error = communicator->start()) {
    core::log::logError(error);
    communicator->join();
    return 1;
  }

  const timespec tick{0, 50 * 1000 * 1000};
  while (!failed) {
    if (sigtimedwait(&signals, nullptr, &tick) == SIGTERM)
      break;
  }
  communicator->stop();
  communicator->join();
  core::log::logInfoMessage("Test plugin exiting");
  return 0;
}
