// Texts that several source files of the Slurm plugin share.

#ifndef SLURM_PLUGIN_SLURM_CONSTANTS_HPP
#define SLURM_PLUGIN_SLURM_CONSTANTS_HPP

namespace job_launcher::impls::slurm {

// The plugin's own files, found through the system configuration lookup by default.
constexpr char kOptionsFileName[] = "launcher.slurm.conf";
constexpr char kUserProfilesFileName[] = "launcher.slurm.profiles.conf";
constexpr char kResourceProfilesFileName[] = "launcher.slurm.resources.conf";

// The default container runtime executable.
constexpr char kDefaultContainerProgram[] = "singularity";

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_CONSTANTS_HPP
