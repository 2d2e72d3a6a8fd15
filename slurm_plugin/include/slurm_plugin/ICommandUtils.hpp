// How the Slurm plugin runs a program in some user's name: which account "*" (all users)
// maps to, where a user's home directory is, and the synchronous and asynchronous runs
// through the sandbox helper. Every program the plugin starts goes through one of these.

#ifndef SLURM_PLUGIN_I_COMMAND_UTILS_HPP
#define SLURM_PLUGIN_I_COMMAND_UTILS_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/system/Process.hpp>

namespace core::system {
class AsioAsyncChildProcess;
class AsioProcessSupervisor;
}  // namespace core::system

namespace job_launcher::impls::slurm {

class SlurmCommand;

class ICommandUtils {
 public:
  // The user's existing home directory. An unknown user is logged (ERROR) and returned with a
  // "description" naming user and host; a missing home directory returns ENOENT (2) with a
  // "description" naming user, path and host, unlogged. `pHomeDir` changes only on success.
  virtual core::Error getUserHomeDir(const std::string& user, core::FilePath* pHomeDir) const = 0;

  // "*" → the slurm-service-user option; any other name (the empty one too) unchanged.
  virtual std::string getRunAsUser(const std::string& user) const = 0;

  // Runs `program` to its end as getRunAsUser(user), with only the passthrough environment.
  // An error only when it cannot be started; the exit status is in the result.
  virtual core::Error runProcess(const std::string& program, const std::string& user,
                                 const std::vector<std::string>& args,
                                 core::system::ProcessResult* pResult, bool logCommand) const = 0;

  // Starts the command's program (commandProgram: a Slurm tool under slurm-bin-path when set)
  // as getRunAsUser(user) on the supervisor and returns once it runs. The environment gets the user's "HOME" when it has
  // none (none when the lookup fails), then the passthrough variables. The callbacks run on
  // the supervisor's threads; none of them runs when the start fails.
  virtual core::Error runUserCommand(core::system::AsioProcessSupervisor& supervisor,
                                     const SlurmCommand& command, const std::string& user,
                                     const std::string& group,
                                     const core::system::Options& environment,
                                     const core::system::ProcessCallbacks& callbacks,
                                     std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild,
                                     bool logCommand) const = 0;

  virtual ~ICommandUtils() = default;
};

// The variables every program the plugin runs inherits from the plugin: "SLURM_CONF" when
// it was set when the plugin started (captured on first use), else nothing.
const core::system::Options& slurmPassthroughEnvironment();

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_I_COMMAND_UTILS_HPP
