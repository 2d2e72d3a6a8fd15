#include <kubernetes_plugin/KubernetesLauncherMain.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <shared_core/Logger.hpp>

#include <core/system/Environment.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/Privileges.hpp>

#include <launcher_protocol/LauncherUtils.hpp>

#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <plugin_sdk/LastKnownGood.hpp>
#include <plugin_sdk/PluginMetricsCollector.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_client/WebsocketClient.hpp>
#include <kubernetes_plugin/Api.hpp>
#include <kubernetes_plugin/IUserProfiles.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>
#include <kubernetes_plugin/Options.hpp>

#include "TemplateCommands.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

constexpr char kProgramId[] = "vexmoor-kubernetes-launcher";
constexpr int kStartFailure = 1;

// Set once, after the Api exists and before the run loop starts its threads; only read later.
std::function<void()> s_profileReloadFunction;

// The plugin's part of a SIGHUP, after the core's signal thread has reloaded the logging
// configuration: the templates, then the profiles and the image registry. A failing step does
// not stop the next one.
void onSighup() {
  if (Options::getInstance().getUseTemplating()) {
    core::log::logInfoMessage("Reloading templating configuration...", ERROR_LOCATION);
    if (core::Error error = templating::reload())
      core::log::logError(error, ERROR_LOCATION);
    else
      core::log::logInfoMessage("Successfully reloaded templating configuration", ERROR_LOCATION);
  }
  if (s_profileReloadFunction)
    s_profileReloadFunction();
  else
    core::log::logWarningMessage("Profile reload function not initialized", ERROR_LOCATION);
}

// The core's logging set-up blocks SIGHUP in every thread and takes it in a thread of its own,
// so a signal set of the plugin would never see it: the plugin's reload runs from the core's
// reload callback instead, posted onto the communicator's I/O context through one strand, so
// the reloads of two signals run one after the other, in order.
void installSighupReload(boost::asio::io_context& ioContext) {
  auto strand = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(
      boost::asio::make_strand(ioContext));
  core::system::setLogConfigReloadCallback([strand] { boost::asio::post(*strand, onSighup); });
}

}  // namespace

PruneTimings pruneTimings(double jobExpiryHours) {
  const boost::posix_time::time_duration expiry = util::hoursToDuration(jobExpiryHours);
  return PruneTimings{expiry, util::clampCheckInterval(expiry)};
}

int runKubernetesLauncher(int argc, char** argv) {
  Options& options = Options::getInstance();
  std::shared_ptr<FrameworkCommunicator> communicator;
  const core::ProgramStatus status =
      entry_point::initialize(argc, argv, kProgramId, &options, communicator);
  if (status.exit())
    return status.exitCode();

  core::system::loadEncryptionVersionBoundsFromEnvironment();

  // With several template switches only the first of generate, validate and diff runs.
  if (options.getGenerateTemplates())
    return template_commands::generateTemplates();
  if (options.getValidateTemplates())
    return template_commands::validateTemplates();
  if (options.getDiffTemplates())
    return template_commands::diffTemplates();
  if (!communicator)
    return 0;

  const Api::ProfileLoadInfo profileLoadInfo{
      core::FilePath(options.getResourceProfileConfig()).getPath(), options.getProfileConfig(),
      options.getImageConfig()};
  core::Result<Api::Profiles> profiles = loadAndValidateProfiles(profileLoadInfo);
  if (!profiles)
    return core::system::logErrorIfAny(profiles.error(), ERROR_LOCATION);
  // The profiles are in force: a copy that cannot be kept is a WARNING, and the plugin runs on.
  keepLastKnownGoodFilesCopy(profileLoadInfo.resourceProfilesPath, options.getProfileConfig());

  if (core::Error error = templating::initFromOptions())
    return core::system::logErrorIfAny(error, ERROR_LOCATION);

  installSighupReload(communicator->ioContext());

  const PruneTimings timings = pruneTimings(options.jobExpiryHours());
  auto kubernetesApi = std::make_shared<KubernetesApi>(
      communicator->ioContext(), options.getApiUrl(), options.getAuthToken(),
      options.getAuthTokenPath(), options.getKubernetesNamespace(), options.getVerifySslCerts(),
      options.getCertificateAuthority(), options.getFetchLimit(),
      options.getMaxConcurrentClients());
  auto api =
      std::make_shared<Api>(options.getSharedProcessNamespace(), options.getUseTemplating(),
                            static_cast<std::int32_t>(options.getWatchTimeoutSeconds()),
                            timings.jobExpiry, timings.checkInterval, kubernetesApi,
                            profiles->second, profiles->first, communicator, profileLoadInfo);

  // Held weakly: a reload posted as the plugin stops must not keep the Api alive.
  std::weak_ptr<Api> weakApi = api;
  s_profileReloadFunction = [weakApi] {
    core::log::logInfoMessage("Reloading configuration...", ERROR_LOCATION);
    std::shared_ptr<Api> current = weakApi.lock();
    if (!current) {
      core::log::logWarningMessage("API not initialized yet, skipping configuration reload",
                                   ERROR_LOCATION);
      return;
    }
    if (core::Error error = current->configReloadImpl()) {
      core::log::logError(error, ERROR_LOCATION);
      core::log::logErrorMessage("Failed to reload configuration", ERROR_LOCATION);
    } else {
      core::log::logInfoMessage("Successfully reloaded configuration", ERROR_LOCATION);
    }
  };

  auto metricsCollector = std::make_shared<PluginMetricsCollector>(
      communicator, api,
      std::chrono::microseconds(static_cast<std::int64_t>(options.pluginMetricsIntervalSeconds()) *
                                1000000));

  // The real user tells: the initialise step may already have lowered the effective one.
  if (core::system::realUserIsRoot()) {
    core::log::logInfoMessage(
        "Kubernetes plugin started as root; will drop to service user after initialization",
        ERROR_LOCATION);
  } else {
    core::log::logInfoMessage("Kubernetes plugin started as service user (non-root mode)",
                              ERROR_LOCATION);
  }

  const int exitStatus = entry_point::run(api, communicator, metricsCollector);
  core::system::setLogConfigReloadCallback(std::function<void()>());
  // A control request answered just before the end may still be closing its connection;
  // its threads must not outlive the statics that ending the process destroys.
  if (!waitForWebsocketClients(std::chrono::seconds(5)))
    core::log::logWarningMessage("Websocket connections were still closing at exit",
                                 ERROR_LOCATION);
  return exitStatus;
}

}  // namespace job_launcher::impls::kubernetes
