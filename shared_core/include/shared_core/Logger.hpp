// The process-wide logger and the entry points every component logs through.

#ifndef SHARED_CORE_LOGGER_HPP
#define SHARED_CORE_LOGGER_HPP

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/ILogDestination.hpp>

namespace core::log {

// Ordered (name, value) pairs written after a message; a name may repeat.
using LogMessageProperties = std::vector<std::pair<std::string, boost::any>>;

// Builds a message only when some destination wants its level; may fill in properties.
using MessageProducer = std::function<std::string(std::optional<LogMessageProperties>&)>;

// The process-wide logger: destinations by id (default and per section), the program id and
// the highest level any destination wants. Created on first use and never destroyed, so
// logging keeps working while static objects are torn down.
class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The common writer behind every entry point. Never throws.
  void writeMessageToDestinations(LogLevel level, const std::string& message,
                                  const std::string& section,
                                  const std::optional<LogMessageProperties>& properties,
                                  const ErrorLocation& location, const Error& error);

  // Calls `producer` only when some destination may want `level`. Throws only when the
  // producer is empty.
  void writeMessageToDestinations(LogLevel level, const MessageProducer& producer,
                                  const std::string& section, const ErrorLocation& location,
                                  const Error& error);

  // Changes a destination's level; only the logger may, under its exclusive lock.
  static void setDestinationLogLevel(ILogDestination& destination, LogLevel level);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Logger();
  friend Logger& logger();
  Impl* impl_;
};

Logger& logger();

bool isLogLevel(LogLevel level);
void setProgramId(const std::string& id);

void addLogDestination(const std::shared_ptr<ILogDestination>& destination);
void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section);
void removeLogDestination(const std::string& id, const std::string& section = std::string());
void removeReloadableLogDestinations();
// Removes the reloadable destinations and registers these in one step, so that a message
// logged meanwhile by another thread reaches either the old destinations or the new ones.
// Each entry is a destination and its section (empty: a default destination).
void replaceReloadableLogDestinations(
    const std::vector<std::pair<std::shared_ptr<ILogDestination>, std::string>>& destinations);
void refreshAllLogDestinations(const RefreshParams& params);

// The first three look at file destinations among the default destinations only.
bool hasFileLogDestination();
LogLevel getFileLogLevel();
void setFileLogLevel(LogLevel level);

bool hasStderrLogDestination();
LogLevel getStderrLogLevel();
void setStderrLogLevel(LogLevel level);

// Sets the level of every registered destination, default and sectioned; raises the
// logger's maximum level when the new one is higher.
void setLogLevel(LogLevel level);

void logError(const Error& error);
void logError(const Error& error, const ErrorLocation& location);
void logError(const Error& error, const std::string& section, const ErrorLocation& location);
void logErrorAsWarning(const Error& error);
void logErrorAsInfo(const Error& error);
void logErrorAsDebug(const Error& error);
void logErrorAsTrace(const Error& error);

void logErrorMessage(const std::string& message, const std::string& section,
                     const std::optional<LogMessageProperties>& properties,
                     const ErrorLocation& location);
void logErrorMessage(const std::string& message, const std::string& section = std::string());
void logErrorMessage(const std::string& message, const ErrorLocation& location);
// A literal message: no string is made unless a destination wants the level.
void logErrorMessage(const char* message);

void logWarningMessage(const std::string& message, const std::string& section,
                       const std::optional<LogMessageProperties>& properties,
                       const ErrorLocation& location);
void logWarningMessage(const std::string& message, const std::string& section = std::string());
void logWarningMessage(const std::string& message, const ErrorLocation& location);
void logWarningMessage(const char* message);

void logInfoMessage(const std::string& message, const std::string& section,
                    const std::optional<LogMessageProperties>& properties,
                    const ErrorLocation& location);
void logInfoMessage(const std::string& message, const std::string& section = std::string());
void logInfoMessage(const std::string& message, const ErrorLocation& location);
void logInfoMessage(const char* message);

void logDebugMessage(const std::string& message, const std::string& section,
                     const std::optional<LogMessageProperties>& properties,
                     const ErrorLocation& location);
void logDebugMessage(const std::string& message, const std::string& section = std::string());
void logDebugMessage(const std::string& message, const ErrorLocation& location);
void logDebugMessage(const char* message);

void logTraceMessage(const std::string& message, const std::string& section,
                     const std::optional<LogMessageProperties>& properties,
                     const ErrorLocation& location);
void logTraceMessage(const std::string& message, const std::string& section = std::string());
void logTraceMessage(const std::string& message, const ErrorLocation& location);
void logTraceMessage(const char* message);

void logDebugAction(const MessageProducer& producer, const std::string& section = std::string());
void logTraceAction(const MessageProducer& producer, const std::string& section = std::string());

// Relays a line another program wrote (its stderr) to the default destinations.
void writePassthroughMessage(const std::string& source, const std::string& line);

// A complete pretty ERROR line holding the error's full text.
std::string writeErrorToString(const Error& error);
std::ostream& writeErrorToString(const Error& error, std::ostream& os);

// A copy of `text` with every ";" replaced by a blank.
std::string cleanDelimiters(const std::string& text);

// The finished line, ending in a line feed, in the pretty or the JSON form.
std::string formatLogMessage(LogLevel level, const std::string& message,
                             const std::string& programId, LogMessageFormatType format,
                             const std::optional<LogMessageProperties>& properties,
                             const ErrorLocation& location, const Error& error);

// Test hooks: a fixed clock for line times (nullptr restores the UTC microsecond clock), and
// a logger back in its first state (no destinations, level OFF, no program id).
using LogClock = boost::posix_time::ptime (*)();
void setLogClockForTest(LogClock clock);
void resetLoggerForTest();

}  // namespace core::log

#endif  // SHARED_CORE_LOGGER_HPP
