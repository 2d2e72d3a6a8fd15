// The process-wide logger: the destination registry, its lock and the entry points.

#include <shared_core/Logger.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>

#include <shared_core/FileLogDestination.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include "LogLine.hpp"

namespace core::log {

namespace {

// How deep the current thread holds the logger's lock shared, and whether that hold is
// counted in the lock (a thread that holds the exclusive side takes the shared side without
// being counted). There is one logger, so per-thread variables describe its lock.
thread_local std::size_t t_sharedDepth = 0;
thread_local bool t_sharedCounted = false;
thread_local bool t_holdsExclusive = false;

}  // namespace

// A readers-writer lock that never makes a thread wait for itself: shared holds are counted
// per thread, so logging from inside a destination's writeLog, or a failed check reported
// while a line is formatted, re-enters without waiting even while another thread waits for
// the exclusive side. The exclusive holder may take the shared side too. Asking for the
// exclusive side while holding the shared side is refused instead of deadlocking.
class LoggerLock {
 public:
  void lockShared() {
    if (t_sharedDepth == 0 && !t_holdsExclusive) {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [this] { return !exclusive_; });
      ++sharedCount_;
      t_sharedCounted = true;
    }
    ++t_sharedDepth;
  }

  void unlockShared() {
    if (t_sharedDepth == 0)
      return;
    if (--t_sharedDepth == 0 && t_sharedCounted) {
      t_sharedCounted = false;
      std::lock_guard<std::mutex> guard(mutex_);
      if (sharedCount_ > 0 && --sharedCount_ == 0)
        changed_.notify_all();
    }
  }

  bool lockExclusive() {
    if (t_sharedDepth > 0 || t_holdsExclusive)
      return false;
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return !exclusive_; });
    // Set before waiting for the readers, so new readers queue behind this writer.
    exclusive_ = true;
    changed_.wait(guard, [this] { return sharedCount_ == 0; });
    t_holdsExclusive = true;
    return true;
  }

  void unlockExclusive() {
    if (!t_holdsExclusive)
      return;
    t_holdsExclusive = false;
    std::lock_guard<std::mutex> guard(mutex_);
    exclusive_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool exclusive_ = false;
  std::size_t sharedCount_ = 0;
};

namespace {

class SharedHold {
 public:
  explicit SharedHold(LoggerLock& lock) : lock_(lock) { lock_.lockShared(); }
  ~SharedHold() { lock_.unlockShared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  LoggerLock& lock_;
};

class ExclusiveHold {
 public:
  explicit ExclusiveHold(LoggerLock& lock) : lock_(lock), held_(lock_.lockExclusive()) {}
  ~ExclusiveHold() { release(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) {
      held_ = false;
      lock_.unlockExclusive();
    }
  }

 private:
  LoggerLock& lock_;
  bool held_;
};

using DestinationMap = std::map<std::string, std::shared_ptr<ILogDestination>>;

// Each thread formats its lines into buffers it keeps, so that a steady stream of lines
// allocates nothing. A line logged while the thread's buffers hold one (a failed check while a
// property is written, a destination that logs) gets buffers of its own, and so does any line
// after the thread's buffers were destroyed at its exit.
struct LineBuffers {
  std::string pretty;
  std::string json;
  bool inUse = false;
  ~LineBuffers();
};

thread_local bool t_lineBuffersGone = false;
thread_local LineBuffers t_lineBuffers;

LineBuffers::~LineBuffers() {
  t_lineBuffersGone = true;
}

// A line longer than this gives its memory back once written.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

class LineBuffersHold {
 public:
  LineBuffersHold() {
    if (!t_lineBuffersGone && !t_lineBuffers.inUse) {
      shared_ = &t_lineBuffers;
      shared_->inUse = true;
    }
  }
  ~LineBuffersHold() {
    if (shared_ == nullptr)
      return;
    for (std::string* line : {&shared_->pretty, &shared_->json}) {
      if (line->capacity() > kKeptLineCapacity)
        std::string().swap(*line);
      else
        line->clear();
    }
    shared_->inUse = false;
  }
  LineBuffersHold(const LineBuffersHold&) = delete;
  LineBuffersHold& operator=(const LineBuffersHold&) = delete;

  std::string& pretty() { return shared_ ? shared_->pretty : own_.pretty; }
  std::string& json() { return shared_ ? shared_->json : own_.json; }

 private:
  LineBuffers* shared_ = nullptr;
  struct {
    std::string pretty;
    std::string json;
  } own_;
};

}  // namespace

struct Logger::Impl {
  // Read without the lock; written only under the exclusive side; never lowered.
  std::atomic<int> maxLogLevel{static_cast<int>(LogLevel::OFF)};
  std::string programId;
  DestinationMap defaultLogDestinations;
  std::map<std::string, DestinationMap> sectionedLogDestinations;
  LoggerLock lock;

  bool wants(LogLevel level) const {
    return maxLogLevel.load(std::memory_order_acquire) >= static_cast<int>(level);
  }

  // Only under the exclusive side.
  void raiseMaxLogLevel(LogLevel level) {
    if (static_cast<int>(level) > maxLogLevel.load(std::memory_order_relaxed))
      maxLogLevel.store(static_cast<int>(level), std::memory_order_release);
  }
};

Logger::Logger() : impl_(new Impl()) {}

Logger& logger() {
  // Never destroyed: static objects may still log while they are torn down.
  static Logger* const s_logger = new Logger();
  return *s_logger;
}

void Logger::setDestinationLogLevel(ILogDestination& destination, LogLevel level) {
  destination.logLevel_ = level;
}

void Logger::writeMessageToDestinations(LogLevel level, const std::string& message,
                                        const std::string& section,
                                        const std::optional<LogMessageProperties>& properties,
                                        const ErrorLocation& location, const Error& error) {
  Impl& state = *impl_;
  // Nobody wants it: one atomic read and no lock.
  if (!state.wants(level))
    return;
  try {
    SharedHold hold(state.lock);
    if (!state.wants(level))
      return;

    const DestinationMap* destinations = &state.defaultLogDestinations;
    if (!section.empty()) {
      auto found = state.sectionedLogDestinations.find(section);
      if (found != state.sectionedLogDestinations.end())
        destinations = &found->second;
    }
    if (destinations->empty())
      return;

    bool needPretty = false;
    bool needJson = false;
    for (const auto& [id, destination] : *destinations) {
      if (destination->getLogMessageFormatType() == LogMessageFormatType::JSON)
        needJson = true;
      else
        needPretty = true;
    }

    LineBuffersHold buffers;
    std::string& prettyLine = buffers.pretty();
    std::string& jsonLine = buffers.json();
    // One time stamp for both forms of the line.
    const LineTime time = LineTime::now();
    if (needPretty)
      appendLogMessage(prettyLine, time, level, message, state.programId,
                       LogMessageFormatType::PRETTY, properties, location, error);
    if (needJson)
      appendLogMessage(jsonLine, time, level, message, state.programId, LogMessageFormatType::JSON,
                       properties, location, error);

    for (const auto& [id, destination] : *destinations) {
      destination->writeLog(
          level, destination->getLogMessageFormatType() == LogMessageFormatType::JSON ? jsonLine
                                                                                      : prettyLine);
    }
  } catch (...) {
    // Logging never fails towards its caller; the destinations after a throwing one miss
    // only this line.
  }
}

void Logger::writeMessageToDestinations(LogLevel level, const MessageProducer& producer,
                                        const std::string& section, const ErrorLocation& location,
                                        const Error& error) {
  Impl& state = *impl_;
  if (!state.wants(level))
    return;
  if (!producer)
    throw std::bad_function_call();
  std::optional<LogMessageProperties> properties;
  std::string message;
  try {
    message = producer(properties);
  } catch (...) {
    return;
  }
  writeMessageToDestinations(level, message, section, properties, location, error);
}

namespace {

Logger::Impl& state() {
  return logger().impl();
}

void writeMessage(LogLevel level, const std::string& message, const std::string& section,
                  const std::optional<LogMessageProperties>& properties,
                  const ErrorLocation& location) {
  // Tested before the success value is built, so an unwanted message costs one atomic read.
  if (state().wants(level))
    logger().writeMessageToDestinations(level, message, section, properties, location, Success());
}

void writeError(LogLevel level, const Error& error, const std::string& section,
                const ErrorLocation& location) {
  if (error.isExpected())
    return;
  logger().writeMessageToDestinations(level, std::string(), section, std::nullopt, location, error);
}

template <typename T>
bool isOfType(const std::shared_ptr<ILogDestination>& destination) {
  return dynamic_cast<const T*>(destination.get()) != nullptr;
}

template <typename T>
bool hasDefaultDestinationOfType() {
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (!hold.held())
      return false;
    for (const auto& [id, destination] : s.defaultLogDestinations) {
      if (isOfType<T>(destination))
        return true;
    }
  } catch (...) {
  }
  return false;
}

template <typename T>
LogLevel defaultDestinationLevelOfType() {
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (!hold.held())
      return LogLevel::OFF;
    for (const auto& [id, destination] : s.defaultLogDestinations) {
      if (isOfType<T>(destination))
        return destination->getLogLevel();
    }
  } catch (...) {
  }
  return LogLevel::OFF;
}

template <typename T>
void setDefaultDestinationLevelOfType(LogLevel level) {
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (!hold.held())
      return;
    for (const auto& [id, destination] : s.defaultLogDestinations) {
      if (isOfType<T>(destination))
        Logger::setDestinationLogLevel(*destination, level);
    }
    s.raiseMaxLogLevel(level);
  } catch (...) {
  }
}

}  // namespace

bool isLogLevel(LogLevel level) {
  return state().wants(level);
}

void setProgramId(const std::string& id) {
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (!hold.held())
      return;
    if (!s.programId.empty() && s.programId != id) {
      // Written while the old id is still in force, so the line says who changed names.
      writeMessage(LogLevel::WARNING, "Changing the program id from " + s.programId + " to " + id,
                   std::string(), std::nullopt, ErrorLocation());
    }
    s.programId = id;
  } catch (...) {
  }
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination) {
  if (!destination)
    return;
  bool added = false;
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (hold.held()) {
      added = s.defaultLogDestinations.emplace(destination->getId(), destination).second;
      if (added)
        s.raiseMaxLogLevel(destination->getLogLevel());
    }
  } catch (...) {
  }
  if (!added) {
    logDebugMessage(
        "Attempted to register a log destination that has already been registered with id " +
        destination->getId());
  }
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section) {
  if (!destination)
    return;
  bool added = false;
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (hold.held()) {
      DestinationMap& destinations = s.sectionedLogDestinations[section];
      added = destinations.emplace(destination->getId(), destination).second;
      if (added)
        s.raiseMaxLogLevel(destination->getLogLevel());
    }
  } catch (...) {
  }
  if (!added) {
    logDebugMessage(
        "Attempted to register a log destination that has already been registered with id " +
        destination->getId() + " to section " + section);
  }
}

void removeLogDestination(const std::string& id, const std::string& section) {
  bool removed = false;
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (hold.held()) {
      if (!section.empty()) {
        auto found = s.sectionedLogDestinations.find(section);
        if (found != s.sectionedLogDestinations.end() && found->second.erase(id) > 0) {
          removed = true;
          if (found->second.empty())
            s.sectionedLogDestinations.erase(found);
        }
      } else {
        removed = s.defaultLogDestinations.erase(id) > 0;
        for (auto it = s.sectionedLogDestinations.begin();
             it != s.sectionedLogDestinations.end();) {
          if (it->second.erase(id) > 0) {
            removed = true;
            if (it->second.empty()) {
              it = s.sectionedLogDestinations.erase(it);
              continue;
            }
          }
          ++it;
        }
      }
    }
  } catch (...) {
  }
  if (removed)
    return;
  if (!section.empty()) {
    logDebugMessage(
        "Attempted to unregister a log destination that has not been registered to the "
        "specified section (" +
        section + ") with id " + id);
  } else {
    logDebugMessage(
        "Attempted to unregister a log destination that has not been registered with id" + id);
  }
}

void removeReloadableLogDestinations() {
  replaceReloadableLogDestinations({});
  logDebugMessage("Cleared all previously registered log destinations marked as reloadable");
}

void replaceReloadableLogDestinations(
    const std::vector<std::pair<std::shared_ptr<ILogDestination>, std::string>>& destinations) {
  std::vector<std::string> duplicates;
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (hold.held()) {
      auto reloadable = [](const auto& entry) { return entry.second->isReloadable(); };
      std::erase_if(s.defaultLogDestinations, reloadable);
      // Sections stay, also when emptied: their messages then go nowhere.
      for (auto& [section, registered] : s.sectionedLogDestinations)
        std::erase_if(registered, reloadable);
      for (const auto& [destination, section] : destinations) {
        if (!destination)
          continue;
        DestinationMap& registered =
            section.empty() ? s.defaultLogDestinations : s.sectionedLogDestinations[section];
        if (registered.emplace(destination->getId(), destination).second)
          s.raiseMaxLogLevel(destination->getLogLevel());
        else
          duplicates.push_back(destination->getId());
      }
    }
  } catch (...) {
  }
  for (const std::string& id : duplicates) {
    logDebugMessage(
        "Attempted to register a log destination that has already been registered with id " + id);
  }
}

void refreshAllLogDestinations(const RefreshParams& params) {
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (!hold.held())
      return;
    for (const auto& [id, destination] : s.defaultLogDestinations)
      destination->refresh(params);
    for (const auto& [section, destinations] : s.sectionedLogDestinations) {
      for (const auto& [id, destination] : destinations)
        destination->refresh(params);
    }
  } catch (...) {
  }
}

bool hasFileLogDestination() {
  return hasDefaultDestinationOfType<FileLogDestination>();
}

LogLevel getFileLogLevel() {
  return defaultDestinationLevelOfType<FileLogDestination>();
}

void setFileLogLevel(LogLevel level) {
  setDefaultDestinationLevelOfType<FileLogDestination>(level);
}

bool hasStderrLogDestination() {
  return hasDefaultDestinationOfType<StderrLogDestination>();
}

LogLevel getStderrLogLevel() {
  return defaultDestinationLevelOfType<StderrLogDestination>();
}

void setStderrLogLevel(LogLevel level) {
  setDefaultDestinationLevelOfType<StderrLogDestination>(level);
}

void setLogLevel(LogLevel level) {
  try {
    Logger::Impl& s = state();
    ExclusiveHold hold(s.lock);
    if (!hold.held())
      return;
    for (const auto& [id, destination] : s.defaultLogDestinations)
      Logger::setDestinationLogLevel(*destination, level);
    for (const auto& [section, destinations] : s.sectionedLogDestinations) {
      for (const auto& [id, destination] : destinations)
        Logger::setDestinationLogLevel(*destination, level);
    }
    s.raiseMaxLogLevel(level);
  } catch (...) {
  }
}

void logError(const Error& error) {
  writeError(LogLevel::ERROR, error, std::string(), ErrorLocation());
}

void logError(const Error& error, const ErrorLocation& location) {
  writeError(LogLevel::ERROR, error, std::string(), location);
}

void logError(const Error& error, const std::string& section, const ErrorLocation& location) {
  writeError(LogLevel::ERROR, error, section, location);
}

void logErrorAsWarning(const Error& error) {
  writeError(LogLevel::WARNING, error, std::string(), ErrorLocation());
}

void logErrorAsInfo(const Error& error) {
  writeError(LogLevel::INFO, error, std::string(), ErrorLocation());
}

void logErrorAsDebug(const Error& error) {
  writeError(LogLevel::DEBUG, error, std::string(), ErrorLocation());
}

void logErrorAsTrace(const Error& error) {
  writeError(LogLevel::TRACE, error, std::string(), ErrorLocation());
}

#define VX_LOG_MESSAGE_ENTRY_POINTS(name, level)                                  \
  void name(const std::string& message, const std::string& section,               \
            const std::optional<LogMessageProperties>& properties,                \
            const ErrorLocation& location) {                                      \
    writeMessage(level, message, section, properties, location);                  \
  }                                                                               \
  void name(const std::string& message, const std::string& section) {             \
    if (state().wants(level))                                                     \
      writeMessage(level, message, section, std::nullopt, ErrorLocation());       \
  }                                                                               \
  void name(const std::string& message, const ErrorLocation& location) {          \
    writeMessage(level, message, std::string(), std::nullopt, location);          \
  }                                                                               \
  void name(const char* message) {                                                \
    if (state().wants(level))                                                     \
      writeMessage(level, message, std::string(), std::nullopt, ErrorLocation()); \
  }

// The writer tests the maximum level before anything is built or locked, for every level.
VX_LOG_MESSAGE_ENTRY_POINTS(logErrorMessage, LogLevel::ERROR)
VX_LOG_MESSAGE_ENTRY_POINTS(logWarningMessage, LogLevel::WARNING)
VX_LOG_MESSAGE_ENTRY_POINTS(logInfoMessage, LogLevel::INFO)
VX_LOG_MESSAGE_ENTRY_POINTS(logDebugMessage, LogLevel::DEBUG)
VX_LOG_MESSAGE_ENTRY_POINTS(logTraceMessage, LogLevel::TRACE)

#undef VX_LOG_MESSAGE_ENTRY_POINTS

void logDebugAction(const MessageProducer& producer, const std::string& section) {
  logger().writeMessageToDestinations(LogLevel::DEBUG, producer, section, ErrorLocation(),
                                      Success());
}

void logTraceAction(const MessageProducer& producer, const std::string& section) {
  logger().writeMessageToDestinations(LogLevel::TRACE, producer, section, ErrorLocation(),
                                      Success());
}

namespace {

// The line as it goes on, marked with its source, and the level word it carries. Nothing
// when the line is to be dropped.
std::optional<std::pair<std::string, std::string>> markPassthroughLine(const std::string& source,
                                                                       const std::string& line) {
  json::Object object;
  if (!object.parse(line)) {
    object["logSource"] = source;
    std::string levelText;
    core::ignore(json::readObject(object, "level", levelText),
                 "a missing or non-text level leaves the word empty, and such a line is not "
                 "relayed");
    if (levelText.empty())
      return std::nullopt;
    return std::make_pair(object.write() + "\n", levelText);
  }

  std::string marked = line;
  std::size_t bracket = marked.find(']');
  if (bracket == std::string::npos)
    return std::make_pair(marked, std::string());
  marked.insert(bracket, ", log-source: " + source);
  bracket = marked.find(']');
  // The pretty form puts a blank and the level after the bracket; a line ending at the
  // bracket carries no message.
  if (bracket + 1 == marked.size())
    return std::nullopt;
  std::size_t wordStart = bracket + 2;
  std::string levelText;
  if (wordStart < marked.size()) {
    std::size_t wordEnd = marked.find(' ', wordStart);
    levelText = marked.substr(
        wordStart, wordEnd == std::string::npos ? std::string::npos : wordEnd - wordStart);
  }
  return std::make_pair(std::move(marked), std::move(levelText));
}

}  // namespace

void writePassthroughMessage(const std::string& source, const std::string& line) {
  try {
    std::optional<std::pair<std::string, std::string>> marked = markPassthroughLine(source, line);
    if (!marked)
      return;
    LogLevel level = logLevelFromString(marked->second);

    // The child already chose to write this line, so the logger's maximum level is not
    // consulted; each destination still applies its own level. Section destinations carry
    // only their own section's messages.
    Logger::Impl& s = state();
    SharedHold hold(s.lock);
    for (const auto& [id, destination] : s.defaultLogDestinations)
      destination->writeLog(level, marked->first);
  } catch (...) {
    // A relayed line must never disturb the program relaying it.
  }
}

std::string writeErrorToString(const Error& error) {
  std::string programId;
  try {
    Logger::Impl& s = state();
    SharedHold hold(s.lock);
    programId = s.programId;
    return formatLogMessage(LogLevel::ERROR, error.asString(), programId,
                            LogMessageFormatType::PRETTY, std::nullopt, ErrorLocation(), Success());
  } catch (...) {
  }
  return std::string();
}

std::ostream& writeErrorToString(const Error& error, std::ostream& os) {
  return os << writeErrorToString(error);
}

void resetLoggerForTest() {
  Logger::Impl& s = state();
  ExclusiveHold hold(s.lock);
  if (!hold.held())
    return;
  s.defaultLogDestinations.clear();
  s.sectionedLogDestinations.clear();
  s.programId.clear();
  s.maxLogLevel.store(static_cast<int>(LogLevel::OFF));
}

}  // namespace core::log
