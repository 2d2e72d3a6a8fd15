// The readers of KubernetesObjectHelpers.hpp: facts of Kubernetes objects as the API server
// returns them, and a batch/v1 Job object back into the launcher job it was built from.

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <kubernetes_client/PodContainers.hpp>
#include <launcher_protocol/LauncherUtils.hpp>

#include <core/json/JsonRpcErrors.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <regex>
#include <string_view>
#include <utility>

namespace job_launcher::impls::kubernetes {
namespace {

namespace json = core::json;
using boost::posix_time::ptime;

// The trailing Z is matched as a literal, so a parsed value is a UTC time that carries no zone of
// its own.
constexpr char kKubernetesTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";
// 128 + 9 = 137, the shell's convention for a process ended by SIGKILL. getPodStatusInfo builds
// exit codes from signals with the same sum, which is what lets podPhaseToJobStatus compare
// against this value.
constexpr std::int32_t kKilledExitCode = 128 + SIGKILL;
// Returned by kubernetesDurationToSeconds for text that its pattern does not match.
constexpr std::int32_t kDefaultMetricsWindowSeconds = 30;
// The volume names jobMountsToKubernetesVolumes makes for unnamed mounts.
const std::regex kGeneratedVolumeName("mount[0-9]+");

// Tries IPv6 first, then IPv4. AI_NUMERICHOST keeps getaddrinfo from looking a host name up in
// DNS, so a node's "Hostname" entry is turned down without network traffic.
bool isIpAddress(const std::string& text) {
  // The C library reads only up to a NUL; the address compared later is the whole text.
  if (text.find('\0') != std::string::npos)
    return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;  // a "%" scope names an interface, resolved like a socket's
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return true;
  }
  // inet_pton takes only the full four-part dotted form, so shortened IPv4 spellings that older
  // parsers accept are refused.
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

// "metadata" (required) and its "labels": required, or an empty object when absent.
core::Error readLabels(const json::Object& object, bool labelsRequired, json::Object* labels) {
  json::Object metadata;
  core::Error error = json::readObject(object, "metadata", metadata);
  if (!error)
    error = labelsRequired ? json::readObject(metadata, "labels", *labels)
                           : json::readObject(metadata, "labels", json::Object(), *labels);
  return error;
}

// Gives "namespace/name" for log lines. A missing field reads as empty text, so an object without
// a namespace gives "/name"; nothing is returned only when one of the reads fails.
std::optional<std::string> objectIdentity(const json::Object& object) {
  json::Object metadata;
  std::string nameSpace;
  std::string name;
  if (json::readObject(object, "metadata", json::Object(), metadata) ||
      json::readObject(metadata, "namespace", std::string(), nameSpace) ||
      json::readObject(metadata, "name", std::string(), name))
    return std::nullopt;
  return nameSpace + "/" + name;
}

// An unset time compares as neither before nor after another, so `current` needs its own test or
// the first candidate would never be taken. An unset candidate does not replace a set `current`.
ptime later(const ptime& current, const ptime& candidate) {
  return current.is_not_a_date_time() || current < candidate ? candidate : current;
}

// Reads "capabilities"."add" or "drop" of a container's security context: non-empty strings.
core::Error readCapabilityList(const json::Object& capabilities, const std::string& name,
                               std::vector<std::string>* values) {
  // An absent list is valid and adds nothing; a list that is present must be an array.
  if (!capabilities.hasMember(name))
    return core::Success();
  json::Array array;
  core::Error error = json::readObject(capabilities, name, array);
  if (error)
    return error;
  const std::string what = "container securityContext.capabilities." + name + " entries must ";
  for (const json::Value& element : array) {
    // A bad entry fails the whole read instead of being skipped as in forEachObjectIn, so a
    // capability never drops out of the list unnoticed. Entries before it have already been
    // appended by then.
    if (!element.isString())
      return paramTypeMismatch(what + "be strings", ERROR_LOCATION);
    if (element.getString().empty())
      return paramTypeMismatch(what + "not be empty", ERROR_LOCATION);
    values->push_back(element.getString());
  }
  return core::Success();
}

// The mount record of one pod volume, or nothing for a volume of no kind the plugin knows
// that holds no object either.
core::Error volumeToMount(const json::Object& volume, std::optional<Mount>* mount) {
  // Each known kind is read as an object that defaults to empty, so "absent" and "present but
  // empty" look the same to the chain below. A member of the wrong type is an error even if
  // another kind is filled in.
  json::Object hostPath, nfs, cephfs, glusterfs, azureFile, claim;
  core::Error error = json::readObject(volume, "hostPath", json::Object(), hostPath);
  if (!error)
    error = json::readObject(volume, "nfs", json::Object(), nfs);
  if (!error)
    error = json::readObject(volume, "cephfs", json::Object(), cephfs);
  if (!error)
    error = json::readObject(volume, "glusterfs", json::Object(), glusterfs);
  if (!error)
    error = json::readObject(volume, "azureFile", json::Object(), azureFile);
  if (!error)
    error = json::readObject(volume, "persistentVolumeClaim", json::Object(), claim);
  if (error)
    return error;

  Mount result;
  // The first non-empty kind wins, in this fixed order. A branch may set the source even though
  // its read failed; the check after the chain keeps such a half-filled record from reaching
  // `mount`.
  if (!hostPath.isEmpty()) {
    HostMount host;
    error = json::readObject(hostPath, "path", host.path);
    result.mountSource = MountSource(TypedMountSource(host));
  } else if (!nfs.isEmpty()) {
    NfsMount record;
    error = json::readObject(nfs, "path", record.path, "server", record.host);
    result.mountSource = MountSource(TypedMountSource(record));
  } else if (!cephfs.isEmpty()) {
    CephFsMount record;
    error = json::readObject(cephfs, "monitors", record.monitors);
    if (!error)
      error = json::readObject(cephfs, "path", std::string(), record.path);
    if (!error)
      error = json::readObject(cephfs, "user", std::string(), record.user);
    if (!error)
      error = json::readObject(cephfs, "secretFile", std::string(), record.secretFile);
    // The builder writes the secret as the reference object the API server takes.
    json::Object secretRef;
    if (!error)
      error = json::readObject(cephfs, "secretRef", json::Object(), secretRef);
    if (!error)
      error = json::readObject(secretRef, "name", std::string(), record.secretRef);
    result.mountSource = MountSource(TypedMountSource(record));
  } else if (!glusterfs.isEmpty()) {
    GlusterFsMount record;
    error = json::readObject(glusterfs, "endpoints", record.endpoints, "path", record.path);
    result.mountSource = MountSource(TypedMountSource(record));
  } else if (!azureFile.isEmpty()) {
    AzureFileMount record;
    error =
        json::readObject(azureFile, "secretName", record.secretName, "shareName", record.shareName);
    result.mountSource = MountSource(TypedMountSource(record));
  } else if (!claim.isEmpty()) {
    // The name is read only to insist that it is there. The whole claim object becomes the source,
    // so its other fields are kept, and the type set here is what
    // kubernetesVolumeMountsToJobMounts later tests before adding a sub-path.
    std::string claimName;
    error = json::readObject(claim, "claimName", claimName);
    result.mountSource = MountSource(kPersistentVolumeClaimMountType, claim);
  } else {
    // Takes the first member that is an object, under its own name: {"name": "tmp", "emptyDir":
    // {}} gives the source {"emptyDir": {}}, since "name" is a string. The object may be empty, so
    // a known kind with an empty body also ends up here.
    for (const json::Object::Member& member : volume) {
      if (member.getValue().isObject()) {
        PassthroughMount passthrough;
        passthrough.source.insert(member.getName(), member.getValue());
        result.mountSource = MountSource(TypedMountSource(passthrough));
        *mount = result;
        return core::Success();
      }
    }
    return core::Success();
  }
  if (error)
    return error;
  *mount = result;
  return core::Success();
}

// Reads `member` of `object` as an array (absent: empty) and calls `visit` on each element
// that is an object, in order. Other elements are skipped; the read error, or the first error
// of `visit`, ends the walk.
template <typename Visit>
core::Error forEachObjectIn(const json::Object& object, const char* member, Visit&& visit) {
  json::Array array;
  core::Error error = json::readObject(object, member, json::Array(), array);
  if (error)
    return error;
  for (const json::Value& element : array) {
    if (!element.isObject())
      continue;
    error = visit(element.getObject());
    if (error)
      return error;
  }
  return core::Success();
}

// Builds the lookup from volume name to mount that the containers' volumeMounts are resolved
// against, so it has to run before readMounts. A volume without a name is an error; of two volumes
// with one name the later wins.
core::Error readVolumes(const json::Object& podSpec, std::map<std::string, Mount>* volumeMap) {
  return forEachObjectIn(podSpec, "volumes", [volumeMap](const json::Object& volume) {
    std::string name;
    std::optional<Mount> mount;
    core::Error error = json::readObject(volume, "name", name);
    if (!error)
      error = volumeToMount(volume, &mount);
    // A volume that yields no mount is left out of the map, and container mounts that refer to it
    // are then skipped.
    if (!error && mount)
      (*volumeMap)[name] = *mount;
    return error;
  });
}

// Both arrays are optional. How they divide into a shell command or an executable with arguments
// is decided by readContainerCommand, which is called only once both reads have succeeded.
core::Error readCommand(const json::Object& container, std::string* command, std::string* exe,
                        std::vector<std::string>* args) {
  json::Array commandArray;
  json::Array argsArray;
  core::Error error = json::readObject(container, "command", json::Array(), commandArray);
  if (!error)
    error = json::readObject(container, "args", json::Array(), argsArray);
  if (!error)
    readContainerCommand(commandArray, argsArray, command, exe, args);
  return error;
}

// Replaces the contents of `mounts` instead of appending, and leaves them alone on an error.
core::Error readMounts(const json::Object& container, const std::map<std::string, Mount>& volumes,
                       std::vector<Mount>* mounts) {
  json::Array volumeMounts;
  core::Error error = json::readObject(container, "volumeMounts", json::Array(), volumeMounts);
  if (error)
    return error;
  core::Result<std::vector<Mount>> read = kubernetesVolumeMountsToJobMounts(volumeMounts, volumes);
  if (!read)
    return read.error();
  *mounts = std::move(*read);
  return core::Success();
}

// Returns no error: a bad annotation, or a bad entry in it, is logged and passed over, so the rest
// of the job can still be read.
void readServicePortsAnnotation(const std::string& text, std::vector<ExposedPort>* ports) {
  json::Value parsed;
  if (parsed.parse(text) || !parsed.isArray()) {
    core::log::logErrorMessage("Invalid service_ports annotation: " + text, ERROR_LOCATION);
    return;
  }
  for (const json::Value& element : parsed.getArray()) {
    if (!element.isObject()) {
      core::log::logErrorMessage(
          "Could not read exposed port from Kubernetes job object: " + element.write(),
          ERROR_LOCATION);
      continue;
    }
    // A fresh port for each entry, with TCP in place before the entry is parsed over it.
    ExposedPort port;
    port.protocol = "TCP";
    if (ExposedPort::fromJson(element.getObject(), &port)) {
      core::log::logErrorMessage(
          "Could not read exposed port from kubernetes job object: " + element.write(),
          ERROR_LOCATION);
      continue;
    }
    ports->push_back(port);
  }
}

// Takes back the launcher fields that have no place of their own in a Kubernetes object. Unknown
// keys and values that are not strings are ignored, and fields without an annotation keep their
// defaults.
void readAnnotations(const json::Object& annotations, Job* job) {
  for (const json::Object::Member& member : annotations) {
    if (!member.getValue().isString())
      continue;
    const std::string key = member.getName();
    const std::string value = member.getValue().getString();
    // rfind with position 0 can match only at the start, so this is a prefix test. It comes first,
    // so a key that begins with the stem is always read as a tag, whatever follows the stem.
    if (key.rfind(kUserTagAnnotationStem, 0) == 0) {
      job->tags.push_back(value);
    } else if (key == kUserAnnotation) {
      job->user = value;
    } else if (key == kNameAnnotation) {
      job->name = value;
    } else if (key == kStdinAnnotation) {
      job->stdin = value;
    } else if (key == kServicePortsAnnotation) {
      readServicePortsAnnotation(value, &job->exposedPorts);
    } else if (key == kUserMetadataAnnotation) {
      json::Value parsed;
      if (parsed.parse(value) || !parsed.isObject())
        core::log::logErrorMessage("Invalid user_metadata annotation: " + value, ERROR_LOCATION);
      else
        job->metadata = parsed.getValue<json::Object>();
    }
  }
}

// Needs `container` to exist already. Without a security context, or with an empty one, nothing is
// set and the result is success.
core::Error readPodSecurityContext(const json::Object& podSpec, Container* container) {
  json::Object securityContext;
  core::Error error = json::readObject(podSpec, "securityContext", json::Object(), securityContext);
  if (error || securityContext.isEmpty())
    return error;
  int runAsUser = 0;
  int runAsGroup = 0;
  json::Array groups;
  error = json::readObject(securityContext, "runAsUser", 0, runAsUser);
  if (!error)
    error = json::readObject(securityContext, "runAsGroup", 0, runAsGroup);
  if (!error)
    error = json::readObject(securityContext, "supplementalGroups", json::Array(), groups);
  if (error)
    return error;
  // In the job's container a run-as id of 0 means "not given".
  if (runAsUser != 0)
    container->runAsUserId = runAsUser;
  if (runAsGroup != 0)
    container->runAsGroupId = runAsGroup;
  // The list ends at the first entry that is not an integer: ids before it are kept, later ones
  // are not looked at.
  for (const json::Value& group : groups) {
    if (!group.isInt())
      break;
    container->supplementalGroupIds.push_back(group.getInt());
  }
  return core::Success();
}

// Turns each node label the pod asks for into a placement constraint of the same name and value. A
// value that is not a string is logged and left out instead of failing the job.
core::Error readNodeSelector(const json::Object& podSpec, Job* job) {
  json::Object nodeSelector;
  core::Error error = json::readObject(podSpec, "nodeSelector", json::Object(), nodeSelector);
  if (error)
    return error;
  for (const json::Object::Member& member : nodeSelector) {
    if (!member.getValue().isString()) {
      core::log::logErrorMessage("Invalid nodeSelector value: " + member.getValue().write(),
                                 ERROR_LOCATION);
      continue;
    }
    PlacementConstraint constraint;
    constraint.name = member.getName();
    constraint.value = member.getValue().getString();
    job->placementConstraints.push_back(constraint);
  }
  return core::Success();
}

// Appends to `ports`. For a job, readAnnotations has run earlier, so ports from the service
// annotation come before the container's own in the same list.
core::Error readContainerPorts(const json::Object& container, std::vector<ExposedPort>* ports) {
  return forEachObjectIn(container, "ports", [ports](const json::Object& entry) -> core::Error {
    ExposedPort port;
    int hostPort = 0;
    core::Error error =
        json::readObject(entry, "containerPort", port.targetPort, "protocol", port.protocol);
    // Without a "hostPort" the container's port number is used for both sides: containerPort 8080
    // alone gives published 8080 and target 8080, while a hostPort of 30080 beside it gives
    // published 30080.
    if (!error)
      error = json::readObject(entry, "hostPort", port.targetPort, hostPort);
    if (error)
      return error;
    port.publishedPort = hostPort;
    ports->push_back(port);
    return core::Success();
  });
}

// Splits the variables in two: a plain value goes to the job's environment, one taken from a
// secret becomes a "secret" config entry, so the secret's content is never needed here.
core::Error readContainerEnv(const json::Object& container, Job* job) {
  return forEachObjectIn(container, "env", [job](const json::Object& entry) {
    std::string name;
    std::string value;
    json::Object valueFrom;
    core::Error error = json::readObject(entry, "name", name);
    if (!error)
      error = json::readObject(entry, "value", std::string(), value);
    if (!error)
      error = json::readObject(entry, "valueFrom", json::Object(), valueFrom);
    // An entry with neither "value" nor "valueFrom" is a variable with an empty value, not an
    // error.
    if (error || valueFrom.isEmpty()) {
      if (!error)
        job->environment.emplace_back(name, value);
      return error;
    }
    json::Object keyRef;
    std::string secretName;
    std::string key;
    // From here the entry must hold a secretKeyRef with both name and key; otherwise the read of
    // the job ends with an error.
    error = json::readObject(valueFrom, "secretKeyRef", keyRef);
    if (!error)
      error = json::readObject(keyRef, "name", secretName, "key", key);
    // The three parts are secret, key and variable name: DB_PASS taken from key "pass" of secret
    // "db" becomes "db:pass:DB_PASS".
    if (!error)
      job->config.push_back({"secret", "", secretName + ":" + key + ":" + name});
    return error;
  });
}

// Fills `init` step by step, so after an error it may be half filled; the caller adds it to the
// job only on success. `volumes` is the same map the main container uses.
core::Error readInitContainer(const json::Object& object,
                              const std::map<std::string, Mount>& volumes, InitContainer* init) {
  core::Error error = json::readObject(object, "name", init->name, "image", init->image);
  if (!error)
    error = readCommand(object, &init->command, &init->exe, &init->args);
  if (!error)
    error = forEachObjectIn(object, "env", [init](const json::Object& entry) {
      std::string name;
      std::string value;
      core::Error entryError = json::readObject(entry, "name", name);
      if (!entryError)
        entryError = json::readObject(entry, "value", std::string(), value);
      if (!entryError)
        init->environment.emplace_back(name, value);
      return entryError;
    });
  if (error)
    return error;
  error = readMounts(object, volumes, &init->mounts);
  json::Object securityContext;
  if (!error)
    error = json::readObject(object, "securityContext", json::Object(), securityContext);
  if (error)
    return error;
  // An init container keeps a run-as id of 0: it may need to run as root.
  for (auto [key, id] :
       {std::pair{"runAsUser", &init->runAsUserId}, std::pair{"runAsGroup", &init->runAsGroupId}}) {
    // Asking for the member first tells an absent id, which leaves the field unset, from an
    // explicit 0, which is stored. A read with a default of 0 could not tell them apart.
    if (!securityContext.hasMember(key))
      continue;
    int value = 0;
    error = json::readObject(securityContext, key, value);
    if (error)
      return error;
    *id = value;
  }
  return core::Success();
}

// A quantity as text. The API server answers with strings, but takes numbers too (the builder
// writes GPU counts so), and a number is read as its decimal text.
core::Error readQuantityText(const json::Object& object, const char* member, std::string* text) {
  // The integer case is tried before the string read, which would refuse a number: a GPU count of
  // 2 becomes "2". An absent member gives empty text, which readResourceLimits takes as "no
  // limit".
  auto found = object.find(member);
  if (found != object.end() && (*found).getValue().isInt64()) {
    *text = core::safe_convert::numberToString((*found).getValue().getInt64());
    return core::Success();
  }
  return json::readObject(object, member, std::string(), *text);
}

// Reads limits and requests into the job's flat list of typed limits, driven by the table below. A
// new resource needs only a row there.
core::Error readResourceLimits(const json::Object& container, Job* job) {
  json::Object resources, limits, requests;
  core::Error error = json::readObject(container, "resources", json::Object(), resources);
  if (!error)
    error = json::readObject(resources, "limits", json::Object(), limits);
  if (!error)
    error = json::readObject(resources, "requests", json::Object(), requests);
  if (error)
    return error;
  // `from` points at the local objects above, so a Source must not outlive this call.
  struct Source {
    const json::Object* from;
    const char* member;
    const char* type;
    std::optional<std::string> unit;  // none: the text unchanged
  };
  // An empty unit asks for the plain number and "M" for millions: cpu "500m" becomes 0.5 and
  // memory "1Gi" becomes 1073.74. GPU counts have no unit to convert and pass through as they are.
  const Source sources[] = {
      {&limits, "cpu", "cpuCount", ""},
      {&limits, "memory", "memory", "M"},
      {&requests, "cpu", "CPU Request", ""},
      {&requests, "memory", "Memory Request", "M"},
      {&limits, "nvidia.com/gpu", "NVIDIA GPUs", std::nullopt},
      {&limits, "amd.com/gpu", "AMD GPUs", std::nullopt},
  };
  // All texts are read before any limit is added, so a failing read leaves the job's limits
  // untouched. The list runs parallel to `sources`: an absent quantity must still be pushed as
  // empty text, or the indexes below would no longer match.
  std::vector<std::string> texts;
  for (const Source& source : sources) {
    std::string text;
    error = readQuantityText(*source.from, source.member, &text);
    if (error)
      return error;
    texts.push_back(text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty())
      continue;
    ResourceLimit limit;
    limit.type = sources[i].type;
    limit.value =
        sources[i].unit ? convertKubernetesQuantity(texts[i], *sources[i].unit) : texts[i];
    job->resourceLimits.push_back(limit);
  }
  return core::Success();
}

// Fills the job from the launcher's own container. job->container must already be set, since it is
// dereferenced here, and `volumes` must be complete. Steps run only while no error has occurred; a
// failure leaves the job partly filled, and kubernetesJobObjectToJob then drops it.
core::Error readLauncherContainer(const json::Object& container, const json::Object& podSpec,
                                  const std::map<std::string, Mount>& volumes, Job* job) {
  core::Error error = json::readObject(container, "image", job->container->image);
  if (!error)
    error = json::readObject(container, "workingDir", std::string(), job->workingDirectory);
  if (!error)
    error = readCommand(container, &job->command, &job->exe, &job->args);
  if (!error)
    error = readMounts(container, volumes, &job->mounts);
  if (!error)
    error = readContainerPorts(container, &job->exposedPorts);
  if (!error)
    error = readContainerEnv(container, job);

  json::Object securityContext;
  if (!error)
    error = json::readObject(container, "securityContext", json::Object(), securityContext);
  // Checked with hasMember so that an absent member is skipped, while one that is present but not
  // an object is reported as an error.
  if (!error && securityContext.hasMember("capabilities")) {
    json::Object capabilities;
    error = json::readObject(securityContext, "capabilities", capabilities);
    if (!error)
      error = readCapabilityList(capabilities, "add", &job->container->capabilitiesAdd);
    if (!error)
      error = readCapabilityList(capabilities, "drop", &job->container->capabilitiesDrop);
  }

  // Init containers belong to the pod, not to the container, hence the read from podSpec. Their
  // order is kept, because Kubernetes runs them one after another.
  if (!error)
    error = forEachObjectIn(podSpec, "initContainers", [&volumes, job](const json::Object& entry) {
      InitContainer init;
      core::Error initError = readInitContainer(entry, volumes, &init);
      if (!initError)
        job->initContainers.push_back(init);
      return initError;
    });
  if (error)
    return error;
  return readResourceLimits(container, job);
}

// The transition time, message and reason of a pod or Job condition; no time (and nothing
// else read) when it has no "lastTransitionTime". The texts are where they lie in the
// condition's document: a watch reads every condition of every pod without copying them.
core::Error readDatedCondition(const json::Object& condition, std::optional<ptime>* time,
                               std::string_view* message, std::string_view* reason) {
  // Made once: the name is too long to be built for every condition of every watched pod.
  static const std::string transitionTimeName = "lastTransitionTime";
  // The views written here point into the condition's document, so the caller has to keep
  // `condition` alive for as long as it uses them.
  std::string_view transitionTime;
  core::Error error =
      json::readObject(condition, transitionTimeName, std::string_view(), transitionTime);
  if (error || transitionTime.empty())
    return error;
  ptime parsed;
  error = json::readObject(condition, "message", std::string_view(), *message);
  if (!error)
    error = json::readObject(condition, "reason", std::string_view(), *reason);
  if (!error)
    error = kubernetesTimeToPTime(transitionTime, &parsed);
  // Set last, so a time is present only when everything was read. `message` and `reason` may have
  // been written before a failure and mean something only together with a time.
  if (!error)
    *time = parsed;
  return error;
}

// A Job without a status, or with an empty one, leaves job->status empty, which
// kubernetesJobObjectToJob turns into "Pending".
core::Error readJobStatus(const json::Object& jobObject, Job* job) {
  json::Object status;
  core::Error error = json::readObject(jobObject, "status", json::Object(), status);
  if (error || status.isEmpty())
    return error;
  json::Array conditions;
  error = json::readObject(status, "conditions", json::Array(), conditions);
  if (error)
    return error;
  // Before the first condition appears the start time is the only date to report, and here it is
  // required.
  if (conditions.isEmpty()) {
    std::string startTime;
    error = json::readObject(status, "startTime", startTime);
    if (!error)
      error = kubernetesTimeToPTime(startTime, &job->lastUpdateTime);
    return error;
  }
  ptime latest(boost::posix_time::not_a_date_time);
  for (const json::Value& element : conditions) {
    if (!element.isObject())
      continue;
    // Held in a local for the whole round, because `message` and `reason` below are views into it.
    const json::Object condition = element.getObject();
    std::string type;
    std::string_view message;
    std::string_view reason;
    std::optional<ptime> time;
    error = json::readObject(condition, "type", type);
    if (!error)
      error = readDatedCondition(condition, &time, &message, &reason);
    if (error)
      return error;
    if (!time)
      continue;
    // Any dated "Failed" or "Complete" condition finishes the job, even if a later condition of
    // another type supplies the message. Both give the same status; the reason tells them apart.
    if (type == "Failed" || type == "Complete")
      job->status = "Finished";
    // With equal times the first condition stays, unlike in getPodStatusInfo, where a later one
    // that carries a message takes over.
    if (latest.is_not_a_date_time() || latest < *time) {
      job->statusMessage = message;
      job->statusCode = reason;
      latest = *time;
    }
  }
  // Stays unset when no condition has a date.
  job->lastUpdateTime = latest;
  return core::Success();
}

}  // namespace

// Used by getPodStatusInfo when a container ended with one of these reasons but no message. A
// reason that is not listed serves as its own message.
const std::map<std::string, std::string> podTerminationReasonMessages = {
    {"OOMKilled", "Terminated due to an out of memory error"},
    {"DeadlineExceeded", "Terminated due to job deadline"},
    {"ContainerCannotRun", "Failed to launch job"},
    {"StartError", "Failed to launch job"},
};

// An exit code of 137 turns a "Succeeded" or "Failed" pod into "Killed"; any other code, or none,
// gives "Finished". Phases not named here, including "Unknown", come out as "Pending". The code is
// ignored while the pod is running.
std::string podPhaseToJobStatus(const std::string& phase, std::optional<std::int32_t> exitCode) {
  if (phase == "Running")
    return "Running";
  // The status does not tell a failed pod from a succeeded one; the exit code beside it does.
  if (phase == "Succeeded" || phase == "Failed")
    return exitCode && *exitCode == kKilledExitCode ? "Killed" : "Finished";
  return "Pending";
}

// Reads into a local first, so `name` changes only on success. The getters below keep the same
// rule.
core::Error getKubernetesObjectName(const json::Object& object, std::string* name) {
  json::Object metadata;
  std::string read;
  core::Error error = json::readObject(object, "metadata", metadata);
  if (!error)
    error = json::readObject(metadata, "name", read);
  if (!error)
    *name = read;
  return error;
}

// The labels object must exist, but the label may be missing: that is a success which leaves
// `managedBy` as it was, so the caller should pass it in empty.
core::Error isManagedByLauncher(const json::Object& object, std::optional<std::string>* managedBy) {
  json::Object labels;
  std::optional<std::string> read;
  core::Error error = readLabels(object, true, &labels);
  if (!error)
    error = json::readObject(labels, kManagedByLabel, read);
  if (!error && read)
    *managedBy = read;
  return error;
}

// Stricter than getLauncherInstanceId: here both the labels and the job name label are required,
// and a missing one is an error.
core::Error getJobNameFromKubernetesObject(const json::Object& object, std::string* jobName) {
  json::Object labels;
  std::string read;
  core::Error error = readLabels(object, true, &labels);
  if (!error)
    error = json::readObject(labels, kJobNameLabel, read);
  if (!error)
    *jobName = read;
  return error;
}

// An object without labels, or without this label, is accepted and gives an empty id. Only
// "metadata" itself is required.
core::Error getLauncherInstanceId(const json::Object& object, std::string* instanceId) {
  json::Object labels;
  std::string read;
  core::Error error = readLabels(object, false, &labels);
  if (!error)
    error = json::readObject(labels, kInstanceIdLabel, std::string(), read);
  if (!error)
    *instanceId = read;
  return error;
}

// An absent field means false, which is also the Kubernetes default; a pod without "spec" is an
// error.
core::Error getShareProcessNamespace(const json::Object& pod, bool* share) {
  json::Object spec;
  bool read = false;
  core::Error error = json::readObject(pod, "spec", spec);
  if (!error)
    error = json::readObject(spec, "shareProcessNamespace", false, read);
  if (!error)
    *share = read;
  return error;
}

// Finds the node that has `address` and returns all of its IP addresses. Asked for the internal
// address of a node that lists an internal IP, an external IP and a host name, it returns both IPs
// and drops the host name.
std::vector<std::string> getIpAddressesForNode(const json::Array& nodes,
                                               const std::string& address) {
  for (const json::Value& element : nodes) {
    if (!element.isObject())
      continue;
    json::Object status;
    json::Array addresses;
    core::Error error = json::readObject(element.getObject(), "status", status);
    if (!error)
      error = json::readObject(status, "addresses", addresses);
    // One malformed node is logged and passed over, so the remaining nodes can still match.
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      continue;
    }
    std::vector<std::string> kept;
    bool matches = false;
    for (const json::Value& entry : addresses) {
      if (!entry.isObject())
        continue;
      std::string type;
      std::string text;
      // "type" is not used, but an entry without it is skipped just like one whose address is not
      // an IP.
      if (json::readObject(entry.getObject(), "type", type, "address", text) || !isIpAddress(text))
        continue;
      kept.push_back(text);
      // Compared as text, so two spellings of one IPv6 address do not match. The loop goes on
      // after a match to collect the addresses that follow.
      matches = matches || text == address;
    }
    if (matches)
      return kept;
  }
  // When no node matches, the caller gets its own address back, so the result is never empty.
  return {address};
}

// Case matters: "m" is a thousandth and "M" a million. Suffixes ending in "i" are powers of two,
// the others powers of ten.
double getQuantityMultiplier(const std::string& suffix) {
  static const std::map<std::string, double> multipliers = {
      {"m", 1e-3},    {"k", 1e3},     {"K", 1e3},     {"M", 1e6},     {"G", 1e9},
      {"T", 1e12},    {"P", 1e15},    {"E", 1e18},    {"Ki", 0x1p10}, {"Mi", 0x1p20},
      {"Gi", 0x1p30}, {"Ti", 0x1p40}, {"Pi", 0x1p50}, {"Ei", 0x1p60},
  };
  // 0.0 marks an unknown suffix; it cannot be mistaken for a result because no real multiplier is
  // zero. An empty suffix is unknown too, so callers must handle it first.
  auto found = multipliers.find(suffix);
  return found == multipliers.end() ? 0.0 : found->second;
}

// Converts a quantity to `unit`, with at most two decimals. Text with an unknown suffix, or a call
// with an unknown unit, returns the quantity unchanged instead of failing.
std::string convertKubernetesQuantity(const std::string& quantity, const std::string& unit) {
  if (quantity.empty())
    return quantity;
  // The last character decides the length: "128Mi" has the suffix "Mi", "500m" has "m", and
  // "1024", ending in a digit, has none.
  std::size_t suffixLength = 0;
  if (quantity.back() == 'i')
    suffixLength = 2;
  else if (quantity.back() < '0' || quantity.back() > '9')
    suffixLength = 1;
  if (suffixLength > quantity.size())
    return quantity;  // "i": no number to take the suffix from
  const std::string suffix = quantity.substr(quantity.size() - suffixLength);
  // No suffix and no unit both stand for a factor of 1, and are handled here because the
  // multiplier table has no empty entry.
  const double source = suffix.empty() ? 1.0 : getQuantityMultiplier(suffix);
  const double target = unit.empty() ? 1.0 : getQuantityMultiplier(unit);
  if (source == 0.0 || target == 0.0)
    return quantity;
  // Text before the suffix that is not a number counts as 0.
  const double number =
      core::safe_convert::parseDoubleOr(quantity.substr(0, quantity.size() - suffixLength), 0.0);
  // "500m" to the empty unit: 500 / (1 / 0.001) = 0.5. "1Gi" to "M": 1 / (1000000 / 1073741824) =
  // 1073.741824, written as 1073.74.
  const double value = number / (target / source);

  // Fixed notation of the largest double takes 309 digits, plus a sign, the point and two
  // decimals, so 512 characters are enough. to_chars also ignores the locale, so the decimal mark
  // is always a point.
  char buffer[512];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
  if (written.ec != std::errc())
    return quantity;
  return job_launcher::util::trimTrailingZeros(std::string(buffer, written.ptr));
}

// The one place where the API server's timestamps are parsed. On failure it returns EINVAL and
// leaves `time` as it was.
core::Error kubernetesTimeToPTime(std::string_view text, ptime* time) {
  ptime parsed;
  // Special values such as "not a date" are refused too, so callers can compare the result without
  // testing for them.
  if (!core::date_time::parseTime(text, kKubernetesTimeFormat, &parsed) || parsed.is_special())
    return core::systemError(EINVAL, ERROR_LOCATION);
  *time = parsed;
  return core::Success();
}

// All four metadata reads must succeed before anything is written, but the timestamp is parsed
// last: if it is malformed, `name` and `uid` are already set while `creationTime` is not.
core::Error getObjectUidAndCreationTime(const json::Object& object, std::string* name,
                                        std::string* uid, ptime* creationTime) {
  json::Object metadata;
  std::string readName;
  std::string readUid;
  std::string timestamp;
  core::Error error = json::readObject(object, "metadata", metadata);
  if (!error)
    error = json::readObject(metadata, "name", readName, "uid", readUid, "creationTimestamp",
                             timestamp);
  if (error)
    return error;
  *name = readName;
  *uid = readUid;
  return kubernetesTimeToPTime(timestamp, creationTime);
}

// Merges two sources: the pod's conditions give a first message, reason and time, then the
// container states add the exit code and may override the texts. `info` is written only at the
// end, so an error leaves it untouched.
core::Error getPodStatusInfo(const json::Object& pod, PodStatusInfo* info) {
  // Every part is read where it is, in the pod's document: a watch reads each pod once.
  core::Error error;
  const json::Object status = objectView(pod, "status", &error);
  if (error) {
    // Only which pod: its body carries the job's environment and stdin, which may hold secrets.
    core::log::logErrorMessage("json: " + objectIdentity(pod).value_or("(no metadata)"),
                               ERROR_LOCATION);
    return error;
  }
  PodStatusInfo result;
  error = json::readObject(status, "phase", result.phase);
  if (error)
    return error;
  // A "conditions" or "containerStatuses" that cannot be read is logged and treated as empty, so
  // phase and host address are still reported. Hence an error variable apart from `error`, which
  // ends the call.
  core::Error listError;
  const json::Array conditions = arrayViewOrEmpty(status, "conditions", &listError);
  if (listError)
    core::log::logError(listError, ERROR_LOCATION);
  const json::Array containerStatuses = arrayViewOrEmpty(status, "containerStatuses", &listError);
  if (listError)
    core::log::logError(listError, ERROR_LOCATION);
  // Optional, because a pod that has not been assigned to a node has no host address yet.
  error = json::readObject(status, "hostIP", std::string(), result.hostIp);
  if (error)
    return error;

  // Texts are read where they lie in the pod's document and copied only when kept.
  ptime latest(boost::posix_time::not_a_date_time);
  for (const json::Value& element : conditions) {
    if (!element.isObject())
      continue;
    const json::Object condition = element.getObject();
    std::string_view message;
    std::string_view reason;
    std::optional<ptime> time;
    error = readDatedCondition(condition, &time, &message, &reason);
    if (error)
      return error;
    if (!time)
      continue;
    // Kubernetes times have whole seconds, so several conditions often share one. On a tie the
    // later entry wins only if it has a message; otherwise an empty text could wipe out a useful
    // one.
    if (latest.is_not_a_date_time() || latest < *time || (latest == *time && !message.empty())) {
      result.statusMessage = message;
      result.statusCode = reason;
      latest = *time;
    }
  }

  const std::string_view launcherName = getContainerNameViewFromKubernetesPod(pod);
  for (const json::Value& element : containerStatuses) {
    if (!element.isObject())
      continue;
    const json::Object containerStatus = element.getObject();
    std::string_view name;
    error = json::readObject(containerStatus, "name", name);
    if (error)
      return error;
    // Sidecar containers are skipped so that their exit does not count as the job's. If the
    // launcher's container cannot be named, every container is considered, and the last terminated
    // one sets the exit code.
    if (!launcherName.empty() && name != launcherName)
      continue;
    // "state" is required for the containers considered; "running" and "terminated" are optional.
    // Each read is tried only if the one before it succeeded, and a single check follows.
    const json::Object state = objectView(containerStatus, "state", &error);
    const json::Object running =
        error ? json::Object() : objectViewOrEmpty(state, "running", &error);
    const json::Object terminated =
        error ? json::Object() : objectViewOrEmpty(state, "terminated", &error);
    if (error)
      return error;
    // A running container adds only its start time; it has no exit code, and the texts from the
    // conditions stay.
    if (!running.isEmpty()) {
      std::string_view startedAt;
      ptime time;
      error = json::readObject(running, "startedAt", startedAt);
      if (!error)
        error = kubernetesTimeToPTime(startedAt, &time);
      if (error)
        return error;
      latest = later(latest, time);
      continue;
    }
    // Neither running nor terminated means the container is still waiting, and there is nothing to
    // add.
    if (terminated.isEmpty())
      continue;

    int signal = 0;
    error = json::readObject(terminated, "signal", 0, signal);
    if (error)
      return error;
    // A signal takes precedence over "exitCode": signal 9 gives 137, the value podPhaseToJobStatus
    // reports as "Killed".
    if (signal != 0) {
      // Computed wide: a signal number near the integer's limit must not overflow.
      const std::int64_t code = std::int64_t{128} + signal;
      result.exitCode =
          static_cast<std::int32_t>(std::clamp<std::int64_t>(code, INT32_MIN, INT32_MAX));
    } else {
      int exitCode = 0;
      // Without a signal the exit code is required, so a terminated container that gets past this
      // point always has one.
      error = json::readObject(terminated, "exitCode", exitCode);
      if (error)
        return error;
      result.exitCode = exitCode;
    }
    std::string_view reason;
    error = json::readObject(terminated, "reason", std::string_view(), reason);
    if (error)
      return error;
    // "Error" and "Completed" say no more than the exit code does, so they must not replace the
    // text of the conditions. A more specific reason does replace it.
    if (!reason.empty() && reason != "Error" && reason != "Completed") {
      std::string_view message;
      error = json::readObject(terminated, "message", std::string_view(), message);
      if (error)
        return error;
      result.statusCode = reason;
      if (!message.empty()) {
        result.statusMessage = message;
      } else {
        // "OOMKilled" without a message becomes "Terminated due to an out of memory error"; an
        // unlisted reason is shown as it stands.
        auto known = podTerminationReasonMessages.find(result.statusCode);
        result.statusMessage =
            known != podTerminationReasonMessages.end() ? known->second : result.statusCode;
      }
    }
    std::string_view finishedAt;
    error = json::readObject(terminated, "finishedAt", std::string_view(), finishedAt);
    if (error)
      return error;
    // The present moment stands in when the container has no finish time, so the update time still
    // moves forward.
    ptime time = core::date_time::currentTimeWithMicroseconds();
    if (!finishedAt.empty()) {
      error = kubernetesTimeToPTime(finishedAt, &time);
      if (error)
        return error;
    }
    latest = later(latest, time);
  }
  // The latest of all dated conditions, starts and finishes; unset if there were none.
  result.lastUpdateTime = latest;
  *info = std::move(result);
  return core::Success();
}

// Reads a window such as "45s" (45) or "1m30s" (1 * 60 + 30 = 90). The seconds part is mandatory:
// "2m" does not match and gives the default of 30.
std::int32_t kubernetesDurationToSeconds(const std::string& text) {
  static const std::regex window("^(?:([\\d]+)[m])?(?:([\\d]+)[s]){1}$");
  std::smatch match;
  if (!std::regex_match(text, match, window))
    return kDefaultMetricsWindowSeconds;
  // A group that did not take part in the match, or whose digits do not convert to 32 bits, counts
  // as 0.
  const auto group = [&match](std::size_t index) -> std::int64_t {
    return match[index].matched
               ? core::safe_convert::stringTo<std::int32_t>(match[index].str()).value_or(0)
               : 0;
  };
  // Wide enough for any two 32-bit groups; a window beyond the result's range is cut to it.
  const std::int64_t seconds = group(1) * 60 + group(2);
  return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, INT32_MAX));
}

// Joins a container's volumeMounts with the volumes of its pod: the volume supplies the source,
// the entry supplies path, access and sub-path. Malformed entries end the call with an error, and
// no partial list is returned.
core::Result<std::vector<Mount>> kubernetesVolumeMountsToJobMounts(
    const json::Array& volumeMounts, const std::map<std::string, Mount>& volumes) {
  std::vector<Mount> mounts;
  for (const json::Value& element : volumeMounts) {
    if (!element.isObject())
      continue;
    const json::Object volumeMount = element.getObject();
    std::string name;
    std::string mountPath;
    core::Error error = json::readObject(volumeMount, "name", name, "mountPath", mountPath);
    if (error)
      return core::unexpected(error);
    // A mount whose volume is not in the map is left out without an error, as happens for volumes
    // from which volumeToMount made nothing.
    auto volume = volumes.find(name);
    if (volume == volumes.end())
      continue;
    bool readOnly = false;
    error = json::readObject(volumeMount, "readOnly", false, readOnly);
    if (error)
      return core::unexpected(error);
    // Each entry gets a Mount of its own, so one volume mounted at two paths gives two mounts with
    // separate path and access settings.
    Mount mount = volume->second;
    mount.mountPath = mountPath;
    mount.readOnly = readOnly;
    // The sub-path belongs to the container's mount, not to the claim, so it can be added to the
    // source only here. For other mount types it is not read.
    if (mount.mountSource.type == kPersistentVolumeClaimMountType) {
      std::string subPath;
      error = json::readObject(volumeMount, "subPath", std::string(), subPath);
      if (error)
        return core::unexpected(error);
      if (!subPath.empty())
        mount.mountSource.source.insert("subPath", subPath);
    }
    // A generated name such as "mount0" is dropped, so a mount that was unnamed in the job is
    // unnamed again. The whole name must match: "mount0-data" is kept.
    if (!std::regex_match(name, kGeneratedVolumeName))
      mount.name = name;
    mounts.push_back(mount);
  }
  return mounts;
}

// Rebuilds the job in a new object and hands it over in the last step, so `job` is unchanged on
// any error. Order matters: the container record first, then annotations and volumes, then the
// launcher's container that depends on them, and the status last.
core::Error kubernetesJobObjectToJob(const json::Object& jobObject, JobPtr* job) {
  auto result = std::make_shared<Job>();
  core::Error error = getLauncherInstanceId(jobObject, &result->instanceId);
  if (error)
    return error;
  // Must be set before readPodSecurityContext and readLauncherContainer, which dereference it.
  result->container = Container();

  json::Object metadata;
  std::string creationTimestamp;
  std::string uid;
  error = json::readObject(jobObject, "metadata", metadata);
  // The object's name becomes the job's id; the name shown to users is a different value and comes
  // from an annotation.
  if (!error)
    error = json::readObject(metadata, "name", result->id);
  if (!error)
    error = json::readObject(metadata, "creationTimestamp", creationTimestamp, "uid", uid);
  if (error)
    return error;
  result->pluginData[kKubernetesUidAttribute] = uid;
  error = kubernetesTimeToPTime(creationTimestamp, &result->submissionTime);
  if (error)
    return error;

  // Everything about how the job runs lies in the pod template. Its metadata and annotations are
  // required, and the annotations are the template's, not those of the Job object itself.
  json::Object spec, podTemplate, podMetadata, annotations, podSpec;
  error = json::readObject(jobObject, "spec", spec);
  if (!error)
    error = json::readObject(spec, "template", podTemplate);
  if (!error)
    error = json::readObject(podTemplate, "metadata", podMetadata);
  if (!error)
    error = json::readObject(podMetadata, "annotations", annotations);
  if (error)
    return error;
  readAnnotations(annotations, result.get());
  // Volumes are read before any container, since the containers' mounts refer to them by name.
  error = json::readObject(podTemplate, "spec", podSpec);
  std::map<std::string, Mount> volumes;
  if (!error)
    error = readVolumes(podSpec, &volumes);
  if (!error)
    error = readPodSecurityContext(podSpec, &*result->container);
  if (!error)
    error = readNodeSelector(podSpec, result.get());
  std::string serviceAccount;
  if (!error)
    error = json::readObject(podSpec, "serviceAccountName", std::string(), serviceAccount);
  if (error)
    return error;
  // Recorded twice under the same name: as plugin data and as a config entry of the job. With no
  // account named, neither is added.
  if (!serviceAccount.empty()) {
    result->pluginData[kServiceAccountNameAttribute] = serviceAccount;
    JobConfig config;
    config.name = kServiceAccountNameAttribute;
    config.value = serviceAccount;
    result->config.push_back(config);
  }

  json::Object container;
  // A template without a launcher container is not fatal: the problem is logged with the job's id,
  // and the job is returned without image, command or limits but still with its status.
  error = getContainerFromKubernetesPod(podTemplate, container);
  if (error) {
    error.addProperty("job-id", result->id);
    core::log::logError(error, ERROR_LOCATION);
    container = json::Object();
  }
  if (!container.isEmpty()) {
    error = readLauncherContainer(container, podSpec, volumes, result.get());
    if (error)
      return error;
  }

  error = readJobStatus(jobObject, result.get());
  if (error)
    return error;
  // readJobStatus sets a status only for finished jobs, so every other Job object reads as
  // "Pending" here. "Running" and "Killed" come from podPhaseToJobStatus, which looks at a pod.
  if (result->status.empty())
    result->status = "Pending";
  *job = result;
  return core::Success();
}

}  // namespace job_launcher::impls::kubernetes
