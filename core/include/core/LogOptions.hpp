// The process-wide logging switches that every logging site reads, the built-in log
// directory, level words of logging.conf and VX_LOG_LEVEL, and forwarding of the logging
// environment to child processes.

#ifndef CORE_LOG_OPTIONS_HPP
#define CORE_LOG_OPTIONS_HPP

#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/ILogDestination.hpp>
#include <shared_core/system/Environment.hpp>

namespace core::log {

enum class LoggerType { kStdErr = 0, kSysLog = 1, kFile = 2 };
enum class LogMessageFormat { kPretty = 0, kJson = 1 };

// "/var/log/vexmoor/launcher".
FilePath defaultLogDirectory();

// "error", "warn", "info", "debug", "trace" in any case; every other word gives WARNING, so a
// configuration file cannot switch logging off.
LogLevel logLevelFromConfigText(const std::string& text);

// Copies VX_LOG_LEVEL, VX_LOGGER_TYPE, VX_LOG_MESSAGE_FORMAT, VX_LOG_DIR and VX_LOG_CONF_FILE,
// when set, into a child's environment.
void copyLoggingEnvironment(system::Options* pEnvironment);

// Read on every message, written at (re)initialisation; each is one atomic flag.
bool isTraceDbEnabled();
void setTraceDbEnabled(bool enabled);
bool isTraceProxyEnabled();
void setTraceProxyEnabled(bool enabled);
bool isLogCodeLocationsEnabled();
void setLogCodeLocationsEnabled(bool enabled);

}  // namespace core::log

#endif  // CORE_LOG_OPTIONS_HPP
