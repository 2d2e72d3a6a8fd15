// The user-context commands of the Slurm plugin on the plugin SDK's process spawning. No
// state of its own, so any thread may use it.

#ifndef SLURM_PLUGIN_COMMAND_UTILS_HPP
#define SLURM_PLUGIN_COMMAND_UTILS_HPP

#include <slurm_plugin/ICommandUtils.hpp>

namespace job_launcher::impls::slurm {

class CommandUtils : public ICommandUtils {
 public:
  core::Error getUserHomeDir(const std::string& user, core::FilePath* pHomeDir) const override;
  std::string getRunAsUser(const std::string& user) const override;
  core::Error runProcess(const std::string& program, const std::string& user,
                         const std::vector<std::string>& args, core::system::ProcessResult* pResult,
                         bool logCommand) const override;
  core::Error runUserCommand(core::system::AsioProcessSupervisor& supervisor,
                             const SlurmCommand& command, const std::string& user,
                             const std::string& group, const core::system::Options& environment,
                             const core::system::ProcessCallbacks& callbacks,
                             std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild,
                             bool logCommand) const override;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_COMMAND_UTILS_HPP
