// A log destination that writes each wanted line to standard error.

#ifndef SHARED_CORE_STDERR_LOG_DESTINATION_HPP
#define SHARED_CORE_STDERR_LOG_DESTINATION_HPP

#include <string>

#include <shared_core/ILogDestination.hpp>

namespace core::log {

class StderrLogDestination : public ILogDestination {
 public:
  StderrLogDestination(const std::string& id, LogLevel level, LogMessageFormatType format,
                       bool reloadable);

  // Standard error needs no reopening.
  void refresh(const RefreshParams& params) override;

  // One unbuffered write per line, so lines of concurrent writers never mix.
  void writeLog(LogLevel level, const std::string& message) override;
};

}  // namespace core::log

#endif  // SHARED_CORE_STDERR_LOG_DESTINATION_HPP
