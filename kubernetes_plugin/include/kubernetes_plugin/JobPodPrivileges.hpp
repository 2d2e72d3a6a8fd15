// What the values a job brings may ask of its pod: no more than the plugin gives the job's main
// container. The job's own init containers run as the main container's user and group, or as
// any other id but root while the main container does not run as root; the parts of the job's
// "metadata" that the job template copies into the Job and its pod (the pod's init containers,
// and the labels and annotations of the Job, the pod and the Service) may narrow what their
// containers may do, but not widen it: no privileged or privilege-gaining security context, no
// capability the main container is not given, no root where it does not run as root, no host
// namespace, host path or host port, no volume the job's mounts do not define, and none of the
// labels the plugin finds its own objects by. A field the check judges is refused in any other
// spelling of its name ("SecurityContext", "hostport"): an API server may match field names
// without regard to case.
//
// What the administrators decide is not judged here: the job's mounts (host paths included),
// the JSON overrides of the profiles and a template's own text.

#ifndef KUBERNETES_PLUGIN_JOB_POD_PRIVILEGES_HPP
#define KUBERNETES_PLUGIN_JOB_POD_PRIVILEGES_HPP

#include <optional>
#include <set>
#include <string>

#include <shared_core/json/Json.hpp>

#include <plugin_sdk/Job.hpp>

namespace job_launcher::impls::kubernetes {

// The first run-as id of the job's own init containers that asks for root while the main
// container runs as another user or group: the refusal, naming the field
// ("initContainers[1].runAsUserId ..."); nothing when there is none.
std::optional<std::string> findInitContainerPrivilege(const Job& job);

// The first value of the job's "metadata" that asks for more than the main container is given:
// the refusal, naming the field ("metadata.pod.initContainers[0].securityContext.privileged
// ..."); nothing when there is none. `volumeNames` are the volumes the job's mounts define.
std::optional<std::string> findMetadataPrivilege(const Job& job,
                                                 const std::set<std::string>& volumeNames);

// The names of the volumes in a template input's "volumes" (or any list of volumes).
std::set<std::string> volumeNamesOf(const core::json::Array& volumes);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_JOB_POD_PRIVILEGES_HPP
