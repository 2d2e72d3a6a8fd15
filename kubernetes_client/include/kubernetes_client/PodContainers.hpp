// Names the plugin gives the containers of the pods it creates, and the readers that pick the
// job's own container among a pod's containers (status, logs, exec and attach, metrics), so
// writers and readers share one rule.

#ifndef KUBERNETES_CLIENT_POD_CONTAINERS_HPP
#define KUBERNETES_CLIENT_POD_CONTAINERS_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::kubernetes {

// The container that runs the launcher job in every pod the plugin creates.
inline constexpr char kLauncherContainerName[] = "vx-launcher-container";

// The job's container of a pod (or of a pod template): the only container; among several the
// first named kLauncherContainerName, else the first (an element that is not an object gives
// an empty object). Several containers may hold injected side-cars; an unnamed one among them
// is logged and passed over. No container is EPROTO "No containers found"; a missing or
// mistyped "spec" or "spec.containers" is the JSON read error. The output is written only on
// success.
core::Error getContainerFromKubernetesPod(const core::json::Object& pod,
                                          core::json::Object* container);

// The name of that container; "" (with the error logged) when there is none or it has no name.
std::string getContainerNameFromKubernetesPod(const core::json::Object& pod);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_POD_CONTAINERS_HPP
