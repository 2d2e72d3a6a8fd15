#include <shared_core/StderrLogDestination.hpp>

#include <iostream>

namespace core::log {

StderrLogDestination::StderrLogDestination(const std::string& id, LogLevel level,
                                           LogMessageFormatType format, bool reloadable)
    : ILogDestination(id, level, format, reloadable) {}

void StderrLogDestination::refresh(const RefreshParams&) {}

void StderrLogDestination::writeLog(LogLevel level, const std::string& message) {
  if (static_cast<int>(getLogLevel()) < static_cast<int>(level))
    return;
  // std::cerr is unbuffered and locks the C stream for the whole call, so the line goes out
  // in one piece even when several threads write at once.
  std::cerr.write(message.data(), static_cast<std::streamsize>(message.size()));
}

}  // namespace core::log
