// Log levels, line forms and the interface every log destination implements.

#ifndef SHARED_CORE_I_LOG_DESTINATION_HPP
#define SHARED_CORE_I_LOG_DESTINATION_HPP

#include <iosfwd>
#include <string>

#include <boost/noncopyable.hpp>

namespace core::log {

// A larger value is more verbose. A destination of level D wants a message of level L
// exactly when D >= L; OFF wants nothing.
enum class LogLevel { OFF = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

enum class LogMessageFormatType { PRETTY = 0, JSON = 1 };

// The level's name as lines carry it; any value outside ERROR..TRACE gives "OFF".
std::string logLevelToString(LogLevel level);

// Exact, case-sensitive match of "ERROR", "WARNING", "INFO", "OFF" and "TRACE"; every other
// text (including "DEBUG" and "") gives DEBUG, since relayed lines may carry anything.
LogLevel logLevelFromString(const std::string& text);

std::ostream& operator<<(std::ostream& os, LogLevel level);

// What a destination needs to reopen or re-own its files after the process changed user.
struct RefreshParams;

class ILogDestination : boost::noncopyable {
 public:
  ILogDestination(const std::string& id, LogLevel level, LogMessageFormatType format,
                  bool reloadable)
      : id_(id), logLevel_(level), format_(format), reloadable_(reloadable) {}
  virtual ~ILogDestination() = default;

  const std::string& getId() const { return id_; }
  LogLevel getLogLevel() const { return logLevel_; }
  LogMessageFormatType getLogMessageFormatType() const { return format_; }
  bool isReloadable() const { return reloadable_; }

  // Reopens or re-owns whatever the destination writes to.
  virtual void refresh(const RefreshParams& params) = 0;

  // Writes `message` (a finished line ending in a newline) when this destination's level
  // wants `level`. Must not register or remove destinations.
  virtual void writeLog(LogLevel level, const std::string& message) = 0;

 protected:
  friend class Logger;
  std::string id_;
  LogLevel logLevel_;
  LogMessageFormatType format_;
  bool reloadable_;
};

}  // namespace core::log

#endif  // SHARED_CORE_I_LOG_DESTINATION_HPP
