// A log destination that writes each wanted line to the system log, and a one-shot write for
// code that cannot use the logger.

#ifndef SHARED_CORE_SYSTEM_SYSLOG_DESTINATION_HPP
#define SHARED_CORE_SYSTEM_SYSLOG_DESTINATION_HPP

#include <memory>
#include <string>

#include <shared_core/ILogDestination.hpp>

namespace core::system {

// The system log's identity is process-wide: constructing or refreshing this destination
// sets it, destroying one (or writeToSystemLog) closes the system log for the whole process.
class SyslogDestination : public log::ILogDestination {
 public:
  SyslogDestination(const std::string& id, log::LogLevel level, log::LogMessageFormatType format,
                    const std::string& programIdentity, bool reloadable);
  ~SyslogDestination() override;

  // Closes and reopens the system log with the same identity.
  void refresh(const log::RefreshParams& params) override;

  // Writes the line without its time and program-id prefix (the system log adds its own);
  // copies the whole line to standard error when that is a terminal.
  void writeLog(log::LogLevel level, const std::string& message) override;

 private:
  // openlog keeps the pointer it is given, so the text must not move while the log is open.
  std::unique_ptr<const std::string> identity_;
};

// Opens the system log with `identity`, writes `message` at the level's priority and closes
// the system log again. Does not touch the logger.
void writeToSystemLog(const std::string& identity, log::LogLevel level, const std::string& message);

// The syslog priority for a level: ERROR LOG_ERR, WARNING LOG_WARNING, INFO LOG_INFO,
// DEBUG LOG_DEBUG, anything else LOG_INFO.
int syslogPriority(log::LogLevel level);

}  // namespace core::system

#endif  // SHARED_CORE_SYSTEM_SYSLOG_DESTINATION_HPP
