#include <core/LogOptions.hpp>

#include <atomic>

#include <core/StringUtils.hpp>
#include <core/system/Environment.hpp>

namespace core::log {

namespace {
std::atomic<bool> s_traceDb{false};
std::atomic<bool> s_traceProxy{false};
std::atomic<bool> s_codeLocations{false};
}  // namespace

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
