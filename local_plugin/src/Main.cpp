// vexmoor-local-launcher: the Local plugin the launcher starts for each cluster of type local.

#include <local_plugin/LocalLauncherMain.hpp>

int main(int argc, char** argv) {
  return job_launcher::impls::local::runLocalLauncher(argc, argv);
}
