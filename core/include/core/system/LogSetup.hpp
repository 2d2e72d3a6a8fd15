// Logging set-up of every program and its reload on SIGHUP.

#ifndef CORE_SYSTEM_LOG_SETUP_HPP
#define CORE_SYSTEM_LOG_SETUP_HPP

#include <functional>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FileLogDestination.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/ILogDestination.hpp>

#include <core/LogOptions.hpp>

namespace core::system {

// The initialisers create the process's logging options with the program's defaults, read
// logging.conf and register the destinations it describes (all reloadable). A failure to read
// the file is returned and nothing is registered. With `enableReload` they also start the
// thread that reloads logging on SIGHUP; SIGHUP is blocked in the calling thread, so call them
// in the main thread before any other thread starts.
//
// File logging by default: the log directory is used in place of the file's "log-dir" when
// `forceLogDir` is set (VX_LOG_DIR still wins over it).
Error initializeLog(const std::string& programIdentity, log::LogLevel level, const FilePath& logDir,
                    bool forceLogDir, bool enableReload);
// File logging by default, in the built-in log directory.
Error initializeLog(const std::string& programIdentity, log::LogLevel level, bool enableReload);
Error initializeStderrLog(const std::string& programIdentity, log::LogLevel level,
                          bool enableReload);
Error initializeSystemLog(const std::string& programIdentity, log::LogLevel level,
                          bool enableReload);

// Re-reads logging.conf and, only when that succeeds, replaces the reloadable destinations;
// after a failed read logging goes on through the destinations it had.
Error reinitLog();

// Called by the reload thread after every reload, failed ones too. An empty function clears
// the slot. Safe to call while a reload runs.
void setLogConfigReloadCallback(const std::function<void()>& callback);

// Syslog before any initialiser ran.
log::LoggerType loggerType(const std::string& section = std::string());
// WARNING before any initialiser ran.
log::LogLevel lowestLogLevel();

// The level's upper-case name; a value outside OFF..TRACE is logged at WARNING and gives
// "ERROR".
const char* logLevelToStr(log::LogLevel level);

// Registers a file destination that survives reloads, or, when a file destination exists,
// raises every destination to `level` if that one's level is lower.
void addFileLogDestination(log::LogLevel level, const log::FileLogOptions& options);

// Starts the SIGHUP reload thread once per process.
void startLogConfigReloadThread();

}  // namespace core::system

#endif  // CORE_SYSTEM_LOG_SETUP_HPP
