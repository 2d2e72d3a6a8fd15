#include <core/system/LogSetup.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/SyslogDestination.hpp>

#include <core/BoostErrors.hpp>
#include <core/system/Environment.hpp>
#include <core/system/FileDescriptors.hpp>

namespace core::system {

namespace {

using log::LoggerOptions;
using log::LoggerType;
using log::LogLevel;
using log::LogMessageFormat;

// Process-wide and never destroyed: the detached reload thread may still use it while the
// program's static objects are torn down.
struct LogState {
  boost::recursive_mutex mutex;
  std::shared_ptr<log::LogOptions> options;
  std::string programIdentity;

  std::mutex callbackMutex;
  std::function<void()> callback;

  std::atomic<bool> reloadThreadStarted{false};
};

LogState& state() {
  static LogState* instance = new LogState();
  return *instance;
}

using LogLock = std::unique_lock<boost::recursive_mutex>;

// Takes the log lock; a failure is logged and returned, and the caller skips its guarded work.
Error takeLock(LogLock& lock, const ErrorLocation& location) {
  try {
    lock.lock();
    return Success();
  } catch (const boost::thread_exception& e) {
    Error error(boost::system::error_code(1, boost::thread_error::thread_category()), location);
    error.addProperty("what", e.what());
    log::logError(error, location);
    return error;
  } catch (...) {
    log::logCurrentException(location);
    return unknownError(currentExceptionMessage(), location);
  }
}

log::LogMessageFormatType formatType(LogMessageFormat format) {
  return format == LogMessageFormat::kJson ? log::LogMessageFormatType::JSON
                                           : log::LogMessageFormatType::PRETTY;
}

std::shared_ptr<log::ILogDestination> createDestination(LoggerType type, LogLevel level,
                                                        LogMessageFormat format,
                                                        const LoggerOptions& options,
                                                        bool reloadable) {
  const std::string id = generateShortUuid();
  switch (type) {
    case LoggerType::kStdErr:
      return std::make_shared<log::StderrLogDestination>(id, level, formatType(format), reloadable);
    case LoggerType::kSysLog:
      return std::make_shared<SyslogDestination>(id, level, formatType(format),
                                                 state().programIdentity, reloadable);
    case LoggerType::kFile:
      break;
  }
  // The options follow the type, which the environment could change between two queries; the
  // built-in file options then stand in.
  const auto* fileOptions = std::get_if<log::FileLogOptions>(&options);
  return std::make_shared<log::FileLogDestination>(
      id, level, formatType(format), state().programIdentity,
      fileOptions ? *fileOptions : log::FileLogOptions(log::defaultLogDirectory()), reloadable);
}

void writeToStderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

// Someone starting the program by hand sees where its lines go.
void printLoggingNotice(const std::string& target) {
  if (!stderrIsTerminal())
    return;
  writeToStderr(
      "TTY detected. Printing informational message about logging configuration. "
      "Logging configuration loaded from '" +
      log::LogOptions::configFilePath().getPath() + "'. Logging to '" + target + "'.\n");
}

using Destinations = std::vector<std::pair<std::shared_ptr<log::ILogDestination>, std::string>>;

// The destinations of options that were read successfully, each with its section (empty for
// the default one).
Destinations destinationsOf(const log::LogOptions& options) {
  Destinations destinations;
  const LoggerType type = options.loggerType();
  auto destination = createDestination(type, options.logLevel(), options.logMessageFormat(),
                                       options.loggerOptions(), true);
  if (type == LoggerType::kSysLog) {
    printLoggingNotice("syslog");
  } else if (type == LoggerType::kFile) {
    printLoggingNotice(
        std::static_pointer_cast<log::FileLogDestination>(destination)->getLogFilePath());
  }
  destinations.emplace_back(std::move(destination), std::string());
  for (const std::string& section : options.loggerSections()) {
    destinations.emplace_back(
        createDestination(options.loggerType(section), options.logLevel(section),
                          options.logMessageFormat(section), options.loggerOptions(section), true),
        section);
  }
  return destinations;
}

// Applies the settings of options that were read successfully; the destinations are the
// caller's. Runs under the log lock.
void applyReadLogSettings(const log::LogOptions& options) {
  log::setTraceDbEnabled(options.traceDbEnabled());
  log::setTraceProxyEnabled(options.traceProxyEnabled());
  log::setLogCodeLocationsEnabled(options.logCodeLocations());
  log::setProgramId(state().programIdentity);
}

// Runs under the log lock. A failed read registers nothing.
Error applyLogOptions(log::LogOptions& options) {
  Error error = options.read();
  if (error)
    return error;
  applyReadLogSettings(options);
  for (const auto& [destination, section] : destinationsOf(options)) {
    if (section.empty())
      log::addLogDestination(destination);
    else
      log::addLogDestination(destination, section);
  }
  return Success();
}

Error initialize(const std::string& programIdentity, LogLevel level, LoggerType type,
                 const LoggerOptions& loggerOptions, bool enableReload) {
  LogLock lock(state().mutex, std::defer_lock);
  Error error = takeLock(lock, ERROR_LOCATION);
  if (error)
    return error;

  state().options = std::make_shared<log::LogOptions>(programIdentity, level, type,
                                                      LogMessageFormat::kPretty, loggerOptions);
  state().programIdentity = programIdentity;
  error = applyLogOptions(*state().options);
  if (error)
    return error;
  lock.unlock();

  if (enableReload)
    startLogConfigReloadThread();
  return Success();
}

void logConfigReloadThreadFunc(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals, &signal) != 0)
      return;
    if (signal == SIGHUP) {
      log::logInfoMessage("Reloading logging configuration...");
      Error error = reinitLog();
      if (error) {
        log::logError(error, ERROR_LOCATION);
        log::logErrorMessage("Failed to reload logging configuration");
      } else {
        log::logInfoMessage("Successfully reloaded logging configuration");
      }
    }

    // Copied out so that the callback may itself replace the slot.
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> guard(state().callbackMutex);
      callback = state().callback;
    }
    if (callback)
      callback();
  }
}

}  // namespace

Error initializeLog(const std::string& programIdentity, LogLevel level, const FilePath& logDir,
                    bool forceLogDir, bool enableReload) {
  log::FileLogOptions fileOptions(logDir);
  fileOptions.setForceLogDirectory(forceLogDir);
  return initialize(programIdentity, level, LoggerType::kFile, fileOptions, enableReload);
}

Error initializeLog(const std::string& programIdentity, LogLevel level, bool enableReload) {
  return initializeLog(programIdentity, level, log::defaultLogDirectory(), false, enableReload);
}

Error initializeStderrLog(const std::string& programIdentity, LogLevel level, bool enableReload) {
  return initialize(programIdentity, level, LoggerType::kStdErr, log::StdErrLoggerOptions(),
                    enableReload);
}

Error initializeSystemLog(const std::string& programIdentity, LogLevel level, bool enableReload) {
  return initialize(programIdentity, level, LoggerType::kSysLog, log::SysLoggerOptions(),
                    enableReload);
}

Error reinitLog() {
  LogLock lock(state().mutex, std::defer_lock);
  Error error = takeLock(lock, ERROR_LOCATION);
  if (error)
    return error;
  if (!state().options)
    return Success();

  // The file is read before anything is removed: a broken logging.conf must not leave the
  // program without the destinations it was logging through.
  error = state().options->read();
  if (error)
    return error;
  applyReadLogSettings(*state().options);
  // In one step: lines that other threads log during the reload are not lost.
  log::replaceReloadableLogDestinations(destinationsOf(*state().options));
  return Success();
}

void setLogConfigReloadCallback(const std::function<void()>& callback) {
  std::lock_guard<std::mutex> guard(state().callbackMutex);
  state().callback = callback;
}

LoggerType loggerType(const std::string& section) {
  LogLock lock(state().mutex, std::defer_lock);
  if (takeLock(lock, ERROR_LOCATION) || !state().options)
    return LoggerType::kSysLog;
  return state().options->loggerType(section);
}

LogLevel lowestLogLevel() {
  LogLock lock(state().mutex, std::defer_lock);
  if (takeLock(lock, ERROR_LOCATION) || !state().options)
    return LogLevel::WARNING;
  return state().options->lowestLogLevel();
}

const char* logLevelToStr(LogLevel level) {
  switch (level) {
    case LogLevel::OFF:
      return "OFF";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::TRACE:
      return "TRACE";
  }
  log::logWarningMessage("Unexpected log level: " + std::to_string(static_cast<int>(level)));
  return "ERROR";
}

void addFileLogDestination(LogLevel level, const log::FileLogOptions& options) {
  if (log::hasFileLogDestination()) {
    if (log::getFileLogLevel() < level)
      log::setLogLevel(level);
    return;
  }
  LogLock lock(state().mutex, std::defer_lock);
  if (takeLock(lock, ERROR_LOCATION))
    return;
  log::addLogDestination(std::make_shared<log::FileLogDestination>(
      generateShortUuid(), level, log::LogMessageFormatType::PRETTY, state().programIdentity,
      options, false));
}

void startLogConfigReloadThread() {
  if (state().reloadThreadStarted.load())
    return;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  // Every thread started after this inherits the mask, so only the reload thread takes SIGHUP.
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
    return;

  try {
    std::thread thread(logConfigReloadThreadFunc, signals);
    state().reloadThreadStarted.store(true);
    thread.detach();
  } catch (const std::exception&) {
    log::logCurrentException(ERROR_LOCATION);
  }
}

}  // namespace core::system
