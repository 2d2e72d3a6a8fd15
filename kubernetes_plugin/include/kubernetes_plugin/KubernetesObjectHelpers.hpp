// Launcher jobs as Kubernetes objects: the batch/v1 Job and v1 Service built for a submitted
// job, the template inputs job.tpl and service.tpl render them from, the names of those
// objects, and the facts of a created Service copied back onto the job. Free functions
// without state or locks; they read the job record only, except applyServiceToJob, which
// changes it (the caller holds the job's lock).

#ifndef KUBERNETES_PLUGIN_KUBERNETES_OBJECT_HELPERS_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_OBJECT_HELPERS_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <plugin_sdk/Job.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::kubernetes {

// Keys of Job::pluginData for the Kubernetes-only facts of a job.
inline constexpr char kKubernetesUidAttribute[] = "kubernetes-uid";           // std::string
inline constexpr char kServiceAccountNameAttribute[] = "serviceAccountName";  // std::string
inline constexpr char kServiceTypeAttribute[] = "kubernetes-service-type";    // std::string
// std::vector<std::string>: the Service's host names or addresses, and "host:port" texts.
inline constexpr char kServiceHostsAttribute[] = "kubernetes-service-hosts";
inline constexpr char kJobEndpointsAttribute[] = "kubernetes-job-endpoints";

// Labels and annotations the plugin writes; the rebuild of jobs from the cluster reads them.
inline constexpr char kManagedByLabel[] = "app.kubernetes.io/managed-by";
inline constexpr char kManagedByValue[] = "launcher";
inline constexpr char kInstanceIdLabel[] = "launcher-instance-id";
// Kubernetes' own label on a Job's pods (the Job's name); the Service selects by it.
inline constexpr char kJobNameLabel[] = "job-name";
inline constexpr char kUserTagAnnotationPrefix[] = "USER_TAG_";
inline constexpr char kStdinAnnotation[] = "stdin";
inline constexpr char kUserAnnotation[] = "user";
inline constexpr char kNameAnnotation[] = "name";
inline constexpr char kServicePortsAnnotation[] = "service_ports";

// Mount source type names the plugin knows besides the job record's own kinds.
inline constexpr char kPersistentVolumeClaimMountType[] = "kubernetesPersistentVolumeClaim";
inline constexpr char kEmptyDirMountType[] = "emptyDir";

// The source of a "kubernetesPersistentVolumeClaim" mount: {"claimName", "subPath"}.
struct PersistentVolumeClaimSource {
  std::string claimName;
  std::string subPath;  // empty: the claim's root
};

// "claimName" is a required string; "subPath" an optional one. On a failure the output is
// left as it was and the JSON read error is returned.
core::Error readPersistentVolumeClaimSource(const core::json::Object& source,
                                            PersistentVolumeClaimSource* claim);
// {"claimName"}: the volume's "persistentVolumeClaim".
core::json::Object getPersistentVolumeClaimVolumeSource(const PersistentVolumeClaimSource& claim);
// The mount source object the reader takes: "claimName", and "subPath" when not empty.
core::json::Object getPersistentVolumeClaimSource(const PersistentVolumeClaimSource& claim);

// A command runs as ["/bin/sh"] ["-c", command + " " + args joined by blanks]; otherwise an
// exe becomes "command" [exe] with the args; with neither no "command" is written, so the
// image's entry point runs. "args" is always written.
void setContainerCommand(const std::string& command, const std::string& exe,
                         const std::vector<std::string>& args, core::json::Object* container);

// The reverse, for a container read from the cluster: "/bin/sh" with exactly "-c" and one
// text gives that command; any other first command element gives exe and args (string
// elements only; further command elements are dropped). An empty command array, or one whose
// first element is not a string, changes nothing.
void readContainerCommand(const core::json::Array& commandArray, const core::json::Array& argsArray,
                          std::string* command, std::string* exe, std::vector<std::string>* args);

// One {"name", "value"} per pair, in order, repeated names included.
core::json::Array environmentToKubernetesEnv(
    const std::vector<std::pair<std::string, std::string>>& environment);

// The exposed ports without a published port, in their JSON form: what the Service offers.
core::json::Array getServicePortsJson(const JobPtr& job);

// The log properties of a built Job object: exactly one, "job", holding the object.
void jobObjectLogProperties(const core::json::Object& jobObject,
                            std::optional<core::log::LogMessageProperties>* properties);

// A name fit for Kubernetes: blanks and "_" become "-", ASCII letters are lowered, anything
// but ASCII letters, digits and "-" is dropped, and so are leading "-"; "job" when nothing is
// left; then cut to `maxLength` bytes. So it always starts with a letter or digit.
std::string sanitizeKubernetesName(const std::string& text, std::size_t maxLength);

// "service-" and the job's "kubernetes-uid"; without one (a WARNING is logged) "service-" and
// the sanitised job id cut to 55 bytes, without trailing "-": at most 63 characters.
std::string getServiceNameForJob(const JobPtr& job);

// The batch/v1 Job for the job: one pod, never retried, with the launcher container, init
// containers, volumes and the labels and annotations the rebuild reads back. Fails only on an
// unreadable persistent-volume-claim mount (the output is then partly filled).
core::Error jobToKubernetesJobObject(const JobPtr& job, bool shareProcessNamespace,
                                     core::json::Object* jobObject);

// The v1 NodePort Service for the job's exposed ports that have no published port; each
// named "port" + its index in the job's whole port list.
void jobToKubernetesServiceObject(const JobPtr& job, core::json::Object* serviceObject);

// The job's JSON form followed by "generateName", "servicePortsJson", "volumes",
// "volumeMounts" and "serviceAccountName" (when set). Init containers' mounts are not
// converted. Fails as jobToKubernetesJobObject does.
core::Error jobToTemplateInput(const JobPtr& job, core::json::Object* input);
// The template input of job.tpl: adds "shareProcessNamespace", "cpuRequestRatio" and
// "memoryRequestRatio".
core::Error createJobTemplateInput(const JobPtr& job, bool shareProcessNamespace,
                                   core::json::Object* input, double cpuRequestRatio,
                                   double memoryRequestRatio);
// The template input of service.tpl: adds "serviceName".
core::Error createServiceTemplateInput(const JobPtr& job, core::json::Object* input);

// Copies a v1 Service's type, hosts and published ports onto the job and sets its endpoints.
// Hosts: "<name>.<namespace>" for ClusterIP, the load balancer's ingress addresses and host
// names for LoadBalancer, none otherwise. A port matching an exposed port's target port sets
// its published port (its protocol stays); others are appended. Any missing or mistyped
// member returns the JSON read error and leaves the job untouched. Applying the same Service
// again changes nothing.
core::Error applyServiceToJob(const JobPtr& job, const core::json::Object& service);

// "host:published port" for every host and every port that has a published port; a host
// holding ":" is bracketed unless it already starts with "[".
std::vector<std::string> getJobEndpoints(const std::vector<std::string>& hosts,
                                         const std::vector<ExposedPort>& ports);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_OBJECT_HELPERS_HPP
