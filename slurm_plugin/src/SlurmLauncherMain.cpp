#include <slurm_plugin/SlurmLauncherMain.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/Environment.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/Privileges.hpp>

#include <launcher_protocol/LauncherUtils.hpp>

#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <plugin_sdk/LastKnownGood.hpp>
#include <plugin_sdk/PluginMetricsCollector.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <slurm_plugin/Api.hpp>
#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

namespace {

constexpr int kStartFailure = 1;

}  // namespace

int runSlurmLauncher(int argc, char** argv) {
  // Before any job can be read.
  setObjectHelpersDependencies();
  Options& options = Options::getInstance();
  std::shared_ptr<FrameworkCommunicator> communicator;
  const core::ProgramStatus status =
      entry_point::initialize(argc, argv, "vexmoor-slurm-launcher", &options, communicator);
  if (status.exit())
    return status.exitCode();
  if (!communicator)
    return 0;

  core::system::loadEncryptionVersionBoundsFromEnvironment();

  if (!core::system::realUserIsRoot() && !options.unprivileged()) {
    core::log::logErrorMessage("Slurm launcher requires root privilege to run", ERROR_LOCATION);
    return kStartFailure;
  }
  bool privilegesDropped = false;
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
    if (core::Error error = core::system::temporarilyDropPriv(options.serverUser(), true)) {
      core::log::logError(error, ERROR_LOCATION);
      return kStartFailure;
    }
    privilegesDropped = true;
  }

  core::system::AsioProcessSupervisor supervisor(communicator->ioContext());

  Api::ProfileLoadInfo profileLoadInfo;
  profileLoadInfo.resourceProfilesPath = core::FilePath(options.resourceProfileConfig()).getPath();
  profileLoadInfo.userProfilesPath = options.profileConfig();
  profileLoadInfo.enableGpus = options.enableGpus();
  profileLoadInfo.gpuTypes = options.gpuTypes();
  profileLoadInfo.defaultGpuBrand = options.getDefaultGpuBrand();
  auto profiles = loadAndValidateProfiles(profileLoadInfo);
  if (!profiles) {
    core::log::logError(profiles.error(), ERROR_LOCATION);
    return kStartFailure;
  }

  const boost::posix_time::time_duration jobExpiry =
      util::hoursToDuration(options.jobExpiryHours());
  const boost::posix_time::time_duration pruneInterval = util::clampCheckInterval(jobExpiry);

  auto api =
      std::make_shared<Api>(supervisor, jobExpiry, pruneInterval, profiles->second, profiles->first,
                            communicator, std::make_shared<CommandUtils>(), profileLoadInfo);

  core::system::setLogConfigReloadCallback([api] {
    core::log::logInfoMessage("Reloading configuration...", ERROR_LOCATION);
    if (core::Error error = api->reloadProfiles()) {
      core::log::logError(error, ERROR_LOCATION);
      core::log::logErrorMessage("Failed to reload configuration", ERROR_LOCATION);
    } else {
      core::log::logInfoMessage("Successfully reloaded configuration", ERROR_LOCATION);
    }
  });

  // The profiles are in force: a copy that cannot be kept is a WARNING, and the plugin runs on.
  keepLastKnownGoodFilesCopy(profileLoadInfo.resourceProfilesPath, options.profileConfig());

  process_spawning::setDrastelPath(options.drastelPath());
  process_spawning::setUnprivileged(options.unprivileged());

  auto metricsCollector = std::make_shared<PluginMetricsCollector>(
      communicator, api,
      std::chrono::microseconds(static_cast<std::int64_t>(options.pluginMetricsIntervalSeconds()) *
                                1000000));

  const int exitStatus = entry_point::run(api, communicator, metricsCollector);

  // The reload thread must not reach the Api past this point.
  core::system::setLogConfigReloadCallback(std::function<void()>());
  if (privilegesDropped) {
    if (core::Error error = core::system::restorePriv())
      core::log::logError(error, ERROR_LOCATION);
  }
  supervisor.terminateAll(true);
  return exitStatus;
}

}  // namespace job_launcher::impls::slurm
