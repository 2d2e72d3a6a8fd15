// The sbatch command that starts a launcher job on Slurm: arguments for its resources,
// placement, name, identity, partition, directory and output files, and the bash batch script
// on sbatch's standard input. The script prints the job's metadata record first, runs the job's
// command (in a container when the job has an image), prints the end-of-output marker on both
// streams and exits with the command's exit code.

#ifndef SLURM_PLUGIN_BATCH_COMMAND_HPP
#define SLURM_PLUGIN_BATCH_COMMAND_HPP

#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <plugin_sdk/Job.hpp>

namespace job_launcher::impls::slurm {

class SlurmCommand;

// The container runtime found on the cluster's nodes; it decides the prefix of container
// environment variables in batch scripts.
enum class ContainerProgram { Unknown = 0, Singularity = 1, Apptainer = 2 };

// The line both output files end with, after an empty line.
constexpr char kEndOfOutputMarker[] = "e399a6ff3ea14ea7ae66575725135b42";

// The job's pluginData key of its resolved container image (a core::FilePath); its presence
// makes the job run in a container.
constexpr char kContainerImageNamePathKey[] = "ContainerImageNamePathKey";

// Each word shell-quoted ('...' with ' as '"'"'), joined by single blanks; "" for none.
std::string joinShellArguments(const std::vector<std::string>& words);

// "SINGULARITY", "APPTAINER", or "" for Unknown.
std::string toEnvVariablePrefix(ContainerProgram program);

// What "--job-name" is given for a Slurm job name (with its prefix): the whole name up to 1024
// bytes, else its first 1024 (the rest goes to "--comment"). Slurm knows the job by it.
std::string slurmJobNameOption(const std::string& name);

// Fills `command` (from the base sbatch command) for `job` and sets `slurmJobName` to the
// Slurm job name without "[Vexmoor Launcher] ". `setUser` adds "--uid" and "--gid";
// `outputDirectory` is the absolute directory of default output files. Code 4 for a name of
// more than 2048 bytes, a GPU brand a container cannot use or an unusable mount; code 7
// for an image stored as another type. A container job may gain bind and image variables in
// its environment (kept on failure). Nothing runs.
core::Error jobToSlurmCommand(const JobPtr& job, bool setUser, const std::string& outputDirectory,
                              ContainerProgram containerProgram, std::string* slurmJobName,
                              SlurmCommand* command);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_BATCH_COMMAND_HPP
