// Every process that must run as a job's user is started through the sandbox helper
// `drastel`: one helper execution with the user, group, directory, PAM profile, mounts and
// limits as options, then "/bin/sh" "-c" and one shell line; the user name, password and
// standard input travel only in the launch profile on the helper's stdin.

#ifndef PLUGIN_SDK_PROCESS_SPAWNING_HPP
#define PLUGIN_SDK_PROCESS_SPAWNING_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <core/system/Process.hpp>

#include <plugin_sdk/Mount.hpp>

namespace core::system {
class AsioAsyncChildProcess;
class AsioProcessSupervisor;
}  // namespace core::system

namespace job_launcher::impls::process_spawning {

// Process-wide settings, written by the plugin's main before any request is served.
void setDrastelPath(const std::string& path);
const std::string& drastelPath();
void setUnprivileged(bool unprivileged);
bool unprivileged();

// The helper's argument list; the last three items are "/bin/sh", "-c" and the shell line.
std::vector<std::string> buildDrastelArguments(
    bool wrapInSubshell, const std::string& command, const std::vector<std::string>& args,
    const std::string& user, const std::string& group, const std::string& stdOutFile,
    const std::string& stdErrFile, const std::string& workingDir, const std::string& pamProfile,
    const std::vector<Mount>& mounts, const std::string& cgroup, const std::string& cpuLimit,
    const std::string& memoryLimit);

// The compact JSON launch profile written to the helper's stdin.
std::string createLaunchProfileText(const std::string& user, const std::string& password,
                                    const std::string& stdInput);

// The environment with "PATH" appended unless a variable of that name (any case) is present.
core::system::Options withDefaultPath(const core::system::Options& environment);

// The environment without the variables the C library removes itself when it runs a program
// in secure-execution mode (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, GCONV_PATH, TMPDIR, ...),
// order otherwise kept; the removed names (never the values) are logged at DEBUG. Every spawn
// applies it when the plugin's real and effective user ids are both root and the helper is
// not unprivileged, so that a job's environment cannot load code into the root-run helper.
core::system::Options withoutUnsecureVariables(const core::system::Options& environment);

// Synchronous runs: success whenever the helper started and exited; the exit status, stdout
// and stderr are in the result.
core::Error runProcess(const std::string& command, const std::vector<std::string>& args,
                       const std::string& stdInput, const core::system::Options& environment,
                       const std::string& user, const std::string& group,
                       const std::string& stdOutFile, const std::string& stdErrFile,
                       const std::string& workingDir, const std::string& pamProfile,
                       const std::string& password, const std::vector<Mount>& mounts,
                       core::system::ProcessResult* pResult, bool logSpawn);
core::Error runProcess(const std::string& command, const std::vector<std::string>& args,
                       const std::string& user, core::system::ProcessResult* pResult,
                       bool logSpawn);
core::Error runProcess(const std::string& command, const std::vector<std::string>& args,
                       const std::string& user, const core::system::Options& environment,
                       core::system::ProcessResult* pResult, bool logSpawn);
core::Error runCommand(const std::string& command, const std::string& user,
                       core::system::ProcessResult* pResult);

// Asynchronous launch under the supervisor; the callbacks run on its I/O threads.
core::Error launchProcess(
    core::system::AsioProcessSupervisor& supervisor, bool wrapInSubshell,
    const std::string& command, const std::vector<std::string>& args, const std::string& stdInput,
    const core::system::Options& environment, const std::string& user, const std::string& group,
    const std::string& stdOutFile, const std::string& stdErrFile, const std::string& workingDir,
    const std::string& pamProfile, const std::string& password, const std::vector<Mount>& mounts,
    const core::system::ProcessCallbacks& callbacks, const std::string& cgroup,
    const std::string& cpuLimit, const std::string& memoryLimit,
    std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild, bool logSpawn);
core::Error launchCommand(core::system::AsioProcessSupervisor& supervisor,
                          const std::string& command, const std::string& user,
                          const core::system::ProcessCallbacks& callbacks,
                          std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild);

// Signals, sent from a child that has taken root back. With includeChildren the pid and
// every process below it; otherwise the process group the pid leads. A process already gone
// counts as success; pid 1 or lower is refused with EINVAL and nothing is sent.
core::Error killProcess(int pid, int signal, bool includeChildren);
// SIGTERM to the group the child leads, or to the child itself when it has not made its group
// yet (just after the fork).
core::Error terminateProcess(const std::shared_ptr<core::system::AsioAsyncChildProcess>& child);

// Empty when the helper works for `user`, otherwise a message for the operator.
std::string validateDrastelInstall(const std::string& user);
core::Error addDrastelValidationContext(const core::Error& error, const std::string& message);

}  // namespace job_launcher::impls::process_spawning

#endif  // PLUGIN_SDK_PROCESS_SPAWNING_HPP
