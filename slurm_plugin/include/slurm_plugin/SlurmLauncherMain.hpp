// Start-up and shutdown of vexmoor-slurm-launcher: from the launcher's command line to the
// SDK's run loop and back. The program itself is only a call of runSlurmLauncher.

#ifndef SLURM_PLUGIN_SLURM_LAUNCHER_MAIN_HPP
#define SLURM_PLUGIN_SLURM_LAUNCHER_MAIN_HPP

namespace job_launcher::impls::slurm {

// The whole program; returns its exit status: 0 after a normal stop, 1 for a failed start-up,
// else the option reading's code (22 for a Slurm option that fails its check).
int runSlurmLauncher(int argc, char** argv);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_LAUNCHER_MAIN_HPP
