// Launcher jobs as Kubernetes objects: the batch/v1 Job and v1 Service built for a submitted
// job, the template inputs job.tpl and service.tpl render them from, the names of those
// objects, and the facts of a created Service copied back onto the job. Free functions
// without state or locks; they read the job record only, except applyServiceToJob, which
// changes it (the caller holds the job's lock).

#ifndef KUBERNETES_PLUGIN_KUBERNETES_OBJECT_HELPERS_HPP
#define KUBERNETES_PLUGIN_KUBERNETES_OBJECT_HELPERS_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <plugin_sdk/Job.hpp>

#include <boost/date_time/posix_time/ptime.hpp>

#include <kubernetes_client/JsonViews.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/Result.hpp>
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
// The domain of the plugin's own label keys. Image pull secrets carry "<domain>/managed-by"
// (pullSecretManagedByLabel) with kManagedByValue, and the sweep of orphaned pull secrets
// selects by that label.
inline constexpr char kLabelDomain[] = "zenth.com";
inline std::string pullSecretManagedByLabel() {
  return std::string(kLabelDomain) + "/managed-by";
}
inline constexpr char kInstanceIdLabel[] = "launcher-instance-id";
// The id of the submission that created a Job (the template input's "submissionId"): a
// creation whose answer was lost is found again by it.
inline constexpr char kSubmissionIdLabel[] = "launcher-submission-id";
inline constexpr char kSubmissionIdInput[] = "submissionId";
// Kubernetes' own label on a Job's pods (the Job's name); the Service selects by it.
inline constexpr char kJobNameLabel[] = "job-name";
inline constexpr char kUserTagAnnotationPrefix[] = "USER_TAG_";
// Read back, any annotation whose key begins with this is a tag (so "USER_TAGS" is one too).
inline constexpr char kUserTagAnnotationStem[] = "USER_TAG";
inline constexpr char kStdinAnnotation[] = "stdin";
inline constexpr char kUserAnnotation[] = "user";
inline constexpr char kNameAnnotation[] = "name";
inline constexpr char kServicePortsAnnotation[] = "service_ports";
// Written by the job template only: the job's "metadata" as JSON text.
inline constexpr char kUserMetadataAnnotation[] = "user_metadata";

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

// The exposed ports without a published port: what the Service offers, in their JSON form too.
std::vector<ExposedPort> getServicePorts(const JobPtr& job);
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

// ---- Reading objects as the API server returns them ----

//
// Readers that can fail return the first JSON read error (code 1 for a missing or null
// member, code 2 for one of another kind) and write their outputs only on success. Optional
// members read absent as their default, but a member of another kind is still an error.

// objectView, arrayView and their OrEmpty forms come from kubernetes_client/JsonViews.hpp.

// Launcher job status of a pod phase: "Pending", "Running", "Finished" or "Killed" (an ended
// pod whose exit code is 137). "Unknown" and any other phase, "" included, give "Pending".
std::string podPhaseToJobStatus(const std::string& phase, std::optional<std::int32_t> exitCode);

// metadata.name.
core::Error getKubernetesObjectName(const core::json::Object& object, std::string* name);
// The managed-by label, left empty when absent; metadata and metadata.labels are required.
core::Error isManagedByLauncher(const core::json::Object& object,
                                std::optional<std::string>* managedBy);
// The "job-name" label of a pod or Service (required, as are metadata and its labels).
core::Error getJobNameFromKubernetesObject(const core::json::Object& object, std::string* jobName);
// The instance-id label; "" without labels or without the label. metadata is required.
core::Error getLauncherInstanceId(const core::json::Object& object, std::string* instanceId);
// spec.shareProcessNamespace, false when absent; spec is required.
core::Error getShareProcessNamespace(const core::json::Object& pod, bool* share);

// The valid IP addresses (IPv6, with an optional "%" scope, or dotted-quad IPv4) of the first
// node that lists `address` among them, in the node's order; otherwise just `address`. Host
// names are never kept, so a host name matches no node. Unreadable nodes are logged and
// skipped.
std::vector<std::string> getIpAddressesForNode(const core::json::Array& nodes,
                                               const std::string& address);

// Multiplier of a quantity suffix ("m", "k"/"K", "M" ... "E", "Ki" ... "Ei"); 0 for any other.
double getQuantityMultiplier(const std::string& suffix);
// A quantity such as "1500m", "2Gi" or "3" in `unit` (a suffix, or "" for plain cores or
// bytes), with at most two decimals and no trailing zeros: ("1500m", "") is "1.5", ("2Gi",
// "M") is "2147.48". A number that does not parse counts as 0. The quantity comes back
// unchanged when its suffix or the unit is not a known suffix, and when it has no number
// part to split off ("", "i").
std::string convertKubernetesQuantity(const std::string& quantity, const std::string& unit);

// Message shown for the termination reasons Kubernetes gives a container.
extern const std::map<std::string, std::string> podTerminationReasonMessages;

// What a pod's status says about its job.
struct PodStatusInfo {
  std::string phase;
  std::string statusMessage;
  std::string statusCode;
  std::string hostIp;
  // The launcher container's exit code once it terminated (128 + the signal when signalled).
  std::optional<std::int32_t> exitCode;
  // The latest time of the pod's conditions and its launcher container's state;
  // not-a-date-time when none gave one.
  boost::posix_time::ptime lastUpdateTime;
};

// "%Y-%m-%dT%H:%M:%SZ" as UTC. Anything else is EINVAL and leaves `time` untouched.
core::Error kubernetesTimeToPTime(std::string_view text, boost::posix_time::ptime* time);

// metadata.name, .uid and .creationTimestamp of a created object. Name and uid are written
// as soon as all three are read, so a malformed timestamp may leave them written.
core::Error getObjectUidAndCreationTime(const core::json::Object& object, std::string* name,
                                        std::string* uid, boost::posix_time::ptime* creationTime);

// The pod's phase and host address; message and reason of its latest condition, replaced by
// the launcher container's termination reason (other than "Error" and "Completed"); the exit
// code of that container (every container's when it cannot be named). A pod without "status"
// is logged at ERROR by its namespace and name only (its body holds the job's environment).
core::Error getPodStatusInfo(const core::json::Object& pod, PodStatusInfo* info);

// Seconds of a metrics window such as "1m30s" or "45s"; 30 for any other text.
std::int32_t kubernetesDurationToSeconds(const std::string& text);

// A container's "volumeMounts" as job mounts, from `volumes` (volume name to the mount record
// of that volume, without path or name). Mounts of unknown volumes are dropped; a claim's
// "subPath" joins the claim source; the volume's name becomes the mount's name unless it is
// one the builder generated ("mount<N>").
core::Result<std::vector<Mount>> kubernetesVolumeMountsToJobMounts(
    const core::json::Array& volumeMounts, const std::map<std::string, Mount>& volumes);

// A batch/v1 Job object found in the cluster as a launcher job again: the reverse of
// jobToKubernetesJobObject, with the job's id, uid and submission time from the object's
// metadata, and status "Finished" once a dated Complete or Failed condition is present, else
// "Pending". Writes `job` only on success.
core::Error kubernetesJobObjectToJob(const core::json::Object& jobObject, JobPtr* job);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_KUBERNETES_OBJECT_HELPERS_HPP
