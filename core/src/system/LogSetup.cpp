#include <core/system/LogSetup.hpp>

#include <string>

#include <shared_core/Logger.hpp>

namespace core::system {

const char* logLevelToStr(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::OFF:
      return "OFF";
    case log::LogLevel::ERROR:
      return "ERROR";
    case log::LogLevel::WARNING:
      return "WARNING";
    case log::LogLevel::INFO:
      return "INFO";
    case log::LogLevel::DEBUG:
      return "DEBUG";
    case log::LogLevel::TRACE:
      return "TRACE";
  }
  log::logWarningMessage("Unexpected log level: " + std::to_string(static_cast<int>(level)));
  return "ERROR";
}

}  // namespace core::system
