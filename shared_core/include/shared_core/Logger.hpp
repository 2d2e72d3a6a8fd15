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

#include <shared_core/Error.hpp>
#include <shared_core/ILogDestination.hpp>

namespace core::log {

// Ordered (name, value) pairs written after a message; a name may repeat.
using LogMessageProperties = std::vector<std::pair<std::string, boost::any>>;

// Builds a message only when some destination wants its level; may fill in properties.
using MessageProducer = std::function<std::string(std::optional<LogMessageProperties>&)>;

bool isLogLevel(LogLevel level);
void setProgramId(const std::string& id);

void addLogDestination(const std::shared_ptr<ILogDestination>& destination);
void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section);
void removeLogDestination(const std::string& id, const std::string& section = std::string());
void removeReloadableLogDestinations();
void refreshAllLogDestinations(const RefreshParams& params);

bool hasStderrLogDestination();
LogLevel getStderrLogLevel();
void setStderrLogLevel(LogLevel level);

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

void logWarningMessage(const std::string& message, const std::string& section,
                       const std::optional<LogMessageProperties>& properties,
                       const ErrorLocation& location);
void logWarningMessage(const std::string& message, const std::string& section = std::string());
void logWarningMessage(const std::string& message, const ErrorLocation& location);

void logInfoMessage(const std::string& message, const std::string& section,
                    const std::optional<LogMessageProperties>& properties,
                    const ErrorLocation& location);
void logInfoMessage(const std::string& message, const std::string& section = std::string());
void logInfoMessage(const std::string& message, const ErrorLocation& location);

void logDebugMessage(const std::string& message, const std::string& section,
                     const std::optional<LogMessageProperties>& properties,
                     const ErrorLocation& location);
void logDebugMessage(const std::string& message, const std::string& section = std::string());
void logDebugMessage(const std::string& message, const ErrorLocation& location);

void logTraceMessage(const std::string& message, const std::string& section,
                     const std::optional<LogMessageProperties>& properties,
                     const ErrorLocation& location);
void logTraceMessage(const std::string& message, const std::string& section = std::string());
void logTraceMessage(const std::string& message, const ErrorLocation& location);

void logDebugAction(const MessageProducer& producer, const std::string& section = std::string());
void logTraceAction(const MessageProducer& producer, const std::string& section = std::string());

// Relays a line another program wrote (its stderr) to the default destinations.
void writePassthroughMessage(const std::string& source, const std::string& line);

// A complete pretty ERROR line holding the error's full text.
std::string writeErrorToString(const Error& error);
std::ostream& writeErrorToString(const Error& error, std::ostream& os);

}  // namespace core::log

#endif  // SHARED_CORE_LOGGER_HPP
