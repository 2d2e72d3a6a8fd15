#include <slurm_plugin/CommandUtils.hpp>

#include <cerrno>

#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/Environment.hpp>
#include <core/system/HostInfo.hpp>
#include <core/system/UserCache.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmCommand.hpp>

namespace job_launcher::impls::slurm {

namespace {

constexpr char kHome[] = "HOME";

bool hasVariable(const core::system::Options& environment, const std::string& name) {
  for (const core::system::Option& variable : environment) {
    if (variable.first == name)
      return true;
  }
  return false;
}

}  // namespace

const core::system::Options& slurmPassthroughEnvironment() {
  static const core::system::Options environment = []() {
    core::system::Options captured;
    for (const char* name : {"SLURM_CONF"}) {
      if (const char* value = std::getenv(name))
        captured.emplace_back(name, value);
    }
    return captured;
  }();
  return environment;
}

core::Error CommandUtils::getUserHomeDir(const std::string& user, core::FilePath* pHomeDir) const {
  core::system::User account;
  core::Error error = core::system::getUserFromUsername(user, &account);
  if (error) {
    error.addOrUpdateProperty("description", "Unable to locate user with name " + user +
                                                 " on host " + core::system::getHostname());
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }

  const core::FilePath home = account.getHomePath();
  if (home.exists()) {
    *pHomeDir = home;
    return core::Success();
  }
  return core::systemError(ENOENT,
                           "Unable to find or access home directory for user " + user + " at " +
                               home.getPath() + " on host " + core::system::getHostname(),
                           ERROR_LOCATION);
}

std::string CommandUtils::getRunAsUser(const std::string& user) const {
  if (user == "*")
    return Options::getInstance().slurmServiceUser();
  return user;
}

core::Error CommandUtils::runProcess(const std::string& program, const std::string& user,
                                     const std::vector<std::string>& args,
                                     core::system::ProcessResult* pResult, bool logCommand) const {
  return process_spawning::runProcess(program, args, getRunAsUser(user),
                                      slurmPassthroughEnvironment(), pResult, logCommand);
}

core::Error CommandUtils::runUserCommand(
    core::system::AsioProcessSupervisor& supervisor, const SlurmCommand& command,
    const std::string& user, const std::string& group, const core::system::Options& environment,
    const core::system::ProcessCallbacks& callbacks,
    std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild, bool logCommand) const {
  const std::string program = commandProgram(command);
  const std::string runAsUser = getRunAsUser(user);
  const core::system::Options& passthrough = slurmPassthroughEnvironment();

  // A given "HOME" stays where it is; the passthrough variables always come last.
  core::system::Options childEnvironment = environment;
  if (!hasVariable(environment, kHome)) {
    core::FilePath home;
    // An unknown user has been logged by the lookup; the tool runs without "HOME".
    if (!getUserHomeDir(runAsUser, &home))
      childEnvironment.emplace_back(kHome, home.getPath());
  }
  childEnvironment.insert(childEnvironment.end(), passthrough.begin(), passthrough.end());

  // In a session of its own, the tool runs under the wrapper, its path the wrapper's last
  // argument before its own.
  std::string started = program;
  std::vector<std::string> arguments;
  if (command.ownSession() && !ownSessionWrapper().empty()) {
    started = ownSessionWrapper().front();
    arguments.assign(ownSessionWrapper().begin() + 1, ownSessionWrapper().end());
    arguments.push_back(program);
  }
  arguments.insert(arguments.end(), command.arguments().begin(), command.arguments().end());
  return process_spawning::launchProcess(supervisor, true, started, arguments, command.input(),
                                         childEnvironment, runAsUser, group, std::string(),
                                         std::string(), std::string(), std::string(), std::string(),
                                         std::vector<Mount>(), callbacks, std::string(),
                                         std::string(), std::string(), pChild, logCommand);
}

}  // namespace job_launcher::impls::slurm
