// A plugin reduced to its communicator, for tests that talk to it over real pipes.
//
//   sdk-test-plugin <heartbeat seconds> <thread pool size> [cluster info padding bytes]
//
// Handlers: ClusterInfo answers a fixed cluster description, its "config" array padded with
// strings up to the given number of bytes; JobNetwork is registered empty; JobControl throws,
// so that a faulty handler can be seen not to stop the plugin. Logs go to standard error at
// TRACE. Runs until the communicator reports a fatal error or SIGTERM arrives, then stops,
// joins and exits 0.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/json/Json.hpp>

#include <plugin_sdk/FrameworkCommunicator.hpp>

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

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const int heartbeatSeconds = parseArgument(argv[1], 0);
  const int poolSize = parseArgument(argv[2], 2);
  const int padding = argc > 3 ? parseArgument(argv[3], 0) : 0;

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
      [weak, config, &responseId](const std::shared_ptr<plugins::ClusterInfoRequest>& request) {
        auto self = weak.lock();
        if (!self)
          return;
        core::json::Array queues;
        queues.push_back("default");
        self->sendResponse(plugins::ClusterInfoResponse(request->getRequestId(), ++responseId,
                                                        false, queues, config, core::json::Array(),
                                                        core::json::Array(), core::json::Array()));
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
