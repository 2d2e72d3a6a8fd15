// What the values a job brings may ask of its pod: no more than the plugin gives the job's main
// container. The job's own init containers run as the main container's user and group, or as
// any other id but root while the main container does not run as root; the parts of the job's
// "metadata" that the job template copies into the Job and its pod (the pod's init containers,
// and the labels and annotations of the Job, the pod and the Service) may narrow what their
// containers may do, but not widen it: no privileged or privilege-gaining security context, no
// capability the main container is not given, no root where it does not run as root, no host
// namespace, host path or host port, no volume the job's mounts do not define, no more CPU,
// memory, GPUs or other resources than the main container may have, and none of the labels the
// plugin finds its own objects by. A field the check judges is refused in any other spelling
// of its name ("SecurityContext", "hostport"): an API server may match field names without
// regard to case. Kubernetes spells every field name in printable ASCII, so a key outside it
// (a letter a decoder may fold to an ASCII one, "\u017F" to "s", a full-width letter) is
// refused wherever the job's values reach a pod, a Job or a Service.
//
// What the administrators decide is not judged here: the job's mounts (host paths included;
// only the spelling of a source passed through as it is), the JSON overrides of the profiles and
// a template's own text.

#ifndef KUBERNETES_PLUGIN_JOB_POD_PRIVILEGES_HPP
#define KUBERNETES_PLUGIN_JOB_POD_PRIVILEGES_HPP

#include <map>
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

// What the job's main container may have of each resource, under the names a container's
// "resources" give them: "cpu" in CPUs, "memory" in bytes, GPUs and other extended resources
// as counts. An entry without an amount bounds nothing; a resource without an entry may not be
// asked for at all. The text is the bound as the main container's own resources say it.
struct ResourceBound {
  std::optional<long double> amount;
  std::string text;
};
using ResourceBounds = std::map<std::string, ResourceBound>;

// The bounds of the main container of `job`, whose resource limits are settled (its profile
// applied, the defaults added): its CPU and memory limits, else the user's maxima (0: none),
// and its NVIDIA and AMD GPU counts (none without a limit).
ResourceBounds mainContainerBounds(const Job& job, double cpuLimitMax, double memoryLimitMax);

// A Kubernetes quantity ("500m", "1.5Gi", "2e3", " 4 " or a number) as a number of its unit;
// nothing for any other value.
std::optional<long double> readQuantity(const core::json::Value& value);

// The first value of the job's "metadata" that asks for more than the main container is given:
// the refusal, naming the field ("metadata.pod.initContainers[0].securityContext.privileged
// ..."); nothing when there is none. `volumeNames` are the volumes the job's mounts define;
// `bounds` the resources of the main container, nothing for a job no profile bounds (a system
// job).
std::optional<std::string> findMetadataPrivilege(const Job& job,
                                                 const std::set<std::string>& volumeNames,
                                                 const std::optional<ResourceBounds>& bounds);

// The first key outside printable ASCII in the source of a mount the pod takes as it is (a
// passthrough mount of the job or of one of its init containers): the refusal, naming the key;
// nothing when there is none. The metadata's keys are judged by findMetadataPrivilege.
std::optional<std::string> findMountSourceKeyOutsideAscii(const Job& job);

// The names of the volumes in a template input's "volumes" (or any list of volumes).
std::set<std::string> volumeNamesOf(const core::json::Array& volumes);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_JOB_POD_PRIVILEGES_HPP
