// Names the plugin gives the containers of the pods it creates. Readers of pods (status,
// logs, exec and attach, metrics) pick the job's own container among a pod's containers by
// this name, so writers and readers must share it.

#ifndef KUBERNETES_CLIENT_POD_CONTAINERS_HPP
#define KUBERNETES_CLIENT_POD_CONTAINERS_HPP

namespace job_launcher::impls::kubernetes {

// The container that runs the launcher job in every pod the plugin creates.
inline constexpr char kLauncherContainerName[] = "vx-launcher-container";

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_POD_CONTAINERS_HPP
