// The options every plugin shares, most of them passed by the launcher on the plugin's command
// line. A plugin derives its own option set, adds its options in readImpl and reads its
// configuration file before the command line, so that a value in the file wins.

#ifndef PLUGIN_SDK_OPTIONS_BASE_HPP
#define PLUGIN_SDK_OPTIONS_BASE_HPP

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/program_options/options_description.hpp>

#include <core/ProgramOptions.hpp>

namespace job_launcher::impls {

class OptionsBase {
 public:
  explicit OptionsBase(const std::string& defaultConfigFile);
  virtual ~OptionsBase() = default;

  OptionsBase(const OptionsBase&) = delete;
  OptionsBase& operator=(const OptionsBase&) = delete;

  // True when this invocation is a one-shot command rather than a plugin the launcher started.
  virtual bool isCommandLineMode(int argc, char* const* argv) const;

  // Reads every option; problems the user should see are written to `warnings`.
  core::ProgramStatus read(int argc, char* const* argv, std::ostream& warnings);

  const std::string& pluginName() const { return pluginName_; }
  const std::string& scratchPath() const { return scratchPath_; }
  const std::string& loggingDir() const { return loggingDir_; }
  float jobExpiryHours() const { return jobExpiryHours_; }
  const std::string& serverUser() const { return serverUser_; }
  bool enableDebugLogging() const { return enableDebugLogging_; }
  std::uint32_t threadPoolSize() const { return threadPoolSize_; }
  std::uint32_t heartbeatIntervalSeconds() const { return heartbeatIntervalSeconds_; }
  std::uint32_t pluginMetricsIntervalSeconds() const { return pluginMetricsIntervalSeconds_; }
  const std::string& launcherConfigFile() const { return launcherConfigFile_; }

  // max(online processors, 4).
  static std::uint32_t defaultThreadPoolSize();

 protected:
  // Adds the plugin's options to `options`, then reads `configFile` (when not empty) first and
  // the command line second, keeping the first value stored for each option.
  virtual core::ProgramStatus readImpl(int argc, char* const* argv, const std::string& configFile,
                                       std::ostream& warnings,
                                       boost::program_options::options_description& options) = 0;

 private:
  std::string defaultConfigFile_;
  std::string pluginName_;
  std::string scratchPath_;
  std::string loggingDir_;
  float jobExpiryHours_ = 0;
  std::string serverUser_;
  bool enableDebugLogging_ = false;
  std::uint32_t threadPoolSize_ = 0;
  std::uint32_t heartbeatIntervalSeconds_ = 0;
  std::uint32_t pluginMetricsIntervalSeconds_ = 0;
  std::string launcherConfigFile_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_OPTIONS_BASE_HPP
