// Names the plugin gives the containers of the pods it creates. Readers of pods (status,
// logs, exec and attach, metrics) pick the job's own container among a pod's containers by
// this name, so writers and readers must share it.

#ifndef KUBERNETES_CLIENT_POD_CONTAINERS_HPP
#define KUBERNETES_CLIENT_POD_CONTAINERS_HPP

#include <string>
#include <string_view>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::kubernetes {

// The container that runs the launcher job in every pod the plugin creates.
inline constexpr char kLauncherContainerName[] = "vx-launcher-container";

// The pod's launcher container: its only container, else the one named
// kLauncherContainerName, else the first. EPROTO "No containers found" for an empty list; the
// reader's error when "spec" or "spec"."containers" is missing. A lone container that is not
// an object gives an empty object.
core::Error getContainerFromKubernetesPod(const core::json::Object& pod,
                                          core::json::Object& container);

// The name of that container; "" (after an ERROR line) when it cannot be found or read.
std::string getContainerNameFromKubernetesPod(const core::json::Object& pod);
// The same name where it lies in the pod's document, for readers of every watched pod: valid
// while the pod's document lives and is not changed.
std::string_view getContainerNameViewFromKubernetesPod(const core::json::Object& pod);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_POD_CONTAINERS_HPP
