// One run of a Slurm command-line tool (tool, arguments, standard input), the fixed command
// lines the plugin starts from, the argument texts operations append, where a tool is found
// and how a command is described in logs. Every descriptor and argument text is built on
// first use (safely from any thread) and never changes; callers copy a descriptor and append.

#ifndef SLURM_PLUGIN_SLURM_COMMAND_HPP
#define SLURM_PLUGIN_SLURM_COMMAND_HPP

#include <string>
#include <vector>

namespace job_launcher::impls::slurm {

class SlurmCommand {
 public:
  explicit SlurmCommand(std::string tool, std::vector<std::string> arguments = {},
                        std::string input = std::string());

  // The tool's file name ("sbatch", "scontrol", ...).
  const std::string& tool() const { return tool_; }
  // The arguments in order, without the tool itself.
  const std::vector<std::string>& arguments() const { return arguments_; }
  std::vector<std::string>& arguments() { return arguments_; }
  // Written to the tool's standard input; empty means none.
  const std::string& input() const { return input_; }
  std::string& input() { return input_; }
  // Whether the tool runs in a session of its own, which it names on its first line of
  // standard output before it starts (sessionReportPrefix()). Slurm keeps the session of the
  // process that submitted a job with the job, and no other process has that session while
  // the tool runs: the job can be found again when the tool's answer is lost.
  bool ownSession() const { return ownSession_; }
  void setOwnSession(bool own) { ownSession_ = own; }
  // Whether the tool is a program of the system (found through PATH), not one of Slurm's.
  bool systemProgram() const { return systemProgram_; }

  // "sbatch" "--ntasks=1" "--nodes=1" "--parsable"
  static const SlurmCommand& sbatchCommand();
  // "scontrol" "--oneliner"
  static const SlurmCommand& scontrolCommand();
  // "sinfo" "--noheader" "--format=%P"
  static const SlurmCommand& sinfoCommand();
  // "squeue" "--noheader" "--state=all"
  static const SlurmCommand& squeueCommand();
  // "sstat" "--noheader" "--format=AveCpu,AveVMSize,AveRSS" "--parsable2"
  static const SlurmCommand& sstatCommand();
  // "srun" "--ntasks=1" "--nodes=1"
  static const SlurmCommand& srunCommand();
  // "scancel"
  static const SlurmCommand& scancelCommand();
  // The system's "head" "-n1", which reads the first line of a job's output file.
  static const SlurmCommand& headCommand();

 private:
  std::string tool_;
  std::vector<std::string> arguments_;
  std::string input_;
  bool ownSession_ = false;
  bool systemProgram_ = false;
};

// "vexmoor-session ": the first line of a tool run in its own session is this, the session id
// and a line feed.
const std::string& sessionReportPrefix();

// The program and the arguments before the tool's path that start a tool in a session of its
// own and report it; empty when the machine has no setsid.
const std::vector<std::string>& ownSessionWrapper();

// Argument texts.
const std::string& slurmArgComment();
const std::string& slurmArgCpusPerTask();
const std::string& slurmArgError();
const std::string& slurmArgGres();
const std::string& slurmArgGid();
const std::string& slurmArgGpus();
const std::string& slurmArgJobName();
const std::string& slurmArgMem();
const std::string& slurmArgNoRequeue();
const std::string& slurmArgOutput();
const std::string& slurmArgPartition();
const std::string& slurmArgUid();
const std::string& slurmArgChdir();
const std::string& slurmArgState();
const std::string& slurmArgConfig();
const std::string& slurmArgJob();
const std::string& slurmArgNode();
const std::string& slurmArgResume();
const std::string& slurmArgShow();
const std::string& slurmArgSuspend();
const std::string& slurmArgVersion();
const std::string& slurmArgUser();
const std::string& slurmArgJobs();
const std::string& slurmArgJobOption();
const std::string& slurmArgImmediate();
// "--job-name" again, for the container-runtime probe.
const std::string& slurmArgSrunJobName();
// (squeue's fixed-width field list is longSummaryFormat() of SlurmJobs.hpp: its name column
// follows the plugin's name.)

// name "=" value, no blanks added.
std::string keyValueArgument(const std::string& name, const std::string& value);

// The tool under "slurm-bin-path", or the bare name (found through PATH) when that option is
// empty. The option is read at every call.
std::string slurmToolPath(const std::string& tool);

// The program `command` runs: slurmToolPath of a Slurm tool, the bare name of a system program.
std::string commandProgram(const SlurmCommand& command);

// The tool path, " with arguments [a, b]" when there are arguments, and " with input of N
// bytes" (" and input ..." after arguments) when there is input. The input itself never
// shows: a batch script carries the job's environment.
std::string describeSlurmCommand(const SlurmCommand& command);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_COMMAND_HPP
