// The logging configuration of one program (its built-in defaults, logging.conf and the
// VX_LOG_* variables), the process-wide logging switches that every logging site reads, the
// built-in log directory, level words of logging.conf and VX_LOG_LEVEL, and forwarding of the
// logging environment to child processes.

#ifndef CORE_LOG_OPTIONS_HPP
#define CORE_LOG_OPTIONS_HPP

#include <string>
#include <variant>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FileLogDestination.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/ILogDestination.hpp>
#include <shared_core/system/Environment.hpp>

#include <core/ConfigProfile.hpp>

namespace core::log {

enum class LoggerType { kStdErr = 0, kSysLog = 1, kFile = 2 };
enum class LogMessageFormat { kPretty = 0, kJson = 1 };

// Settings per logger type; the alternative's index is the LoggerType value.
struct StdErrLoggerOptions {};
struct SysLoggerOptions {};
using LoggerOptions = std::variant<StdErrLoggerOptions, SysLoggerOptions, FileLogOptions>;

// One program's logging configuration, weakest source first: the defaults given here,
// logging.conf (sections "*", "@<program id>" and one per extra logger), and the VX_LOG_*
// variables, which are read afresh on every query. Not thread-safe: the logging set-up calls it
// under its own lock.
class LogOptions {
 public:
  // Level "warn", type syslog, format pretty.
  explicit LogOptions(const std::string& programId);
  LogOptions(const std::string& programId, LogLevel defaultLevel, LoggerType defaultType,
             LogMessageFormat defaultFormat, const LoggerOptions& defaultOptions);
  virtual ~LogOptions() = default;

  // VX_LOG_CONF_FILE when it names an existing file, else the system "logging.conf".
  static FilePath configFilePath();

  // Reads the file when it exists (a missing file changes nothing) and recomputes the lowest
  // level. A parse error is returned and the values of the previous read stay.
  Error read();

  LogLevel lowestLogLevel() const { return lowestLogLevel_; }

  // Names of the logger sections of the last file read, in file order.
  std::vector<std::string> loggerSections() const;

  // Settings of one destination; the empty section is the program's main destination.
  LogLevel logLevel(const std::string& section = std::string()) const;
  LoggerType loggerType(const std::string& section = std::string()) const;
  LogMessageFormat logMessageFormat(const std::string& section = std::string()) const;
  LoggerOptions loggerOptions(const std::string& section = std::string()) const;

  bool traceDbEnabled() const;
  bool traceProxyEnabled() const;
  bool logCodeLocations() const;

 private:
  void initProfile();
  void computeLowestLogLevel();
  ConfigProfile::LevelList levelsFor(const std::string& section) const;
  template <typename T>
  T param(const std::string& name, const std::string& section) const;

  std::string programId_;
  std::string defaultLevel_;
  std::string defaultLoggerType_;
  std::string defaultMessageFormat_;
  LoggerOptions defaultLoggerOptions_;
  LogLevel lowestLogLevel_;
  ConfigProfile profile_;
};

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
