/*
 * Builds the command lines for the Slurm tools and for head. Each tool has one shared constant
 * SlurmCommand with its fixed options, which callers copy before adding arguments of their own.
 * commandProgram then decides what is executed, a plain name or a path in the configured Slurm
 * directory. ownSessionWrapper supplies the words that run a tool in its own session and print the
 * report line that takeSessionReport removes.
 */
#include <slurm_plugin/SlurmCommand.hpp>

#include <unistd.h>

#include <utility>

#include <shared_core/FilePath.hpp>

#include <slurm_plugin/Options.hpp>

namespace job_launcher::impls::slurm {

SlurmCommand::SlurmCommand(std::string tool, std::vector<std::string> arguments, std::string input)
    : tool_(std::move(tool)), arguments_(std::move(arguments)), input_(std::move(input)) {}

const std::string& sessionReportPrefix() {
  static const std::string prefix = "vexmoor-session ";
  return prefix;
}

// The words that follow the wrapper become $0 and $@ of the shell, so the tool and its arguments
// are not parsed as shell text. exec keeps the process id, so the printed id is also the tool's
// own.
const std::vector<std::string>& ownSessionWrapper() {
  // setsid forks (the helper leads its own process group), the child leads the new session,
  // prints its id ($$) and becomes the tool; --wait hands on the tool's exit status.
  static const std::vector<std::string> wrapper = []() -> std::vector<std::string> {
    const std::string setsid = "/usr/bin/setsid";
    // Without an executable setsid the wrapper is empty. The result of this one test holds for the
    // life of the process.
    if (::access(setsid.c_str(), X_OK) != 0)
      return {};
    return {setsid, "--wait", "/bin/sh", "-c",
            "echo \"" + sessionReportPrefix() + "$$\" && exec \"$0\" \"$@\""};
  }();
  return wrapper;
}

const SlurmCommand& SlurmCommand::sbatchCommand() {
  static const SlurmCommand command("sbatch", {"--ntasks=1", "--nodes=1", "--parsable"});
  return command;
}

const SlurmCommand& SlurmCommand::scontrolCommand() {
  static const SlurmCommand command("scontrol", {"--oneliner"});
  return command;
}

// %P appends an asterisk to the default partition, which getPartitions relies on.
const SlurmCommand& SlurmCommand::sinfoCommand() {
  static const SlurmCommand command("sinfo", {"--noheader", "--format=%P"});
  return command;
}

// Without --state=all, squeue would leave out finished jobs.
const SlurmCommand& SlurmCommand::squeueCommand() {
  static const SlurmCommand command("squeue", {"--noheader", "--state=all"});
  return command;
}

const SlurmCommand& SlurmCommand::sstatCommand() {
  static const SlurmCommand command(
      "sstat", {"--noheader", "--format=AveCpu,AveVMSize,AveRSS", "--parsable2"});
  return command;
}

const SlurmCommand& SlurmCommand::srunCommand() {
  static const SlurmCommand command("srun", {"--ntasks=1", "--nodes=1"});
  return command;
}

const SlurmCommand& SlurmCommand::scancelCommand() {
  static const SlurmCommand command("scancel");
  return command;
}

const SlurmCommand& SlurmCommand::headCommand() {
  static const SlurmCommand command = [] {
    SlurmCommand head("head", {"-n1"});
    // Makes commandProgram return the plain name, so head is not sought in the Slurm directory.
    head.systemProgram_ = true;
    return head;
  }();
  return command;
}

// Each argument text is a function-local constant, built on its first use.
#define VX_SLURM_ARGUMENT(accessor, text) \
  const std::string& accessor() {         \
    static const std::string value(text); \
    return value;                         \
  }

// The spellings for a job are not interchangeable: scontrol takes "job", squeue "--jobs" and sstat
// "--job".
VX_SLURM_ARGUMENT(slurmArgComment, "--comment")
VX_SLURM_ARGUMENT(slurmArgCpusPerTask, "--cpus-per-task")
VX_SLURM_ARGUMENT(slurmArgError, "--error")
VX_SLURM_ARGUMENT(slurmArgGres, "--gres")
VX_SLURM_ARGUMENT(slurmArgGid, "--gid")
VX_SLURM_ARGUMENT(slurmArgGpus, "--gpus")
VX_SLURM_ARGUMENT(slurmArgJobName, "--job-name")
VX_SLURM_ARGUMENT(slurmArgMem, "--mem")
VX_SLURM_ARGUMENT(slurmArgNoRequeue, "--no-requeue")
VX_SLURM_ARGUMENT(slurmArgOutput, "--output")
VX_SLURM_ARGUMENT(slurmArgPartition, "--partition")
VX_SLURM_ARGUMENT(slurmArgUid, "--uid")
VX_SLURM_ARGUMENT(slurmArgChdir, "--chdir")
VX_SLURM_ARGUMENT(slurmArgState, "--state")
VX_SLURM_ARGUMENT(slurmArgConfig, "config")
VX_SLURM_ARGUMENT(slurmArgJob, "job")
VX_SLURM_ARGUMENT(slurmArgNode, "node")
VX_SLURM_ARGUMENT(slurmArgResume, "resume")
VX_SLURM_ARGUMENT(slurmArgShow, "show")
VX_SLURM_ARGUMENT(slurmArgSuspend, "suspend")
VX_SLURM_ARGUMENT(slurmArgVersion, "--version")
VX_SLURM_ARGUMENT(slurmArgUser, "--user")
VX_SLURM_ARGUMENT(slurmArgJobs, "--jobs")
VX_SLURM_ARGUMENT(slurmArgJobOption, "--job")
VX_SLURM_ARGUMENT(slurmArgImmediate, "--immediate")
VX_SLURM_ARGUMENT(slurmArgSrunJobName, "--job-name")

#undef VX_SLURM_ARGUMENT

std::string keyValueArgument(const std::string& name, const std::string& value) {
  return name + "=" + value;
}

// With "/opt/slurm/bin" configured, squeue becomes "/opt/slurm/bin/squeue"; with nothing
// configured, the bare name is left to the PATH lookup.
std::string slurmToolPath(const std::string& tool) {
  const core::FilePath binPath(Options::getInstance().slurmBinPath());
  if (binPath.isEmpty())
    return tool;
  return binPath.completePath(tool).getPath();
}

std::string commandProgram(const SlurmCommand& command) {
  return command.systemProgram() ? command.tool() : slurmToolPath(command.tool());
}

// Describes a command for the log, for example "sbatch with arguments [--parsable] and input of
// 120 bytes". The input appears as a size alone, so its text stays out of the description.
std::string describeSlurmCommand(const SlurmCommand& command) {
  std::string arguments;
  for (const std::string& argument : command.arguments()) {
    if (!arguments.empty())
      arguments += ", ";
    arguments += argument;
  }
  std::string description = commandProgram(command);
  if (!arguments.empty())
    description += " with arguments [" + arguments + "]";
  if (!command.input().empty()) {
    description += command.arguments().empty() ? " with" : " and";
    description += " input of " + std::to_string(command.input().size()) + " bytes";
  }
  return description;
}

}  // namespace job_launcher::impls::slurm
