#include <plugin_sdk/OptionsBase.hpp>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <shared_core/FilePath.hpp>

namespace po = boost::program_options;

namespace job_launcher::impls {

namespace {

constexpr int kInvalidArgument = 22;

// The plugin's own configuration file named on the command line, or empty. Every other
// argument, known or not, is skipped.
std::string configFileFromCommandLine(int argc, char* const* argv) {
  std::string configFile;
  try {
    po::options_description description;
    description.add_options()("config-file", po::value<std::string>(&configFile),
                              "path to main plugin configuration file");
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(description).allow_unregistered().run(),
              vm);
    po::notify(vm);
  } catch (const std::exception&) {
    // A malformed "--config-file" is reported when readImpl reads the whole command line.
    return std::string();
  }
  return configFile;
}

}  // namespace

OptionsBase::OptionsBase(const std::string& defaultConfigFile)
    : defaultConfigFile_(defaultConfigFile) {}

bool OptionsBase::isCommandLineMode(int, char* const*) const {
  return false;
}

std::uint32_t OptionsBase::defaultThreadPoolSize() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::uint32_t>(std::max<long>(online < 0 ? 0 : online, 4));
}

core::ProgramStatus OptionsBase::read(int argc, char* const* argv, std::ostream& warnings) {
  // clang-format off
  po::options_description program("program", 80, 40);
  program.add_options()
    ("plugin-name",
     po::value<std::string>(&pluginName_)->default_value(std::string()),
     "name of this plugin")
    ("scratch-path",
     po::value<std::string>(&scratchPath_)->default_value("/var/lib/vexmoor-launcher"),
     "scratch path where job state and plugin data are stored")
    ("logging-dir",
     po::value<std::string>(&loggingDir_)->default_value("/var/log/vexmoor/launcher"),
     "directory where debug logs should be written")
    ("job-expiry-hours",
     po::value<float>(&jobExpiryHours_)->default_value(24.0f, "24"),
     "amount of hours before completed jobs are removed from the system")
    ("server-user",
     po::value<std::string>(&serverUser_)->default_value("vexmoor-server"),
     "server user to run as")
    ("enable-debug-logging",
     po::value<bool>(&enableDebugLogging_)->default_value(false, "0"),
     "whether or not to enable verbose debug logging")
    ("thread-pool-size",
     po::value<std::uint32_t>(&threadPoolSize_)->default_value(defaultThreadPoolSize()),
     "total number of threads to use for thread pool")
    ("heartbeat-interval-seconds",
     po::value<std::uint32_t>(&heartbeatIntervalSeconds_)->default_value(5),
     "heartbeat interval in seconds - 0 to disable")
    ("launcher-config-file",
     po::value<std::string>(&launcherConfigFile_)->default_value(std::string()),
     "path to launcher config file")
    ("plugin-metrics-interval-seconds",
     po::value<std::uint32_t>(&pluginMetricsIntervalSeconds_)->default_value(60),
     "plugin metrics collection interval in seconds - 0 to disable");
  // clang-format on

  std::string configFile = configFileFromCommandLine(argc, argv);
  if (configFile.empty() && !defaultConfigFile_.empty() &&
      core::FilePath(defaultConfigFile_).exists())
    configFile = defaultConfigFile_;

  const core::ProgramStatus status = readImpl(argc, argv, configFile, warnings, program);
  if (!status.exit() && jobExpiryHours_ < 0) {
    core::program_options::reportError("job-expiry-hours must be a positive number.",
                                       ERROR_LOCATION, true);
    return core::ProgramStatus(true, kInvalidArgument);
  }
  return status;
}

}  // namespace job_launcher::impls
