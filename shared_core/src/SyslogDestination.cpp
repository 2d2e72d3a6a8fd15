#include <shared_core/system/SyslogDestination.hpp>

#include <syslog.h>
#include <unistd.h>

#include <iostream>

#include <boost/regex.hpp>

namespace core::system {

namespace {

constexpr int kSyslogOptions = LOG_CONS | LOG_PID;

// The time and program-id prefix of a pretty line: everything through the first "]" and the
// one white-space character after it. The system log adds its own time and identity.
const boost::regex& linePrefix() {
  static const boost::regex* const s_prefix = new boost::regex("^[^\\]]*\\]\\s");
  return *s_prefix;
}

std::string stripPrefix(const std::string& line) {
  // Only the very start of the line may match: a CR or LF inside the message must not start
  // a second "line" for "^".
  return boost::regex_replace(line, linePrefix(), "",
                              boost::match_single_line | boost::format_first_only);
}

}  // namespace

int syslogPriority(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::ERROR:
      return LOG_ERR;
    case log::LogLevel::WARNING:
      return LOG_WARNING;
    case log::LogLevel::INFO:
      return LOG_INFO;
    case log::LogLevel::DEBUG:
      return LOG_DEBUG;
    default:
      return LOG_INFO;
  }
}

SyslogDestination::SyslogDestination(const std::string& id, log::LogLevel level,
                                     log::LogMessageFormatType format,
                                     const std::string& programIdentity, bool reloadable)
    : ILogDestination(id, level, format, reloadable),
      identity_(std::make_unique<const std::string>(programIdentity)) {
  ::openlog(identity_->c_str(), kSyslogOptions, LOG_USER);
}

SyslogDestination::~SyslogDestination() {
  try {
    ::closelog();
  } catch (...) {
  }
}

void SyslogDestination::refresh(const log::RefreshParams&) {
  ::closelog();
  ::openlog(identity_->c_str(), kSyslogOptions, LOG_USER);
}

void SyslogDestination::writeLog(log::LogLevel level, const std::string& message) {
  if (static_cast<int>(getLogLevel()) < static_cast<int>(level))
    return;
  const std::string stripped = stripPrefix(message);
  ::syslog(syslogPriority(level), "%s", stripped.c_str());
  if (::isatty(STDERR_FILENO) == 1)
    std::cerr.write(message.data(), static_cast<std::streamsize>(message.size()));
}

void writeToSystemLog(const std::string& identity, log::LogLevel level,
                      const std::string& message) {
  ::openlog(identity.c_str(), kSyslogOptions, LOG_USER);
  ::syslog(syslogPriority(level), "%s", message.c_str());
  ::closelog();
}

}  // namespace core::system
