#include <local_plugin/LocalLauncherMain.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>

#include <core/http/SecureCookie.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/Environment.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/UserCache.hpp>
#include <core/system/file_monitor/FileMonitor.hpp>
#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <plugin_sdk/LastKnownGood.hpp>
#include <plugin_sdk/PluginMetricsCollector.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <local_plugin/Api.hpp>
#include <local_plugin/Options.hpp>
#include <local_plugin/UserProfiles.hpp>

namespace job_launcher::impls::local {

namespace {

constexpr char kProgramIdPrefix[] = "vexmoor-local-launcher-";
constexpr int kStartFailure = 1;

// Gives the existing scratch subdirectories to the server user; none is created here. The node
// directory and "commands" are handed over with everything in them.
void chownScratchDirectories(const Options& options, const std::string& hostname,
                             const core::system::User& serverUser) {
  const core::FilePath scratch(options.scratchPath());
  const core::FilePath jobs = scratch.completeChildPath("jobs");
  const struct {
    core::FilePath path;
    bool recursive;
  } directories[] = {{jobs, false},
                     {jobs.completeChildPath(hostname), true},
                     {scratch.completeChildPath("commands"), true},
                     {scratch.completeChildPath("output"), false}};
  for (const auto& directory : directories) {
    if (directory.path.isEmpty() || !directory.path.exists())
      continue;
    if (core::Error error = directory.path.changeOwnership(serverUser, directory.recursive)) {
      error.addProperty("description", "Could not change owner for path " +
                                           directory.path.getPath() + ". Is root squash enabled?");
      core::log::logError(error, ERROR_LOCATION);
    }
  }
}

}  // namespace

core::Error getHostname(std::string* pHostname) {
  char buffer[65] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0)
    return core::systemError(errno, ERROR_LOCATION);
  *pHostname = buffer;
  return core::Success();
}

bool cgroupsSupportEnabled(const std::shared_ptr<cgroups::ICgroupsApi>& cgroupsApi) {
  core::Result<std::string> current = cgroupsApi->getCurrentCgroup();
  if (current) {
    const std::size_t first = current->find_first_not_of(" \t\n\r\f\v");
    const std::size_t last = current->find_last_not_of(" \t\n\r\f\v");
    const std::string path =
        first == std::string::npos ? std::string() : current->substr(first, last - first + 1);
    return path.ends_with(cgroups::kLauncherGroupName);
  }
  core::Error error = current.error();
  if (error.getProperty(cgroups::kCgroupsVersionProperty) == "1") {
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG))
      core::log::logDebugMessage("Detected cgroups v1 in use: " + error.asString(), ERROR_LOCATION);
    return false;
  }
  error.addProperty("description", "Could not determine current cgroup");
  core::log::logError(error, ERROR_LOCATION);
  return false;
}

int runLocalLauncher(int argc, char** argv) {
  std::string hostname;
  if (getHostname(&hostname)) {
    std::cerr << "Could not get host name - ensure the system host name is set up" << std::endl;
    return kStartFailure;
  }
  Options& options = Options::getInstance();

  std::shared_ptr<FrameworkCommunicator> communicator;
  const core::ProgramStatus status =
      entry_point::initialize(argc, argv, kProgramIdPrefix + hostname, &options, communicator);
  if (status.exit())
    return status.exitCode();
  if (!communicator)
    return 0;

  if (!core::system::realUserIsRoot() && !options.unprivileged()) {
    core::log::logErrorMessage("Local launcher requires root privilege to run", ERROR_LOCATION);
    return kStartFailure;
  }

  bool privileged = false;
  if (core::Error error = core::system::restoreRootPriv()) {
    if (!options.unprivileged()) {
      core::log::logError(error, ERROR_LOCATION);
      return kStartFailure;
    }
    core::log::logErrorAsDebug(error);
    core::log::logInfoMessage(
        "Unable to restore root privileges - running in unprivileged single-user mode",
        ERROR_LOCATION);
  } else {
    privileged = true;
  }

  core::system::loadEncryptionVersionBoundsFromEnvironment();

  const core::FilePath keyFile = options.secureCookieKeyFile().empty()
                                     ? core::FilePath()
                                     : core::FilePath(options.secureCookieKeyFile());
  if (core::Error error = core::http::secure_cookie::initialize(keyFile)) {
    core::log::logError(error, ERROR_LOCATION);
    return kStartFailure;
  }

  if (privileged) {
    core::system::User serverUser;
    if (core::Error error = core::system::getUserFromUsername(options.serverUser(), &serverUser)) {
      core::log::logError(error, ERROR_LOCATION);
      return kStartFailure;
    }
    chownScratchDirectories(options, hostname, serverUser);
    if (!options.serverUser().empty()) {
      if (core::Error error = core::system::temporarilyDropPriv(options.serverUser())) {
        core::log::logError(error, ERROR_LOCATION);
        return kStartFailure;
      }
    }
  }

  std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi = std::make_shared<cgroups::CgroupsApi>();
  const bool cgroupsEnabled = cgroupsSupportEnabled(cgroupsApi);

  auto profiles = loadAndValidateProfiles(options.resourceProfileConfig(), options.profileConfig(),
                                          cgroupsEnabled);
  if (!profiles) {
    core::log::logError(profiles.error(), ERROR_LOCATION);
    return kStartFailure;
  }
  keepLastKnownGoodFilesCopy(options.resourceProfileConfig(), options.profileConfig());

  core::system::AsioProcessSupervisor processSupervisor(communicator->ioContext());
  core::system::file_monitor::initialize();

  const boost::posix_time::time_duration jobExpiry =
      util::hoursToDuration(options.jobExpiryHours());
  const boost::posix_time::time_duration pruneInterval = util::clampCheckInterval(jobExpiry);

  const std::string nodeHostname =
      options.loadBalancerHostname().empty() ? hostname : options.loadBalancerHostname();

  auto api = std::make_shared<Api>(
      options.pluginName(), nodeHostname, options.loadBalancerPreference(),
      core::FilePath(options.scratchPath()), options.saveUnspecifiedOutput(), jobExpiry,
      pruneInterval, profiles->second, profiles->first, communicator, processSupervisor, cgroupsApi,
      cgroupsEnabled, options.memoryOverheadPercent(), options.resourceProfileConfig(),
      options.profileConfig(), options.serverUser(), options.nodeConnectionTimeout(),
      options.streamIdleTimeout());

  core::system::setLogConfigReloadCallback([api] {
    core::log::logInfoMessage("Reloading configuration...", ERROR_LOCATION);
    if (core::Error error = api->reloadProfiles()) {
      core::log::logError(error, ERROR_LOCATION);
      core::log::logErrorMessage("Failed to reload configuration", ERROR_LOCATION);
    } else {
      core::log::logInfoMessage("Successfully reloaded configuration", ERROR_LOCATION);
    }
  });

  core::Result<std::uint64_t> cpus = cgroupsApi->getCpuCount();
  if (cpus)
    core::log::logInfoMessage("Detected " + std::to_string(*cpus) + " CPUs", ERROR_LOCATION);
  else
    core::log::logError(cpus.error(), ERROR_LOCATION);

  process_spawning::setDrastelPath(options.drastelPath());
  process_spawning::setUnprivileged(options.unprivileged());

  auto metricsCollector = std::make_shared<PluginMetricsCollector>(
      communicator, api,
      std::chrono::microseconds(static_cast<std::int64_t>(options.pluginMetricsIntervalSeconds()) *
                                1000000));

  const int exitStatus = entry_point::run(api, communicator, metricsCollector);

  // The reload thread must not keep the Api past this point.
  core::system::setLogConfigReloadCallback(std::function<void()>());
  if (privileged) {
    if (core::Error error = core::system::restorePriv())
      core::log::logError(error, ERROR_LOCATION);
  }
  processSupervisor.terminateAll(true);
  core::system::file_monitor::stop();
  return exitStatus;
}

}  // namespace job_launcher::impls::local
