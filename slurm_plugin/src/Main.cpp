// vexmoor-slurm-launcher: the Slurm plugin the launcher starts for each cluster of type slurm.

#include <slurm_plugin/SlurmLauncherMain.hpp>

int main(int argc, char** argv) {
  return job_launcher::impls::slurm::runSlurmLauncher(argc, argv);
}
