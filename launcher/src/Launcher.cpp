#include <launcher/Launcher.hpp>

#include <malloc.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <core/BuildVersion.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/system/Environment.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/Process.hpp>
#include <core/system/ResourceLimits.hpp>
#include <core/system/Signals.hpp>
#include <core/system/UserCache.hpp>
#include <http_server/StopSignals.hpp>
#include <launcher/CommandLineOptions.hpp>
#include <launcher/LauncherMetrics.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher/Server.hpp>
#include <launcher/SignatureKey.hpp>
#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>
#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <shared_core/FileLogDestination.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/Environment.hpp>
#include <shared_core/system/User.hpp>

namespace job_launcher {

namespace {

constexpr char kProgramId[] = "vexmoor-launcher";
// Where administrators read about cgroup limits: the README section of this name.
constexpr char kCgroupGuide[] = "README.md, section \"Cgroup limits of the launcher\"";
// How long a stop waits for the requests in progress to be answered before it closes their
// connections.
constexpr std::chrono::milliseconds kRequestsEndWait{10000};
// Allocations up to this size come from the heap (glibc's largest setting).
constexpr int kLargeBufferHeapLimit = 32 << 20;

// The manager a stop signal reaches: the signals are taken before it exists, on a thread of
// their own. The REST handlers get it from their request's context.
std::mutex s_pluginManagerMutex;
std::shared_ptr<plugins::PluginManager> s_pluginManager;

std::mutex s_stopMutex;
std::condition_variable s_stopCondition;
bool s_stop = false;

int fail(const std::string& versionText, const core::Error& error) {
  core::log::logInfoMessage(versionText, ERROR_LOCATION);
  core::log::logError(error, ERROR_LOCATION);
  return 1;
}

std::shared_ptr<plugins::PluginManager> currentPluginManager() {
  std::lock_guard<std::mutex> lock(s_pluginManagerMutex);
  return s_pluginManager;
}

void onSignal(int signal) {
  core::log::logInfoMessage("Received signal", std::string(),
                            core::log::LogMessageProperties{{"signal", signal}}, ERROR_LOCATION);
  {
    std::lock_guard<std::mutex> lock(s_stopMutex);
    s_stop = true;
  }
  s_stopCondition.notify_all();
  // A stop while the plugins start: the one starting is not waited for, and no other starts.
  if (std::shared_ptr<plugins::PluginManager> manager = currentPluginManager())
    manager->abandonStart();
}

bool stopRequested() {
  std::lock_guard<std::mutex> lock(s_stopMutex);
  return s_stop;
}

void shutdown(const std::shared_ptr<plugins::PluginManager>& manager) {
  core::log::logInfoMessage("Stopping server...", ERROR_LOCATION);
  // Every request in progress is answered (a submission or control a plugin has, by that
  // plugin), and every open stream ended, before the connections close; then the plugins are
  // stopped.
  Server& api = server();
  api.stopAccepting();
  if (manager)
    manager->beginStop();
  if (!api.waitForRequestsToEnd(kRequestsEndWait)) {
    core::log::logWarningMessage(
        "Closing the connections of requests that were not answered within " +
            std::to_string(kRequestsEndWait.count()) + " ms of the stop",
        ERROR_LOCATION);
  }
  api.stop();
  if (manager)
    manager->stop();
  api.waitUntilStopped();
}

void logResourceLimits() {
  struct Limit {
    const char* name;
    core::system::ResourceLimit resource;
  };
  std::string text = "Resource limits:";
  for (const Limit& limit : {Limit{"files", core::system::FilesLimit},
                             Limit{"processes", core::system::UserProcessesLimit},
                             Limit{"core", core::system::CoreLimit}}) {
    core::system::RLimitType soft = 0;
    core::system::RLimitType hard = 0;
    core::Error error = core::system::getResourceLimit(limit.resource, &soft, &hard);
    if (error)
      core::log::logError(error, ERROR_LOCATION);
    text += ' ';
    text += util::formatResourceLimit(limit.name, !error, soft, hard);
  }
  core::log::logInfoMessage(text, ERROR_LOCATION);
}

// Runs as root with a server user: the effective ids become that user's (root can be taken
// back by the plugins' impersonation), and the environment names it.
core::Error dropToServerUser(const std::string& serverUser) {
  int deathSignal = 0;
  bool haveDeathSignal = true;
  if (::prctl(PR_GET_PDEATHSIG, &deathSignal) != 0) {
    core::log::logError(core::systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
    haveDeathSignal = false;
  }
  if (core::Error error = core::system::temporarilyDropPriv(serverUser, std::string(), true))
    return error;
  // Changing credentials clears the parent-death signal.
  if (haveDeathSignal && deathSignal > 0 && ::prctl(PR_SET_PDEATHSIG, deathSignal) != 0)
    core::log::logError(core::systemError(errno, ERROR_LOCATION), ERROR_LOCATION);

  core::system::User user;
  if (core::Error error = core::system::getUserFromUsername(serverUser, &user)) {
    core::log::logError(error, ERROR_LOCATION);
    return core::Success();
  }
  const core::FilePath home = user.getHomePath();
  for (const auto& [name, value] : util::userEnvironment(user.getUsername(), home))
    core::system::setenv(name, value);
  if (!home.isEmpty() && !home.exists()) {
    core::log::logWarningMessage("Home directory '" + home.getPath() + "' for server user '" +
                                     user.getUsername() +
                                     "' does not exist; HOME was not set and plugins may inherit "
                                     "an incorrect HOME.",
                                 ERROR_LOCATION);
  }
  return core::Success();
}

}  // namespace

bool initializeCgroups(const Config& conf) {
  cgroups::CgroupsApi api;
  core::Result<std::string> current = api.getCurrentCgroup();
  if (!current) {
    core::log::logError(current.error(), ERROR_LOCATION);
    return false;
  }
  // A group left by an earlier run of the launcher is used again.
  auto child = [&](const std::string& name) -> core::Result<std::string> {
    core::Result<std::string> made = api.createChildCgroup(*current, name);
    if (!made && made.error().getCode() == EEXIST && api.groupExists(*current + "/" + name))
      return *current + "/" + name;
    return made;
  };
  core::Result<std::string> launcherGroup = child(cgroups::kLauncherGroupName);
  if (!launcherGroup) {
    core::log::logError(launcherGroup.error(), ERROR_LOCATION);
    return false;
  }
  core::Result<std::string> jobsGroup = child(cgroups::kJobsGroupName);
  if (!jobsGroup) {
    core::log::logError(jobsGroup.error(), ERROR_LOCATION);
    return false;
  }
  const std::vector<std::string> controllers = {"cpu", "memory"};
  for (core::Error error : {api.transferProcessToGroup(*launcherGroup, std::to_string(::getpid())),
                            api.enableCgroupControllers(*current, controllers),
                            api.enableCgroupControllers(*jobsGroup, controllers)}) {
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      return false;
    }
  }
  core::system::User user;
  if (core::Error error = core::system::getUserFromUsername(conf.serverUser(), &user)) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  for (const std::string& group : {*launcherGroup, *jobsGroup}) {
    if (core::Error error = core::FilePath(group).changeOwnership(user, true)) {
      core::log::logError(error, ERROR_LOCATION);
      return false;
    }
  }
  return true;
}

void onSighup() {
  std::set<std::string> names;
  for (const std::shared_ptr<Cluster>& cluster : config().clusters())
    names.insert(core::FilePath(cluster->exe).getFilename());
  core::Error error = core::system::signalProcessesByExecutable(names, SIGHUP);
  if (error) {
    error.addProperty("description", "Error occurred while notifying child plugins of SIGHUP");
    core::log::logError(error, ERROR_LOCATION);
  } else {
    core::log::logInfoMessage("Successfully notified children of SIGHUP", ERROR_LOCATION);
  }
}

int runLauncher(int argc, char** argv) {
  // Job lists pass through buffers of up to several megabytes, a few for each answer. glibc
  // maps such a buffer anew for each allocation (or trims it off the heap at its free), so
  // every answer faulted its pages in again; kept in the heap, freed buffers serve the next
  // answers. This tunes glibc's allocator only, for a build without jemalloc (VX_JEMALLOC),
  // which keeps freed large blocks for reuse by itself.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBufferHeapLimit);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBufferHeapLimit);
  core::log::setProgramId(kProgramId);
  // Without its logging.conf destinations the launcher still logs to standard error, added
  // below; the reason is logged once that destination is there.
  const core::Error logSetupError =
      core::system::initializeLog(kProgramId, core::log::LogLevel::INFO, true);
  // The launcher runs in the foreground under a service manager or a terminal: what it logs
  // also goes to standard error.
  if (!core::log::hasStderrLogDestination()) {
    core::log::addLogDestination(std::make_shared<core::log::StderrLogDestination>(
        core::system::generateShortUuid(), core::log::LogLevel::INFO,
        core::log::LogMessageFormatType::PRETTY, false));
  }
  if (logSetupError)
    core::log::logError(logSetupError, ERROR_LOCATION);
  core::system::setLogConfigReloadCallback(onSighup);

  auto metrics = std::make_shared<metrics::LauncherMetrics>();

  std::ostringstream warnings;
  CommandLineOptions& options = commandLineOptions();
  const core::ProgramStatus status = options.read(argc, argv, warnings);

  const std::string versionText = core::build::versionText(
      core::Version{3, 9, 0}, argc > 0 && argv[0] != nullptr ? argv[0] : std::string());
  if (options.version()) {
    std::cout << versionText;
    std::cout.flush();
    return 0;
  }
  core::log::logInfoMessage(versionText, ERROR_LOCATION);
  // Taken from before anything is started that a stop must end: until the API server runs, no
  // other thread would take them, and their default action would end the launcher without
  // stopping the plugins it has started.
  const core::http::StopSignals stopSignals(onSignal);
  logResourceLimits();

  if (!options.launcherConfigFile().empty()) {
    if (core::Error error = initializeFileConfig(options.launcherConfigFile()))
      return fail(versionText, error);
  }
  Config& conf = config();
  if (core::Error error = conf.load())
    return fail(versionText, error);
  if (core::Error error = conf.validate())
    return fail(versionText, error);
  std::string signatureKey;
  if (core::Error error = loadSignaturePublicKey(conf.signaturePublicKeyFile(), &signatureKey))
    return fail(versionText, error);

  if (status.exit()) {
    core::log::logInfoMessage(versionText, ERROR_LOCATION);
    if (!warnings.str().empty())
      core::program_options::reportWarnings(warnings.str(), ERROR_LOCATION);
    return status.exitCode();
  }

  if (conf.enableCgroups() && !initializeCgroups(conf)) {
    core::log::logWarningMessage(
        std::string("enable-cgroups=1 is configured in launcher.conf, but cgroup initialization "
                    "failed. See the error logged above for details. Common causes: cgroups v2 "
                    "not enabled/mounted, insufficient permissions, or misconfigured server-user. "
                    "Consult the Halvery Admin guide: ") +
            kCgroupGuide +
            " — The launcher will continue without cgroup enforcement; per-session CPU and "
            "memory limits will not be applied.",
        ERROR_LOCATION);
  }

  core::system::loadEncryptionVersionBoundsFromEnvironment();

  if (core::Error error = core::http::secure_cookie::initialize(conf.secureCookieKeyFile()))
    return fail(versionText, error);

  if (core::system::realUserIsRoot()) {
    if (!conf.serverUser().empty()) {
      if (core::Error error = dropToServerUser(conf.serverUser()))
        return fail(versionText, error);
    }
  } else {
    std::shared_ptr<Cluster> needsRoot;
    for (const std::shared_ptr<Cluster>& cluster : conf.clusters()) {
      if (cluster->requiresRoot()) {
        needsRoot = cluster;
        break;
      }
    }
    if (!needsRoot) {
      core::log::logInfoMessage(
          "All configured clusters support non-root operation; running without root privilege",
          ERROR_LOCATION);
    } else if (!conf.unprivileged()) {
      core::log::logInfoMessage(versionText, ERROR_LOCATION);
      core::log::logErrorMessage(
          "It is recommended to run the Job Launcher as root. Without root privilege, job "
          "information for most clusters cannot be obtained except for the running user as user "
          "impersonation is required. Privilege is always lowered to the configuration server "
          "setting server-user and is only modified briefly by plugin executables to impersonate "
          "unprivileged users to interact with cluster software. To run the launcher without root "
          "privilege, set the unprivileged setting to true. Otherwise, re-run with root "
          "privilege.",
          ERROR_LOCATION);
      return 1;
    } else {
      core::log::logInfoMessage("Running in unprivileged mode", ERROR_LOCATION);
    }
  }

  if (conf.enableDebugLogging()) {
    core::log::addLogDestination(std::make_shared<core::log::FileLogDestination>(
        core::system::generateShortUuid(), core::log::LogLevel::DEBUG,
        core::log::LogMessageFormatType::PRETTY, "vexmoor-launcher-debug",
        core::log::FileLogOptions(conf.loggingDir(), false), false));
  }

  core::log::logInfoMessage(versionText, ERROR_LOCATION);
  if (core::Error error = core::system::enableCoreDumps()) {
    core::log::logError(error, ERROR_LOCATION);
    return 1;
  }

  // Before any plugin starts: a plugin that exits at once must not end the launcher through
  // a write to its closed input.
  if (core::Error error = core::system::ignoreSignal(core::system::SigPipe))
    core::log::logError(error, ERROR_LOCATION);

  auto manager = std::make_shared<plugins::PluginManager>(
      conf.threadPoolSize(), conf.clusters(), metrics, conf.requestTimeoutSeconds(),
      conf.bootstrapTimeoutSeconds(), conf.jobExpiryHours(), conf.heartbeatIntervalSeconds(),
      conf.maxMessageSize());
  {
    std::lock_guard<std::mutex> lock(s_pluginManagerMutex);
    s_pluginManager = manager;
  }
  // The manager's I/O threads, and the plugins it started, are stopped before any early
  // return: threads still logging while the process exits use objects its exit destroys. A
  // stop that came before or during the start ends what was started as any stop does.
  const core::Error startError = stopRequested() ? core::Success() : manager->start();
  if (stopRequested()) {
    manager->stop();
    core::log::logInfoMessage("Job Launcher exiting...", ERROR_LOCATION);
    return 0;
  }
  if (startError) {
    core::log::logError(startError, ERROR_LOCATION);
    manager->stop();
    return 1;
  }

  Server& api = server(metrics, Server::settingsFromConfig(signatureKey), manager);
  if (core::Error error = api.init()) {
    core::log::logError(error, ERROR_LOCATION);
    manager->stop();
    return 1;
  }
  if (core::Error error = api.run(conf.threadPoolSize())) {
    core::log::logError(error, ERROR_LOCATION);
    manager->stop();
    return 1;
  }

  {
    std::unique_lock<std::mutex> lock(s_stopMutex);
    s_stopCondition.wait(lock, [] { return s_stop; });
  }
  shutdown(manager);
  core::log::logInfoMessage("Job Launcher exiting...", ERROR_LOCATION);
  return 0;
}

}  // namespace job_launcher
