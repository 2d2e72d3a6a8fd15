// vexmoor-kubernetes-launcher: the Kubernetes plugin the launcher starts for each cluster of
// type kubernetes.

#include <kubernetes_plugin/KubernetesLauncherMain.hpp>

int main(int argc, char** argv) {
  return job_launcher::impls::kubernetes::runKubernetesLauncher(argc, argv);
}
