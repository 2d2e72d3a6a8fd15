#include <plugin_sdk/EntryPoint.hpp>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <shared_core/FileLogDestination.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/User.hpp>

#include <core/BuildVersion.hpp>
#include <core/system/Environment.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/ResourceLimits.hpp>
#include <core/system/Signals.hpp>

#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/PluginMessageHandler.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/CommandLineLogDestination.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <plugin_sdk/OptionsBase.hpp>
#include <plugin_sdk/PluginMetricsCollector.hpp>

namespace job_launcher::impls::entry_point {

namespace {

constexpr int kInvalidArgument = 22;
// Allocations up to this size come from the heap (glibc's largest setting).
constexpr int kLargeBufferHeapLimit = 32 << 20;
constexpr int kHeapKeptAtTop = 8 << 20;
constexpr int kNoSuchPath = 2;
const char* const kVersionFlag = "--version";

bool s_stopRequested = false;
std::mutex s_stopMutex;
std::condition_variable s_stopCondition;
std::string s_stderrDestinationId;
// What the launcher decides about the plugin's answers, from the options.
std::string s_clusterName;
std::uint32_t s_maxMessageSize = plugins::PluginMessageHandler::kDefaultMaxMessageSize;

void requestStop() {
  {
    std::lock_guard<std::mutex> lock(s_stopMutex);
    s_stopRequested = true;
  }
  s_stopCondition.notify_all();
}

void onSignal(int signal) {
  core::log::logInfoMessage("Received signal " + std::to_string(signal), ERROR_LOCATION);
  requestStop();
}

void onFrameworkError(const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  core::log::logErrorMessage(
      "Received fatal error while attempting to communicate with Job Launcher Framework.",
      ERROR_LOCATION);
  requestStop();
}

// While the Api starts, nothing reads the plugin's input and the communicator's context, which
// handles the signals, does not run yet: a start-up that reads many job files would outlive a
// launcher that stopped it or went away (and keep holding what it locked). This thread
// watches both until the communicator takes over. The input is only watched for its end (a
// copy of the descriptor, never read), so a request already waiting there stays for the
// communicator.
class StartupWatch {
 public:
  StartupWatch() : signals_(context_), input_(context_) {
    boost::system::error_code error;
    signals_.add(SIGINT, error);
    if (!error)
      signals_.add(SIGTERM, error);
    if (!error) {
      signals_.async_wait([](const boost::system::error_code& waitError, int signal) {
        if (!waitError)
          onSignal(signal);
      });
    }
    const int input = ::dup(STDIN_FILENO);
    if (input >= 0)
      input_.assign(input, error);
    // A descriptor the reactor cannot watch (a regular file) completes with an error and ends
    // nothing.
    if (input_.is_open()) {
      input_.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                        [](const boost::system::error_code& waitError) {
                          if (waitError)
                            return;
                          core::log::logInfoMessage(
                              "The launcher closed the plugin's input while the plugin was "
                              "starting",
                              ERROR_LOCATION);
                          requestStop();
                        });
    }
    thread_ = std::thread([this] { context_.run(); });
  }
  ~StartupWatch() {
    context_.stop();
    thread_.join();
  }
  StartupWatch(const StartupWatch&) = delete;
  StartupWatch& operator=(const StartupWatch&) = delete;

 private:
  boost::asio::io_context context_;
  boost::asio::signal_set signals_;
  boost::asio::posix::stream_descriptor input_;
  std::thread thread_;
};

std::string versionText(int argc, char** argv, const std::string& programId) {
  const core::Version apiVersion{plugins::BootstrapResponse::kMajorVersion,
                                 plugins::BootstrapResponse::kMinorVersion,
                                 plugins::BootstrapResponse::kPatchVersion};
  const std::string executable = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  return "Plugin " + programId + "\n" + core::build::versionText(apiVersion, executable);
}

core::ProgramStatus readOptions(int argc, char** argv, OptionsBase* options) {
  std::ostringstream warnings;
  const core::ProgramStatus status = options->read(argc, argv, warnings);
  if (!warnings.str().empty())
    core::program_options::reportWarnings(warnings.str(), ERROR_LOCATION);
  return status;
}

// The largest message the launcher reads from its plugins, its max-message-size: the launcher
// names its configuration file on the plugin's command line.
std::uint32_t launcherMaxMessageSize(const std::string& launcherConfigFile) {
  if (launcherConfigFile.empty())
    return plugins::PluginMessageHandler::kDefaultMaxMessageSize;
  FileConfig config(launcherConfigFile);
  if (core::Error error = config.load()) {
    error.addOrUpdateProperty(
        "description", "Could not read max-message-size, so answers are kept to " +
                           std::to_string(plugins::PluginMessageHandler::kDefaultMaxMessageSize) +
                           " bytes");
    core::log::logErrorAsWarning(error);
    return plugins::PluginMessageHandler::kDefaultMaxMessageSize;
  }
  return config.maxMessageSize();
}

core::ProgramStatus exitWith(core::Error error, const std::string& description) {
  error.addOrUpdateProperty("description", description);
  core::log::logError(error, ERROR_LOCATION);
  return core::ProgramStatus(true, error.getCode());
}

// A missing path is created first; as root the path is then handed to the server user and
// privilege lowered, whether or not it existed, so that a first start does not serve requests
// as root over files a later start cannot touch.
core::ProgramStatus prepareScratchPath(const OptionsBase& options) {
  const core::FilePath scratchPath(options.scratchPath());
  if (!scratchPath.exists()) {
    if (core::Error error = scratchPath.ensureDirectory()) {
      core::log::logErrorMessage(
          "Invalid scratch path " + options.scratchPath() + " - please ensure that it exists",
          ERROR_LOCATION);
      return core::ProgramStatus(true, kNoSuchPath);
    }
  }

  if (core::system::realUserIsRoot()) {
    if (core::Error error = core::system::restoreRootPriv())
      return exitWith(error, "Could not restore root privilege");
    core::system::User serverUser;
    if (core::Error error = core::system::User::getUserByName(options.serverUser(), &serverUser)) {
      return exitWith(error,
                      "Could not retrieve server user details. Please ensure that the server "
                      "user \"" +
                          options.serverUser() + "\" exists");
    }
    if (core::Error error = scratchPath.changeOwnership(serverUser, false)) {
      core::log::logWarningMessage("Could not change ownership of scratch path " +
                                       options.scratchPath() + " to server user " +
                                       options.serverUser(),
                                   ERROR_LOCATION);
    }
    if (core::Error error = core::system::temporarilyDropPriv(options.serverUser(), true))
      return exitWith(error, "Could not lower privilege");
  }

  if (core::Error error = scratchPath.changeFileMode(core::Mode755, false)) {
    core::log::logWarningMessage("Could not set permissions on scratch path (" +
                                     options.scratchPath() +
                                     ")- it is recommended to set them to rwxr-xr-x",
                                 ERROR_LOCATION);
  }
  return core::ProgramStatus::run();
}

void runPreStop(ApiBase& api) {
  core::log::logInfoMessage("Running pre-stop cleanup...", ERROR_LOCATION);
  try {
    api.onPreStop();
  } catch (const std::exception& e) {
    core::log::logErrorMessage(std::string("onPreStop threw std::exception: ") + e.what(),
                               ERROR_LOCATION);
  } catch (...) {
    core::log::logErrorMessage("onPreStop threw non-std::exception", ERROR_LOCATION);
  }
}

}  // namespace

bool stopRequested() {
  std::lock_guard<std::mutex> lock(s_stopMutex);
  return s_stopRequested;
}

core::ProgramStatus initialize(int argc, char** argv, const std::string& programId,
                               OptionsBase* options,
                               std::shared_ptr<FrameworkCommunicator>& communicator) {
  // Job lists are written into buffers of up to several megabytes. glibc maps such a buffer
  // anew for each allocation (or trims it off the heap at its free), so every listing faulted
  // its pages in again; kept in the heap, freed buffers serve the next listings. What is free
  // at the top of a heap beyond kHeapKeptAtTop still goes back: a thread's heap is at most
  // 64 MiB, so a larger figure would keep every thread's peak (the copies of large
  // submissions, a few times 5 MiB each) for good.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBufferHeapLimit);
  ::mallopt(M_TRIM_THRESHOLD, kHeapKeptAtTop);
  core::log::setProgramId(programId);
  const std::string version = versionText(argc, argv, programId);
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string(argv[i]) == kVersionFlag) {
      std::cout << version;
      std::cout.flush();
      return core::ProgramStatus::exitSuccess();
    }
  }

  if (options->isCommandLineMode(argc, argv)) {
    core::log::addLogDestination(std::make_shared<CommandLineLogDestination>(
        core::system::generateShortUuid(), core::log::LogLevel::INFO));
    return readOptions(argc, argv, options);
  }

  // Without its logging.conf destinations the plugin still logs to standard error, added
  // below; the reason is logged once that destination is there.
  const core::Error logSetupError =
      core::system::initializeLog(programId, core::log::LogLevel::INFO, true);
  core::log::logInfoMessage(version, ERROR_LOCATION);

  if (!core::log::hasStderrLogDestination()) {
    const std::string id = core::system::generateShortUuid();
    core::log::addLogDestination(std::make_shared<core::log::StderrLogDestination>(
        id, core::log::LogLevel::INFO, core::log::LogMessageFormatType::PRETTY, false));
    s_stderrDestinationId = id;
  }
  if (logSetupError)
    core::log::logError(logSetupError, ERROR_LOCATION);

  const core::ProgramStatus status = readOptions(argc, argv, options);
  if (status.exit())
    return status;
  s_clusterName = options->pluginName();
  s_maxMessageSize = launcherMaxMessageSize(options->launcherConfigFile());

  if (options->threadPoolSize() < 2) {
    core::log::logErrorMessage(
        "thread-pool-size must be set to at least 2. It is recommended to use the default "
        "setting.",
        ERROR_LOCATION);
    return core::ProgramStatus(true, kInvalidArgument);
  }

  const core::ProgramStatus scratch = prepareScratchPath(*options);
  if (scratch.exit())
    return scratch;

  if (options->enableDebugLogging()) {
    core::log::addLogDestination(std::make_shared<core::log::FileLogDestination>(
        core::system::generateShortUuid(), core::log::LogLevel::DEBUG,
        core::log::LogMessageFormatType::PRETTY, programId + "-debug",
        core::log::FileLogOptions(core::FilePath(options->loggingDir())), false));
  }

  communicator = std::make_shared<FrameworkCommunicator>(
      static_cast<int>(options->heartbeatIntervalSeconds()),
      static_cast<int>(options->threadPoolSize()), onFrameworkError);
  return core::ProgramStatus::run();
}

int run(const std::shared_ptr<ApiBase>& api,
        const std::shared_ptr<FrameworkCommunicator>& communicator,
        const std::shared_ptr<PluginMetricsCollector>& metricsCollector) {
  if (core::Error error = core::system::ignoreSignal(core::system::SigPipe))
    core::log::logError(error, ERROR_LOCATION);

  boost::asio::signal_set signals(communicator->ioContext());
  boost::system::error_code signalError;
  signals.add(SIGINT, signalError);
  if (!signalError)
    signals.add(SIGTERM, signalError);
  if (signalError) {
    // Without the set the signals keep their default effect and still end the plugin.
    core::log::logErrorMessage("Could not handle SIGINT and SIGTERM: " + signalError.message(),
                               ERROR_LOCATION);
  }
  signals.async_wait([](const boost::system::error_code& error, int signal) {
    if (!error)
      onSignal(signal);
  });

  // What was already started is stopped before a failed start ends the run.
  const auto failStart = [&](const core::Error& error) {
    core::log::logError(error, ERROR_LOCATION);
    if (metricsCollector)
      metricsCollector->stop();
    communicator->stop();
    communicator->join();
    return 1;
  };

  if (core::Error error = core::system::enableCoreDumps())
    return failStart(error);
  api->setMessageLimit(s_clusterName, s_maxMessageSize);
  core::Error initError;
  {
    StartupWatch watch;
    initError = api->init();
  }
  if (stopRequested()) {
    // Stopped while starting: nothing is read or answered any more. An init that completed
    // is cleaned up as after any stop; one that gave up has settled nothing to clean.
    const std::string reason = initError ? initError.getProperty("description") : std::string();
    core::log::logInfoMessage(
        reason.empty() ? "Stopped while starting" : "Stopped while starting: " + reason,
        ERROR_LOCATION);
    if (!initError)
      runPreStop(*api);
    communicator->stop();
    communicator->join();
    return 0;
  }
  if (initError)
    return failStart(initError);
  if (core::Error error = communicator->start())
    return failStart(error);
  if (metricsCollector) {
    if (core::Error error = metricsCollector->start())
      return failStart(error);
  }

  if (!s_stderrDestinationId.empty())
    core::log::removeLogDestination(s_stderrDestinationId);

  {
    std::unique_lock<std::mutex> lock(s_stopMutex);
    s_stopCondition.wait(lock, [] { return s_stopRequested; });
  }

  runPreStop(*api);

  // Responses queued by the pre-stop cleanup still reach the launcher meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  core::log::logInfoMessage("Stopping plugin...", ERROR_LOCATION);
  if (metricsCollector)
    metricsCollector->stop();
  communicator->stop();
  communicator->join();
  return 0;
}

int run(const std::shared_ptr<ApiBase>& api,
        const std::shared_ptr<FrameworkCommunicator>& communicator) {
  return run(api, communicator, nullptr);
}

}  // namespace job_launcher::impls::entry_point
