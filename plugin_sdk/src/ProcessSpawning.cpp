#include <plugin_sdk/ProcessSpawning.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <utility>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/system/Environment.hpp>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <core/ShellUtils.hpp>
#include <core/StringUtils.hpp>
#include <core/r_util/SessionLaunchProfile.hpp>
#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/ChildProcess.hpp>
#include <core/system/Environment.hpp>
#include <core/system/ProcessInfo.hpp>

#include <plugin_sdk/PluginSdkConstants.hpp>

namespace job_launcher::impls::process_spawning {

namespace {

// Written by main before any request thread starts; read without a lock afterwards.
std::string& drastelPathSetting() {
  static std::string path = kDefaultDrastelPath;
  return path;
}

bool& unprivilegedSetting() {
  static bool value = false;
  return value;
}

constexpr std::size_t kValidationExcerptLimit = 300;

std::string mountSourcePath(const Mount& mount) {
  if (mount.mountSource.typedSource) {
    if (const auto* host = std::get_if<HostMount>(&*mount.mountSource.typedSource))
      return host->path;
  }
  return std::string();
}

// drastel splits a mount value at ":", so a colon inside either path would move the split
// and mount something other than what the job asked for.
core::Error checkMounts(const std::vector<Mount>& mounts) {
  for (const Mount& mount : mounts) {
    for (const std::string& path : {mountSourcePath(mount), mount.mountPath}) {
      if (path.find(':') == std::string::npos)
        continue;
      core::Error error =
          core::systemError(EINVAL, "A mount path may not contain ':'", ERROR_LOCATION);
      error.addProperty("path", path);
      return error;
    }
  }
  return core::Success();
}

// What the C library strips from the environment of a program it runs in secure-execution
// mode (the loader's list of unsecure variables, plus MALLOC_CHECK_, which it drops unless
// /etc/suid-debug exists). The names are compared exactly, as the loader compares them.
constexpr std::array<std::string_view, 23> kUnsecureVariables = {
    "GCONV_PATH",      "GETCONF_DIR",     "HOSTALIASES",   "LD_AUDIT",        "LD_DEBUG",
    "LD_DEBUG_OUTPUT", "LD_DYNAMIC_WEAK", "LD_HWCAP_MASK", "LD_LIBRARY_PATH", "LD_ORIGIN_PATH",
    "LD_PRELOAD",      "LD_PROFILE",      "LD_SHOW_AUXV",  "LOCALDOMAIN",     "LOCPATH",
    "MALLOC_CHECK_",   "MALLOC_TRACE",    "NIS_PATH",      "NLSPATH",         "RESOLV_HOST_CONF",
    "RES_OPTIONS",     "TMPDIR",          "TZDIR"};

// A helper started with equal real and effective ids gets no secure-execution mode from the
// C library, so the job's environment would steer the loader of a root-run program. A plugin
// whose effective id is lowered already gets the stripping from the C library, and in
// unprivileged mode the helper switches to no other account, so there is nothing to cross.
bool helperRunsAsRootWithoutSecureMode() {
  return ::getuid() == 0 && ::geteuid() == 0 && !unprivileged();
}

core::system::ProcessOptions spawnOptions(const core::system::Options& environment) {
  core::system::ProcessOptions options;
  options.threadSafe = true;
  options.ownProcessGroup = true;
  core::system::Options helperEnvironment = withDefaultPath(environment);
  if (helperRunsAsRootWithoutSecureMode())
    helperEnvironment = withoutUnsecureVariables(helperEnvironment);
  options.environment = std::move(helperEnvironment);
  return options;
}

void logProcessSpawn(const std::vector<std::string>& args, const std::string& launchProfile) {
  if (core::log::isLogLevel(core::log::LogLevel::TRACE)) {
    // The password never reaches a log line, nor the program's standard input (a batch
    // script carries the job's environment): only its length is shown.
    core::json::Object profile;
    std::string shownProfile;
    if (!profile.parse(launchProfile)) {
      profile["password"] = std::string();
      core::json::Value config = profile["config"];
      if (config.isObject()) {
        core::json::Object configObject = config.getObject();
        std::string stdInput;
        core::ignore(core::json::readObject(configObject, "stdInput", stdInput),
                     "only the length is shown: a missing or non-text value shows as 0");
        configObject["stdInput"] = static_cast<std::uint64_t>(stdInput.size());
      }
      shownProfile = profile.write();
    }
    core::log::LogMessageProperties properties = {{"args", core::string_utils::join(args, " ")},
                                                  {"launchProfile", shownProfile}};
    core::log::logTraceMessage("Launching drastel", std::string(), properties, ERROR_LOCATION);
  } else if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
    core::log::LogMessageProperties properties = {{"args", core::string_utils::join(args, " ")}};
    core::log::logDebugMessage("Launching drastel", std::string(), properties, ERROR_LOCATION);
  }
}

// The first line of the trimmed text, at most 300 characters; `pTruncated` tells whether
// anything was cut.
std::string validationExcerpt(const std::string& text, bool* pTruncated) {
  std::string excerpt = boost::algorithm::trim_copy(text);
  *pTruncated = false;
  const std::size_t newline = excerpt.find('\n');
  if (newline != std::string::npos) {
    excerpt.erase(newline);
    *pTruncated = true;
  }
  if (excerpt.size() > kValidationExcerptLimit) {
    excerpt.erase(kValidationExcerptLimit);
    *pTruncated = true;
  }
  return excerpt;
}

}  // namespace

void setDrastelPath(const std::string& path) {
  drastelPathSetting() = path;
}

const std::string& drastelPath() {
  return drastelPathSetting();
}

void setUnprivileged(bool unprivileged) {
  unprivilegedSetting() = unprivileged;
}

bool unprivileged() {
  return unprivilegedSetting();
}

std::vector<std::string> buildDrastelArguments(
    bool wrapInSubshell, const std::string& command, const std::vector<std::string>& args,
    const std::string& user, const std::string& group, const std::string& stdOutFile,
    const std::string& stdErrFile, const std::string& workingDir, const std::string& pamProfile,
    const std::vector<Mount>& mounts, const std::string& cgroup, const std::string& cpuLimit,
    const std::string& memoryLimit) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const std::string& arg : args)
    quoted.push_back(core::shell_utils::escape(arg));
  std::string line = command + " " + core::string_utils::join(quoted, " ");

  const bool hasOut = !stdOutFile.empty();
  const bool hasErr = !stdErrFile.empty();
  if (wrapInSubshell && (hasOut || hasErr))
    line = "(" + line + ")";
  if (hasOut && hasErr && stdOutFile == stdErrFile) {
    line += " > " + core::shell_utils::escape(stdOutFile) + " 2>&1";
  } else {
    if (hasOut)
      line += " > " + core::shell_utils::escape(stdOutFile);
    if (hasErr)
      line += " 2> " + core::shell_utils::escape(stdErrFile);
  }

  std::vector<std::string> result;
  auto addOption = [&result](const char* name, const std::string& value) {
    if (!value.empty()) {
      result.emplace_back(name);
      result.push_back(value);
    }
  };
  addOption("--username", user);
  addOption("--groupname", group);
  addOption("--workingdir", workingDir);
  addOption("--pam-profile", pamProfile);
  for (const Mount& mount : mounts) {
    result.emplace_back("--mount");
    result.push_back(mountSourcePath(mount) + ":" + mount.mountPath +
                     (mount.readOnly ? ":ro" : ""));
  }
  if (unprivileged())
    result.emplace_back("--unprivileged");
  addOption("--cgroup", cgroup);
  addOption("--cpuLimit", cpuLimit);
  addOption("--memoryLimit", memoryLimit);
  result.emplace_back("/bin/sh");
  result.emplace_back("-c");
  result.push_back(line);
  return result;
}

std::string createLaunchProfileText(const std::string& user, const std::string& password,
                                    const std::string& stdInput) {
  core::r_util::SessionLaunchProfile profile;
  profile.context.username = user;
  profile.password = password;
  profile.config.stdInput = stdInput;
  profile.config.stdStreamBehavior = 2;
  return core::r_util::sessionLaunchProfileToJson(profile).write();
}

core::system::Options withDefaultPath(const core::system::Options& environment) {
  for (const core::system::Option& variable : environment) {
    if (boost::algorithm::iequals(variable.first, "PATH"))
      return environment;
  }
  core::system::Options result = environment;
  std::string path = core::system::getenv("PATH");
  core::system::addToPath(&path, "/bin", false);
  result.emplace_back("PATH", path);
  return result;
}

core::system::Options withoutUnsecureVariables(const core::system::Options& environment) {
  core::system::Options kept;
  std::vector<std::string> dropped;
  for (const core::system::Option& variable : environment) {
    if (std::find(kUnsecureVariables.begin(), kUnsecureVariables.end(), variable.first) ==
        kUnsecureVariables.end()) {
      kept.push_back(variable);
    } else if (std::find(dropped.begin(), dropped.end(), variable.first) == dropped.end()) {
      dropped.push_back(variable.first);
    }
  }
  // Names only: a value may be a path or a secret of the job.
  if (!dropped.empty() && core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
    core::log::logDebugMessage(
        "Removed variables that would steer the loader of the root-run drastel from its "
        "environment: " +
        core::string_utils::join(dropped, ", "));
  }
  return kept;
}

core::Error runProcess(const std::string& command, const std::vector<std::string>& args,
                       const std::string& stdInput, const core::system::Options& environment,
                       const std::string& user, const std::string& group,
                       const std::string& stdOutFile, const std::string& stdErrFile,
                       const std::string& workingDir, const std::string& pamProfile,
                       const std::string& password, const std::vector<Mount>& mounts,
                       core::system::ProcessResult* pResult, bool logSpawn) {
  core::Error error = checkMounts(mounts);
  if (error)
    return error;
  const std::vector<std::string> drastelArgs =
      buildDrastelArguments(true, command, args, user, group, stdOutFile, stdErrFile, workingDir,
                            pamProfile, mounts, std::string(), std::string(), std::string());
  const std::string launchProfile = createLaunchProfileText(user, password, stdInput);
  core::system::SyncChildProcess child(drastelPath(), drastelArgs, spawnOptions(environment));
  if (logSpawn)
    logProcessSpawn(drastelArgs, launchProfile);
  core::system::ProcessResult ignored;
  return child.run(launchProfile, pResult != nullptr ? pResult : &ignored);
}

core::Error runProcess(const std::string& command, const std::vector<std::string>& args,
                       const std::string& user, core::system::ProcessResult* pResult,
                       bool logSpawn) {
  return runProcess(command, args, user, core::system::Options(), pResult, logSpawn);
}

core::Error runProcess(const std::string& command, const std::vector<std::string>& args,
                       const std::string& user, const core::system::Options& environment,
                       core::system::ProcessResult* pResult, bool logSpawn) {
  return runProcess(command, args, std::string(), environment, user, std::string(), std::string(),
                    std::string(), std::string(), std::string(), std::string(),
                    std::vector<Mount>(), pResult, logSpawn);
}

core::Error runCommand(const std::string& command, const std::string& user,
                       core::system::ProcessResult* pResult) {
  return runProcess(command, std::vector<std::string>(), user, pResult, true);
}

core::Error launchProcess(
    core::system::AsioProcessSupervisor& supervisor, bool wrapInSubshell,
    const std::string& command, const std::vector<std::string>& args, const std::string& stdInput,
    const core::system::Options& environment, const std::string& user, const std::string& group,
    const std::string& stdOutFile, const std::string& stdErrFile, const std::string& workingDir,
    const std::string& pamProfile, const std::string& password, const std::vector<Mount>& mounts,
    const core::system::ProcessCallbacks& callbacks, const std::string& cgroup,
    const std::string& cpuLimit, const std::string& memoryLimit,
    std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild, bool logSpawn) {
  core::Error error = checkMounts(mounts);
  if (error)
    return error;
  const std::vector<std::string> drastelArgs =
      buildDrastelArguments(wrapInSubshell, command, args, user, group, stdOutFile, stdErrFile,
                            workingDir, pamProfile, mounts, cgroup, cpuLimit, memoryLimit);
  const std::string launchProfile = createLaunchProfileText(user, password, stdInput);
  if (logSpawn)
    logProcessSpawn(drastelArgs, launchProfile);

  // In the pipe before the helper starts, so the helper reads the whole profile at once
  // instead of waiting for this thread to be scheduled again after the start.
  core::system::ProcessOptions options = spawnOptions(environment);
  options.initialStdin = launchProfile;
  std::shared_ptr<core::system::AsioAsyncChildProcess> child;
  error = supervisor.runProgram(drastelPath(), drastelArgs, options, callbacks, &child);
  if (error)
    return error;
  if (pChild != nullptr)
    *pChild = child;
  return core::Success();
}

core::Error launchCommand(core::system::AsioProcessSupervisor& supervisor,
                          const std::string& command, const std::string& user,
                          const core::system::ProcessCallbacks& callbacks,
                          std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild) {
  return launchProcess(supervisor, true, command, std::vector<std::string>(), std::string(),
                       core::system::Options(), user, std::string(), std::string(), std::string(),
                       std::string(), std::string(), std::string(), std::vector<Mount>(), callbacks,
                       std::string(), std::string(), std::string(), pChild, true);
}

core::Error killProcess(int pid, int signal, bool includeChildren) {
  // As root, 0 would signal the plugin's own group and -1 (or 1 with its children) every
  // process on the host.
  if (pid <= 1) {
    core::Error error =
        core::systemError(EINVAL, "Refusing to signal a process id of 1 or less", ERROR_LOCATION);
    error.addProperty("pid", std::to_string(pid));
    return error;
  }

  if (includeChildren) {
    std::vector<core::system::ProcessInfo> children;
    core::Error error = core::system::getChildProcesses(pid, &children, true);
    if (error)
      return error;
    std::vector<pid_t> pids = {pid};
    for (const core::system::ProcessInfo& child : children)
      pids.push_back(child.pid);
    return core::system::sendSignalToSpecifiedChildProcesses(pids, signal);
  }

  return core::system::forkAndRunAsRoot([pid, signal]() {
    if (::kill(-pid, signal) == 0 || errno == ESRCH)
      return 0;
    return errno;
  });
}

core::Error terminateProcess(const std::shared_ptr<core::system::AsioAsyncChildProcess>& child) {
  if (!child)
    return core::systemError(EINVAL, "No child process to terminate", ERROR_LOCATION);
  const int pid = child->getPid();
  if (pid <= 1)
    return killProcess(pid, SIGTERM, false);
  // The child makes its own group just after the fork; until then the group does not exist
  // and the signal must go to the child itself. An unreaped child keeps its pid, so the
  // fallback cannot reach another process.
  const bool reaped = child->exited();
  return core::system::forkAndRunAsRoot([pid, reaped]() {
    if (::kill(-pid, SIGTERM) == 0)
      return 0;
    if (errno != ESRCH)
      return errno;
    if (reaped || ::kill(pid, SIGTERM) == 0 || errno == ESRCH)
      return 0;
    return errno;
  });
}

std::string validateDrastelInstall(const std::string& user) {
  const std::string path = drastelPath();
  if (!core::FilePath(path).exists())
    return "Slurm plugin requires drastel. Could not find it at " + path;

  core::system::ProcessResult result;
  core::Error error = runProcess(path, {"--help"}, user, &result, true);
  // A helper that cannot start never reads the launch profile, so writing it fails with a
  // broken pipe once the helper is gone; its exit status still says why it could not start.
  if (error && error.getCode() != EPIPE)
    return error.asString();

  switch (result.exitCode) {
    case 0:
      return std::string();
    case 8:
      return "Error occurred while validating drastel: could not execute '" + path +
             "' due to file format error. Please verify file is not corrupt and matches this "
             "host's platform and architecture.";
    case 13:
      return "Error occurred while validating drastel: could not execute '" + path +
             "' due to permission issue. Please verify user/group execute permissions for user " +
             user + ". Also is SELinux in enforcing mode ?";
    default:
      break;
  }

  std::string message = "Error code " + std::to_string(result.exitCode) +
                        " occurred while validating functionality of drastel at '" + path +
                        "' for user " + user;
  if (!result.stderrText.empty()) {
    bool truncated = false;
    message += ". drastel output: " + validationExcerpt(result.stderrText, &truncated);
    if (truncated) {
      message += " [truncated]";
      if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
        core::log::logDebugMessage("Full drastel validation output for user " + user + ": " +
                                   result.stderrText);
      }
    }
  }
  if (result.stderrText.find("Operation not permitted") != std::string::npos) {
    message +=
        " The launcher may lack the privileges drastel needs to create Linux namespaces. When "
        "running the launcher in a container, ensure the container has the CAP_SYS_ADMIN "
        "capability.";
  }
  return message;
}

core::Error addDrastelValidationContext(const core::Error& error, const std::string& message) {
  return core::Error(
      error.getName(), error.getCode(),
      error.getMessage() + " (drastel validation failed at startup: " + message + ")", error,
      ERROR_LOCATION);
}

}  // namespace job_launcher::impls::process_spawning
