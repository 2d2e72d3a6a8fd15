// Interim logger: default destinations only, a plain "LEVEL message [properties]" line.
// The full logger (sections, line format, lock) replaces this file.

#include <shared_core/Logger.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>

namespace core::log {

namespace {

struct State {
  std::mutex mutex;
  std::string programId;
  std::map<std::string, std::shared_ptr<ILogDestination>> destinations;
  std::atomic<int> maxLevel{0};
};

State& state() {
  static State* s = new State();
  return *s;
}

const char* levelName(LogLevel level) {
  switch (level) {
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
    default:
      return "OFF";
  }
}

std::string propertyText(const boost::any& value) {
  if (const auto* s = boost::any_cast<std::string>(&value))
    return *s;
  if (const auto* s = boost::any_cast<const char*>(&value))
    return *s ? *s : "";
  if (const auto* i = boost::any_cast<int>(&value))
    return std::to_string(*i);
  return std::string();
}

void write(LogLevel level, const std::string& message,
           const std::optional<LogMessageProperties>& properties, const Error& error) {
  State& s = state();
  if (s.maxLevel.load() < static_cast<int>(level))
    return;
  std::string line = std::string(levelName(level)) + " ";
  line += error.isError() ? error.asString() : message;
  if (properties) {
    line += " [";
    bool first = true;
    for (const auto& [name, value] : *properties) {
      line += (first ? "" : ", ") + name + ": " + propertyText(value);
      first = false;
    }
    line += "]";
  }
  line += "\n";
  std::lock_guard<std::mutex> guard(s.mutex);
  for (const auto& [id, destination] : s.destinations) {
    try {
      destination->writeLog(level, line);
    } catch (...) {
      return;
    }
  }
}

void writeError(LogLevel level, const Error& error) {
  if (!error.isExpected())
    write(level, std::string(), std::nullopt, error);
}

}  // namespace

bool isLogLevel(LogLevel level) {
  return state().maxLevel.load() >= static_cast<int>(level);
}

void setProgramId(const std::string& id) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().programId = id;
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.destinations.emplace(destination->getId(), destination).second &&
      static_cast<int>(destination->getLogLevel()) > s.maxLevel.load())
    s.maxLevel = static_cast<int>(destination->getLogLevel());
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination, const std::string&) {
  addLogDestination(destination);
}

void removeLogDestination(const std::string& id, const std::string&) {
  std::lock_guard<std::mutex> guard(state().mutex);
  state().destinations.erase(id);
}

void removeReloadableLogDestinations() {
  std::lock_guard<std::mutex> guard(state().mutex);
  std::erase_if(state().destinations,
                [](const auto& entry) { return entry.second->isReloadable(); });
}

void refreshAllLogDestinations(const RefreshParams& params) {
  std::lock_guard<std::mutex> guard(state().mutex);
  for (const auto& [id, destination] : state().destinations)
    destination->refresh(params);
}

bool hasStderrLogDestination() {
  return false;
}
LogLevel getStderrLogLevel() {
  return LogLevel::OFF;
}
void setStderrLogLevel(LogLevel) {}

void logError(const Error& error) {
  writeError(LogLevel::ERROR, error);
}
void logError(const Error& error, const ErrorLocation&) {
  writeError(LogLevel::ERROR, error);
}
void logError(const Error& error, const std::string&, const ErrorLocation&) {
  writeError(LogLevel::ERROR, error);
}
void logErrorAsWarning(const Error& error) {
  writeError(LogLevel::WARNING, error);
}
void logErrorAsInfo(const Error& error) {
  writeError(LogLevel::INFO, error);
}
void logErrorAsDebug(const Error& error) {
  writeError(LogLevel::DEBUG, error);
}
void logErrorAsTrace(const Error& error) {
  writeError(LogLevel::TRACE, error);
}

#define VX_INTERIM_MESSAGE_ENTRY_POINTS(name, level)                                       \
  void name(const std::string& message, const std::string&,                                \
            const std::optional<LogMessageProperties>& properties, const ErrorLocation&) { \
    write(level, message, properties, Success());                                          \
  }                                                                                        \
  void name(const std::string& message, const std::string&) {                              \
    write(level, message, std::nullopt, Success());                                        \
  }                                                                                        \
  void name(const std::string& message, const ErrorLocation&) {                            \
    write(level, message, std::nullopt, Success());                                        \
  }

VX_INTERIM_MESSAGE_ENTRY_POINTS(logErrorMessage, LogLevel::ERROR)
VX_INTERIM_MESSAGE_ENTRY_POINTS(logWarningMessage, LogLevel::WARNING)
VX_INTERIM_MESSAGE_ENTRY_POINTS(logInfoMessage, LogLevel::INFO)
VX_INTERIM_MESSAGE_ENTRY_POINTS(logDebugMessage, LogLevel::DEBUG)
VX_INTERIM_MESSAGE_ENTRY_POINTS(logTraceMessage, LogLevel::TRACE)

void logDebugAction(const MessageProducer& producer, const std::string&) {
  if (!isLogLevel(LogLevel::DEBUG))
    return;
  std::optional<LogMessageProperties> properties;
  std::string message = producer(properties);
  write(LogLevel::DEBUG, message, properties, Success());
}

void logTraceAction(const MessageProducer& producer, const std::string&) {
  if (!isLogLevel(LogLevel::TRACE))
    return;
  std::optional<LogMessageProperties> properties;
  std::string message = producer(properties);
  write(LogLevel::TRACE, message, properties, Success());
}

void writePassthroughMessage(const std::string& source, const std::string& line) {
  write(LogLevel::INFO, "[" + source + "] " + line, std::nullopt, Success());
}

std::string writeErrorToString(const Error& error) {
  return "ERROR " + error.asString() + "\n";
}

std::ostream& writeErrorToString(const Error& error, std::ostream& os) {
  return os << writeErrorToString(error);
}

}  // namespace core::log
