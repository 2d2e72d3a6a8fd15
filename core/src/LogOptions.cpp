#include <core/LogOptions.hpp>

#include <atomic>

#include <core/StringUtils.hpp>
#include <core/system/Environment.hpp>
#include <core/system/Xdg.hpp>

namespace core::log {

namespace {
std::atomic<bool> s_traceDb{false};
std::atomic<bool> s_traceProxy{false};
std::atomic<bool> s_codeLocations{false};

constexpr const char* kLogLevel = "log-level";
constexpr const char* kLoggerType = "logger-type";
constexpr const char* kLogMessageFormat = "log-message-format";
constexpr const char* kLogDir = "log-dir";
constexpr const char* kLogFileMode = "log-file-mode";
constexpr const char* kRotate = "rotate";
constexpr const char* kMaxSizeMb = "max-size-mb";
constexpr const char* kIncludePid = "log-file-include-pid";
constexpr const char* kRotateDays = "rotate-days";
constexpr const char* kMaxRotations = "max-rotations";
constexpr const char* kDeleteDays = "delete-days";
constexpr const char* kWarnSyslog = "warn-syslog";
constexpr const char* kTraceDb = "trace-db-enabled";
constexpr const char* kTraceProxy = "trace-proxy-enabled";
constexpr const char* kCodeLocations = "log-code-locations";

constexpr std::uint32_t kAllLevel = 0;
constexpr std::uint32_t kProgramLevel = 1;
constexpr std::uint32_t kLoggerLevel = 2;

std::string levelText(LogLevel level) {
  switch (level) {
    case LogLevel::ERROR:
      return "error";
    case LogLevel::INFO:
      return "info";
    case LogLevel::DEBUG:
      return "debug";
    case LogLevel::TRACE:
      return "trace";
    default:
      return "warn";
  }
}

std::string loggerTypeText(LoggerType type) {
  switch (type) {
    case LoggerType::kStdErr:
      return "stderr";
    case LoggerType::kFile:
      return "file";
    default:
      return "syslog";
  }
}

std::string messageFormatText(LogMessageFormat format) {
  return format == LogMessageFormat::kJson ? "json" : "pretty";
}

// An empty variable counts as unset.
std::string environmentValue(const char* name) {
  return system::getenv(name);
}

}  // namespace

LogOptions::LogOptions(const std::string& programId)
    : LogOptions(programId, LogLevel::WARNING, LoggerType::kSysLog, LogMessageFormat::kPretty,
                 SysLoggerOptions()) {}

LogOptions::LogOptions(const std::string& programId, LogLevel defaultLevel, LoggerType defaultType,
                       LogMessageFormat defaultFormat, const LoggerOptions& defaultOptions)
    : programId_(programId),
      defaultLevel_(levelText(defaultLevel)),
      defaultLoggerType_(loggerTypeText(defaultType)),
      defaultMessageFormat_(messageFormatText(defaultFormat)),
      defaultLoggerOptions_(defaultOptions),
      lowestLogLevel_(defaultLevel) {
  initProfile();
}

void LogOptions::initProfile() {
  profile_.addSections({{kAllLevel, "*"}, {kProgramLevel, "@"}, {kLoggerLevel, ""}});

  const FileLogOptions* fileDefaults = std::get_if<FileLogOptions>(&defaultLoggerOptions_);
  const FileLogOptions files = fileDefaults ? *fileDefaults : FileLogOptions(defaultLogDirectory());
  profile_.addParams(kLogLevel, defaultLevel_, kLoggerType, defaultLoggerType_, kLogMessageFormat,
                     defaultMessageFormat_, kTraceDb, false, kTraceProxy, false, kCodeLocations,
                     false, kLogDir, files.getDirectory().getPath(), kLogFileMode,
                     files.getFileMode(), kRotate, files.doRotation(), kMaxSizeMb,
                     files.getMaxSizeMb(), kIncludePid, files.includePid(), kRotateDays,
                     files.getRotateDays(), kMaxRotations, files.getMaxRotations(), kDeleteDays,
                     files.getDeleteDays(), kWarnSyslog, files.getWarnSyslog());
}

FilePath LogOptions::configFilePath() {
  const std::string variable = environmentValue("VX_LOG_CONF_FILE");
  if (!variable.empty()) {
    FilePath path(variable);
    if (path.exists())
      return path;
  }
  return system::xdg::systemConfigFile("logging.conf");
}

Error LogOptions::read() {
  const FilePath path = configFilePath();
  if (!path.exists())
    return Success();
  Error error = profile_.parseFile(path);
  if (error)
    return error;
  computeLowestLogLevel();
  return Success();
}

void LogOptions::computeLowestLogLevel() {
  const std::string variable = environmentValue("VX_LOG_LEVEL");
  lowestLogLevel_ = logLevelFromConfigText(
      variable.empty() ? param<std::string>(kLogLevel, std::string()) : variable);
  if (!variable.empty() || lowestLogLevel_ == LogLevel::DEBUG)
    return;
  // A section may only make the program more verbose; the walk ends at DEBUG, as the main
  // destination's DEBUG is never raised to TRACE by a section.
  for (const std::string& section : loggerSections()) {
    const LogLevel level = logLevelFromConfigText(param<std::string>(kLogLevel, section));
    if (level > lowestLogLevel_)
      lowestLogLevel_ = level;
    if (lowestLogLevel_ == LogLevel::DEBUG)
      break;
  }
}

std::vector<std::string> LogOptions::loggerSections() const {
  return profile_.namesForLevel(kLoggerLevel);
}

ConfigProfile::LevelList LogOptions::levelsFor(const std::string& section) const {
  ConfigProfile::LevelList levels{{kAllLevel, ""}, {kProgramLevel, programId_}};
  if (!section.empty())
    levels.emplace_back(kLoggerLevel, section);
  return levels;
}

template <typename T>
T LogOptions::param(const std::string& name, const std::string& section) const {
  T value{};
  core::ignore(profile_.getParam(name, &value, levelsFor(section)),
               "a value that does not convert ends the lookup with what was assembled before "
               "it, the documented outcome; the error carries nothing the caller acts on");
  return value;
}

LogLevel LogOptions::logLevel(const std::string& section) const {
  const std::string variable = environmentValue("VX_LOG_LEVEL");
  return logLevelFromConfigText(variable.empty() ? param<std::string>(kLogLevel, section)
                                                 : variable);
}

LoggerType LogOptions::loggerType(const std::string& section) const {
  std::string text = environmentValue("VX_LOGGER_TYPE");
  if (text.empty())
    text = param<std::string>(kLoggerType, section);
  text = string_utils::toLower(text);
  if (text == "stderr")
    return LoggerType::kStdErr;
  if (text == "file")
    return LoggerType::kFile;
  return LoggerType::kSysLog;
}

LogMessageFormat LogOptions::logMessageFormat(const std::string& section) const {
  std::string text = environmentValue("VX_LOG_MESSAGE_FORMAT");
  if (text.empty())
    text = param<std::string>(kLogMessageFormat, section);
  return string_utils::toLower(text) == "json" ? LogMessageFormat::kJson
                                               : LogMessageFormat::kPretty;
}

LoggerOptions LogOptions::loggerOptions(const std::string& section) const {
  switch (loggerType(section)) {
    case LoggerType::kStdErr:
      return StdErrLoggerOptions();
    case LoggerType::kSysLog:
      return SysLoggerOptions();
    case LoggerType::kFile:
      break;
  }

  const FileLogOptions* fileDefaults = std::get_if<FileLogOptions>(&defaultLoggerOptions_);
  const bool forced = fileDefaults != nullptr && fileDefaults->getForceLogDirectory();
  FilePath directory(param<std::string>(kLogDir, section));
  if (forced)
    directory = fileDefaults->getDirectory();
  const std::string variable = environmentValue("VX_LOG_DIR");
  if (!variable.empty())
    directory = FilePath(variable);

  return FileLogOptions(directory, param<std::string>(kLogFileMode, section),
                        param<int>(kRotateDays, section), param<int>(kMaxRotations, section),
                        param<int>(kDeleteDays, section), param<double>(kMaxSizeMb, section),
                        param<bool>(kRotate, section), param<bool>(kIncludePid, section),
                        param<bool>(kWarnSyslog, section), forced);
}

bool LogOptions::traceDbEnabled() const {
  return param<bool>(kTraceDb, std::string());
}

bool LogOptions::traceProxyEnabled() const {
  return param<bool>(kTraceProxy, std::string());
}

bool LogOptions::logCodeLocations() const {
  return param<bool>(kCodeLocations, std::string());
}

FilePath defaultLogDirectory() {
  static const FilePath directory("/var/log/vexmoor/launcher");
  return directory;
}

LogLevel logLevelFromConfigText(const std::string& text) {
  const std::string word = string_utils::toLower(text);
  if (word == "error")
    return LogLevel::ERROR;
  if (word == "info")
    return LogLevel::INFO;
  if (word == "debug")
    return LogLevel::DEBUG;
  if (word == "trace")
    return LogLevel::TRACE;
  return LogLevel::WARNING;
}

void copyLoggingEnvironment(system::Options* pEnvironment) {
  system::forwardEnvVars(
      {"VX_LOG_LEVEL", "VX_LOGGER_TYPE", "VX_LOG_MESSAGE_FORMAT", "VX_LOG_DIR", "VX_LOG_CONF_FILE"},
      pEnvironment);
}

bool isTraceDbEnabled() {
  return s_traceDb.load(std::memory_order_relaxed);
}
void setTraceDbEnabled(bool enabled) {
  s_traceDb.store(enabled);
}
bool isTraceProxyEnabled() {
  return s_traceProxy.load();
}
void setTraceProxyEnabled(bool enabled) {
  s_traceProxy.exchange(enabled);
}
bool isLogCodeLocationsEnabled() {
  return s_codeLocations.load(std::memory_order_relaxed);
}
void setLogCodeLocationsEnabled(bool enabled) {
  s_codeLocations.store(enabled);
}

}  // namespace core::log
