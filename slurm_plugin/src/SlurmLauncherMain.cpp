// vexmoor-slurm-launcher: the Slurm plugin the launcher starts for each cluster of type slurm.

#include <memory>

#include <plugin_sdk/EntryPoint.hpp>
#include <plugin_sdk/FrameworkCommunicator.hpp>

#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

int main(int argc, char** argv) {
  using namespace job_launcher::impls;
  // Before any job can be read.
  slurm::setObjectHelpersDependencies();
  slurm::Options& options = slurm::Options::getInstance();
  std::shared_ptr<FrameworkCommunicator> communicator;
  const core::ProgramStatus status =
      entry_point::initialize(argc, argv, "vexmoor-slurm-launcher", &options, communicator);
  if (status.exit())
    return status.exitCode();
  return 0;
}
