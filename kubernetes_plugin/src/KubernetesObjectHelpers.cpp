#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <kubernetes_client/PodContainers.hpp>

#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

#include <boost/any.hpp>

#include <map>
#include <type_traits>
#include <variant>

namespace job_launcher::impls::kubernetes {
namespace {

namespace json = core::json;

// A generated name gets five random characters from the API server and must stay within 63.
constexpr std::size_t kGenerateNameLimit = 62;
constexpr char kServiceNamePrefix[] = "service-";
constexpr std::size_t kServiceNameLimit = 63 - (sizeof(kServiceNamePrefix) - 1);

// Claim name to the name of the volume made for its first mount, so that every mount of one
// claim in one pod mounts one volume.
using ClaimVolumes = std::map<std::string, std::string>;

// A plugin attribute that holds a string; anything else counts as absent.
std::optional<std::string> textAttribute(const Job& job, const char* key) {
  auto found = job.pluginData.find(key);
  if (found == job.pluginData.end())
    return std::nullopt;
  if (const std::string* text = boost::any_cast<std::string>(&found->second))
    return *text;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : separator) + parts[i];
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return parts;
    start = end + 1;
  }
}

std::string generateNameFor(const Job& job) {
  return sanitizeKubernetesName(job.name, kGenerateNameLimit) + "-";
}

bool hasVolumeNamed(const json::Array& volumes, const std::string& name) {
  for (const json::Value& volume : volumes) {
    if (!volume.isObject())
      continue;
    const json::Object object = volume.getObject();
    auto member = object.find("name");
    if (member != object.end() && (*member).getValue().isString() &&
        (*member).getValue().getString() == name)
      return true;
  }
  return false;
}

// The volume source of a typed mount, beside the volume's "name".
void addTypedVolumeSource(const TypedMountSource& typed, json::Object* volume) {
  std::visit(
      [volume](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, HostMount>) {
          json::Object hostPath;
          hostPath.insert("type", "Directory");
          hostPath.insert("path", record.path);
          volume->insert("hostPath", hostPath);
        } else if constexpr (std::is_same_v<Record, NfsMount>) {
          json::Object nfs;
          nfs.insert("server", record.host);
          nfs.insert("path", record.path);
          volume->insert("nfs", nfs);
        } else if constexpr (std::is_same_v<Record, CephFsMount>) {
          json::Object cephfs = record.toJson();
          // The API server takes the secret as a reference object, not as its bare name.
          if (!record.secretRef.empty()) {
            json::Object reference;
            reference.insert("name", record.secretRef);
            cephfs.insert("secretRef", reference);
          }
          volume->insert("cephfs", cephfs);
        } else if constexpr (std::is_same_v<Record, GlusterFsMount>) {
          volume->insert("glusterfs", record.toJson());
        } else if constexpr (std::is_same_v<Record, AzureFileMount>) {
          volume->insert("azureFile", record.toJson());
        } else {
          // Passed through as given, except that the volume keeps the name its mount refers to.
          for (const json::Object::Member& member : record.source) {
            if (member.getName() != "name")
              volume->insert(member.getName(), member.getValue());
          }
        }
      },
      typed);
}

// Appends a volume and a volume mount per mount to the arrays, which may already hold entries
// (the volumes of earlier containers of the same pod). Unnamed mounts get "mount<N>", N
// counting the volumes; a name already in `volumes` mounts that volume again.
core::Error jobMountsToKubernetesVolumes(const std::vector<Mount>& mounts, ClaimVolumes* claims,
                                         json::Array* volumes, json::Array* volumeMounts) {
  std::size_t counter = volumes->getSize();
  for (const Mount& mount : mounts) {
    json::Object volume;
    json::Object volumeMount;
    volumeMount.insert("mountPath", mount.mountPath);

    const std::string name =
        mount.name.empty() ? "mount" + core::safe_convert::numberToString(counter) : mount.name;
    volumeMount.insert("name", name);
    volumeMount.insert("readOnly", mount.readOnly);
    volume.insert("name", name);

    bool present = hasVolumeNamed(*volumes, name);
    const MountSource& source = mount.mountSource;
    if (source.typedSource) {
      addTypedVolumeSource(*source.typedSource, &volume);
    } else if (source.type == kPersistentVolumeClaimMountType) {
      PersistentVolumeClaimSource claim;
      core::Error error = readPersistentVolumeClaimSource(source.source, &claim);
      if (error) {
        error.addProperty("description", "Invalid KubernetesPersistentVolumeClaim mountSource");
        return error;
      }
      volume.insert("persistentVolumeClaim", getPersistentVolumeClaimVolumeSource(claim));
      if (!claim.subPath.empty())
        volumeMount.insert("subPath", claim.subPath);
      auto known = claims->find(claim.claimName);
      if (known != claims->end()) {
        volumeMount.insert("name", known->second);
        present = true;
      } else {
        (*claims)[claim.claimName] = name;
      }
    } else if (source.type == kEmptyDirMountType) {
      volume.insert("emptyDir", json::Object());
    } else {
      core::log::logWarningMessage("Ignoring unknown volume type: " + source.type, ERROR_LOCATION);
      continue;
    }

    if (!present) {
      volumes->push_back(volume);
      ++counter;
    }
    volumeMounts->push_back(volumeMount);
  }
  return core::Success();
}

// "env" of the launcher container: the environment, then each secret config entry
// ("<Secret name>:<Secret key>:<variable name>") as a reference to that Secret's key.
json::Array containerEnv(const Job& job) {
  json::Array env = environmentToKubernetesEnv(job.environment);
  for (const JobConfig& config : job.config) {
    if (config.name != "secret")
      continue;
    const std::vector<std::string> parts = split(config.value, ':');
    if (parts.size() != 3) {
      // Submission refuses these; a job that reaches here otherwise loses only this variable.
      core::log::logWarningMessage("Ignoring invalid secret: " + config.value, ERROR_LOCATION);
      continue;
    }
    json::Object keyRef;
    keyRef.insert("name", parts[0]);
    keyRef.insert("key", parts[1]);
    json::Object valueFrom;
    valueFrom.insert("secretKeyRef", keyRef);
    json::Object entry;
    entry.insert("name", parts[2]);
    entry.insert("valueFrom", valueFrom);
    env.push_back(entry);
  }
  return env;
}

json::Object containerResources(const Job& job) {
  json::Object requests;
  json::Object limits;
  for (const ResourceLimit& limit : job.resourceLimits) {
    if (limit.type == "cpuCount") {
      limits.insert("cpu", limit.value);
    } else if (limit.type == "CPU Request") {
      requests.insert("cpu", limit.value);
    } else if (limit.type == "memory") {
      limits.insert("memory", limit.value + "M");
    } else if (limit.type == "Memory Request") {
      requests.insert("memory", limit.value + "M");
    } else if (limit.type == "NVIDIA GPUs" || limit.type == "AMD GPUs") {
      const int count = core::safe_convert::stringToInt(limit.value, 0);
      if (count != 0)
        limits.insert(limit.type == "NVIDIA GPUs" ? "nvidia.com/gpu" : "amd.com/gpu", count);
    }
  }
  json::Object resources;
  if (!requests.isEmpty())
    resources.insert("requests", requests);
  if (!limits.isEmpty())
    resources.insert("limits", limits);
  return resources;
}

json::Object launcherContainer(const Job& job, const json::Array& volumeMounts) {
  json::Object container;
  container.insert("name", kLauncherContainerName);
  container.insert("image", job.container ? job.container->image : std::string());
  setContainerCommand(job.command, job.exe, job.args, &container);
  container.insert("stdin", !job.stdin.empty());
  container.insert("stdinOnce", true);
  container.insert("workingDir", job.workingDirectory);
  container.insert("env", containerEnv(job));

  json::Array ports;
  for (const ExposedPort& port : job.exposedPorts) {
    if (!port.publishedPort)
      continue;
    json::Object entry;
    entry.insert("containerPort", port.targetPort);
    entry.insert("hostPort", *port.publishedPort);
    // Read back when the job is rebuilt; without it the API server would bind TCP.
    entry.insert("protocol", port.protocol);
    ports.push_back(entry);
  }
  container.insert("ports", ports);

  const json::Object resources = containerResources(job);
  if (!resources.isEmpty())
    container.insert("resources", resources);
  container.insert("volumeMounts", volumeMounts);

  if (job.container &&
      (!job.container->capabilitiesAdd.empty() || !job.container->capabilitiesDrop.empty())) {
    json::Object capabilities;
    if (!job.container->capabilitiesAdd.empty())
      capabilities.insert("add", json::toJsonArray(job.container->capabilitiesAdd));
    if (!job.container->capabilitiesDrop.empty())
      capabilities.insert("drop", json::toJsonArray(job.container->capabilitiesDrop));
    json::Object securityContext;
    securityContext.insert("capabilities", capabilities);
    container.insert("securityContext", securityContext);
  }
  return container;
}

core::Error initContainerObject(const InitContainer& init, ClaimVolumes* claims,
                                json::Array* volumes, json::Object* container) {
  container->insert("name", init.name);
  container->insert("image", init.image);
  setContainerCommand(init.command, init.exe, init.args, container);
  container->insert("env", environmentToKubernetesEnv(init.environment));
  json::Array volumeMounts;
  core::Error error = jobMountsToKubernetesVolumes(init.mounts, claims, volumes, &volumeMounts);
  if (error)
    return error;
  container->insert("volumeMounts", volumeMounts);
  json::Object securityContext;
  if (init.runAsUserId)
    securityContext.insert("runAsUser", *init.runAsUserId);
  if (init.runAsGroupId)
    securityContext.insert("runAsGroup", *init.runAsGroupId);
  if (!securityContext.isEmpty())
    container->insert("securityContext", securityContext);
  return core::Success();
}

json::Object podSecurityContext(const Job& job) {
  json::Object securityContext;
  if (!job.container)
    return securityContext;
  if (job.container->runAsUserId)
    securityContext.insert("runAsUser", *job.container->runAsUserId);
  if (job.container->runAsGroupId)
    securityContext.insert("runAsGroup", *job.container->runAsGroupId);
  if (!job.container->supplementalGroupIds.empty()) {
    json::Array groups;
    for (int id : job.container->supplementalGroupIds)
      groups.push_back(id);
    securityContext.insert("supplementalGroups", groups);
  }
  return securityContext;
}

// "apiVersion", "kind" and "metadata" with the name (or name prefix) and the labels given,
// followed by the managed-by label and, when the job has one, its instance id.
void writeObjectHead(const Job& job, const char* apiVersion, const char* kind, const char* nameKey,
                     const std::string& name, json::Object labels, json::Object* object) {
  object->insert("apiVersion", apiVersion);
  object->insert("kind", kind);
  labels.insert(kManagedByLabel, kManagedByValue);
  if (!job.instanceId.empty())
    labels.insert(kInstanceIdLabel, job.instanceId);
  json::Object metadata;
  metadata.insert(nameKey, name);
  metadata.insert("labels", labels);
  object->insert("metadata", metadata);
}

json::Object podAnnotations(const JobPtr& job) {
  json::Object annotations;
  for (std::size_t i = 0; i < job->tags.size(); ++i)
    annotations.insert(kUserTagAnnotationPrefix + core::safe_convert::numberToString(i),
                       job->tags[i]);
  annotations.insert(kStdinAnnotation, job->stdin);
  annotations.insert(kUserAnnotation, job->user);
  annotations.insert(kNameAnnotation, job->name);
  annotations.insert(kServicePortsAnnotation, getServicePortsJson(job).write());
  return annotations;
}

}  // namespace

core::Error readPersistentVolumeClaimSource(const json::Object& source,
                                            PersistentVolumeClaimSource* claim) {
  std::string claimName;
  std::string subPath;
  core::Error error = json::readObject(source, "claimName", claimName);
  if (!error)
    error = json::readObjectOrDefault(source, "subPath", std::string(), subPath);
  if (error)
    return error;
  claim->claimName = claimName;
  claim->subPath = subPath;
  return core::Success();
}

json::Object getPersistentVolumeClaimVolumeSource(const PersistentVolumeClaimSource& claim) {
  json::Object source;
  source.insert("claimName", claim.claimName);
  return source;
}

json::Object getPersistentVolumeClaimSource(const PersistentVolumeClaimSource& claim) {
  json::Object source = getPersistentVolumeClaimVolumeSource(claim);
  if (!claim.subPath.empty())
    source.insert("subPath", claim.subPath);
  return source;
}

void setContainerCommand(const std::string& command, const std::string& exe,
                         const std::vector<std::string>& args, json::Object* container) {
  if (!command.empty()) {
    // The args join the shell line unquoted, as the job's command line states them.
    std::string line = command;
    const std::string joinedArgs = joined(args, " ");
    if (!joinedArgs.empty())
      line += " " + joinedArgs;
    json::Array shell;
    shell.push_back("/bin/sh");
    json::Array shellArgs;
    shellArgs.push_back("-c");
    shellArgs.push_back(line);
    container->insert("command", shell);
    container->insert("args", shellArgs);
    return;
  }
  if (!exe.empty()) {
    json::Array executable;
    executable.push_back(exe);
    container->insert("command", executable);
  }
  container->insert("args", json::toJsonArray(args));
}

void readContainerCommand(const json::Array& commandArray, const json::Array& argsArray,
                          std::string* command, std::string* exe, std::vector<std::string>* args) {
  if (commandArray.isEmpty() || !commandArray[0].isString())
    return;
  std::vector<std::string> collected;
  for (const json::Value& arg : argsArray) {
    if (arg.isString())
      collected.push_back(arg.getString());
  }
  const std::string first = commandArray[0].getString();
  if (first == "/bin/sh" && collected.size() == 2 && collected[0] == "-c") {
    *command = collected[1];
    return;
  }
  *exe = first;
  *args = collected;
}

json::Array environmentToKubernetesEnv(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  // The job record's own JSON form of an environment is already the container's "env".
  return environmentToJson(environment);
}

std::vector<ExposedPort> getServicePorts(const JobPtr& job) {
  std::vector<ExposedPort> ports;
  for (const ExposedPort& port : job->exposedPorts) {
    if (!port.publishedPort)
      ports.push_back(port);
  }
  return ports;
}

json::Array getServicePortsJson(const JobPtr& job) {
  json::Array ports;
  for (const ExposedPort& port : getServicePorts(job))
    ports.push_back(port.toJson());
  return ports;
}

void jobObjectLogProperties(const json::Object& jobObject,
                            std::optional<core::log::LogMessageProperties>* properties) {
  *properties = core::log::LogMessageProperties{{"job", jobObject}};
}

std::string sanitizeKubernetesName(const std::string& text, std::size_t maxLength) {
  std::string name;
  for (char c : text) {
    if (c == ' ' || c == '_' || c == '-') {
      // A name must start with a letter or digit.
      if (!name.empty())
        name += '-';
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += c;
    }
  }
  if (name.empty())
    name = "job";
  if (name.size() > maxLength)
    name.resize(maxLength);
  return name;
}

std::string getServiceNameForJob(const JobPtr& job) {
  if (std::optional<std::string> uid = textAttribute(*job, kKubernetesUidAttribute))
    return kServiceNamePrefix + *uid;
  core::log::logWarningMessage(
      "Missing Kubernetes UID for job " + job->id +
          " - falling back to non-unique service name generation based on job name",
      ERROR_LOCATION);
  // A Service name must also end in a letter or digit.
  std::string name = sanitizeKubernetesName(job->id, kServiceNameLimit);
  while (!name.empty() && name.back() == '-')
    name.pop_back();
  return kServiceNamePrefix + name;
}

core::Error jobToKubernetesJobObject(const JobPtr& job, bool shareProcessNamespace,
                                     json::Object* jobObject) {
  const std::string generateName = generateNameFor(*job);
  writeObjectHead(*job, "batch/v1", "Job", "generateName", generateName, json::Object(), jobObject);

  json::Object podMetadata;
  podMetadata.insert("annotations", podAnnotations(job));
  podMetadata.insert("generateName", generateName);
  if (!job->instanceId.empty()) {
    json::Object podLabels;
    podLabels.insert(kInstanceIdLabel, job->instanceId);
    podMetadata.insert("labels", podLabels);
  }

  json::Object podSpec;
  podSpec.insert("nodeName", job->host);
  podSpec.insert("restartPolicy", "Never");
  podSpec.insert("shareProcessNamespace", shareProcessNamespace);

  // One claim map and one volume list for every container of the pod.
  ClaimVolumes claims;
  json::Array volumes;
  json::Array volumeMounts;
  core::Error error = jobMountsToKubernetesVolumes(job->mounts, &claims, &volumes, &volumeMounts);
  if (error)
    return error;
  json::Array containers;
  containers.push_back(launcherContainer(*job, volumeMounts));
  podSpec.insert("containers", containers);

  json::Array initContainers;
  for (const InitContainer& init : job->initContainers) {
    json::Object container;
    error = initContainerObject(init, &claims, &volumes, &container);
    if (error)
      return error;
    initContainers.push_back(container);
  }
  if (!initContainers.isEmpty())
    podSpec.insert("initContainers", initContainers);
  podSpec.insert("volumes", volumes);

  json::Object nodeSelector;
  for (const PlacementConstraint& constraint : job->placementConstraints)
    nodeSelector.insert(constraint.name, constraint.value);
  if (!nodeSelector.isEmpty())
    podSpec.insert("nodeSelector", nodeSelector);
  const json::Object securityContext = podSecurityContext(*job);
  if (!securityContext.isEmpty())
    podSpec.insert("securityContext", securityContext);
  if (std::optional<std::string> account = textAttribute(*job, kServiceAccountNameAttribute))
    podSpec.insert("serviceAccountName", *account);

  json::Object podTemplate;
  podTemplate.insert("metadata", podMetadata);
  podTemplate.insert("spec", podSpec);
  json::Object spec;
  spec.insert("backoffLimit", 0);
  spec.insert("template", podTemplate);
  jobObject->insert("spec", spec);

  // Runs at once, and only when DEBUG is on: the object is copied for the line only then.
  core::log::logDebugAction(
      [jobObject](std::optional<core::log::LogMessageProperties>& properties) {
        jobObjectLogProperties(*jobObject, &properties);
        return std::string("Constructed Kubernetes job");
      });
  return core::Success();
}

void jobToKubernetesServiceObject(const JobPtr& job, json::Object* serviceObject) {
  json::Object labels;
  labels.insert(kJobNameLabel, job->id);
  writeObjectHead(*job, "v1", "Service", "name", getServiceNameForJob(job), labels, serviceObject);

  json::Array ports;
  for (std::size_t i = 0; i < job->exposedPorts.size(); ++i) {
    const ExposedPort& port = job->exposedPorts[i];
    if (port.publishedPort)
      continue;
    json::Object entry;
    entry.insert("name", "port" + core::safe_convert::numberToString(i));
    entry.insert("protocol", port.protocol);
    entry.insert("port", port.targetPort);
    entry.insert("targetPort", port.targetPort);
    ports.push_back(entry);
  }
  json::Object selector;
  selector.insert(kJobNameLabel, job->id);
  json::Object spec;
  spec.insert("ports", ports);
  spec.insert("selector", selector);
  spec.insert("clusterIP", "");
  spec.insert("type", "NodePort");
  serviceObject->insert("spec", spec);
}

core::Error jobToTemplateInput(const JobPtr& job, json::Object* input) {
  *input = job->toJson();
  input->insert("generateName", generateNameFor(*job));
  input->insert("servicePortsJson", getServicePortsJson(job).write());
  ClaimVolumes claims;
  json::Array volumes;
  json::Array volumeMounts;
  core::Error error = jobMountsToKubernetesVolumes(job->mounts, &claims, &volumes, &volumeMounts);
  if (error)
    return error;
  input->insert("volumes", volumes);
  input->insert("volumeMounts", volumeMounts);
  if (std::optional<std::string> account = textAttribute(*job, kServiceAccountNameAttribute))
    input->insert("serviceAccountName", *account);
  return core::Success();
}

core::Error createJobTemplateInput(const JobPtr& job, bool shareProcessNamespace,
                                   json::Object* input, double cpuRequestRatio,
                                   double memoryRequestRatio) {
  core::Error error = jobToTemplateInput(job, input);
  if (error)
    return error;
  input->insert("shareProcessNamespace", shareProcessNamespace);
  input->insert("cpuRequestRatio", cpuRequestRatio);
  input->insert("memoryRequestRatio", memoryRequestRatio);
  return core::Success();
}

core::Error createServiceTemplateInput(const JobPtr& job, json::Object* input) {
  core::Error error = jobToTemplateInput(job, input);
  if (error)
    return error;
  input->insert("serviceName", getServiceNameForJob(job));
  return core::Success();
}

core::Error applyServiceToJob(const JobPtr& job, const json::Object& service) {
  json::Object metadata;
  json::Object spec;
  json::Object status;
  std::string name;
  std::string nameSpace;
  json::Array ports;
  std::string type;
  core::Error error =
      json::readObject(service, "metadata", metadata, "spec", spec, "status", status);
  if (!error)
    error = json::readObject(metadata, "name", name, "namespace", nameSpace);
  if (!error)
    error = json::readObject(spec, "ports", ports, "type", type);
  if (error)
    return error;

  // A NodePort Service is reached on every node at its node port.
  const std::string publishedKey = type == "NodePort" ? "nodePort" : "port";
  std::vector<ExposedPort> servicePorts;
  for (const json::Value& element : ports) {
    if (!element.isObject())
      continue;
    ExposedPort port;
    int published = 0;
    error = json::readObject(element.getObject(), "targetPort", port.targetPort, publishedKey,
                             published, "protocol", port.protocol);
    if (error)
      return error;
    port.publishedPort = published;
    servicePorts.push_back(port);
  }

  std::vector<std::string> hosts;
  if (type == "ClusterIP") {
    hosts.push_back(name + "." + nameSpace);
  } else if (type == "LoadBalancer") {
    json::Object loadBalancer;
    error = json::readObject(status, "loadBalancer", loadBalancer);
    if (error)
      return error;
    // Not provisioned yet: no hosts until a later event brings them.
    if (!loadBalancer.isEmpty()) {
      json::Array ingress;
      error = json::readObject(loadBalancer, "ingress", ingress);
      if (error)
        return error;
      for (const json::Value& entry : ingress) {
        if (!entry.isObject())
          continue;
        for (const char* key : {"ip", "hostname"}) {
          std::optional<std::string> host;
          error = json::readObject(entry.getObject(), key, host);
          if (error)
            return error;
          if (host && !host->empty())
            hosts.push_back(*host);
        }
      }
    }
  }

  job->pluginData[kServiceTypeAttribute] = type;
  job->pluginData[kServiceHostsAttribute] = hosts;
  for (const ExposedPort& servicePort : servicePorts) {
    bool matched = false;
    for (ExposedPort& port : job->exposedPorts) {
      if (port.targetPort == servicePort.targetPort) {
        port.publishedPort = servicePort.publishedPort;
        matched = true;
        break;
      }
    }
    if (!matched)
      job->exposedPorts.push_back(servicePort);
  }
  job->pluginData[kJobEndpointsAttribute] = getJobEndpoints(hosts, job->exposedPorts);
  return core::Success();
}

std::vector<std::string> getJobEndpoints(const std::vector<std::string>& hosts,
                                         const std::vector<ExposedPort>& ports) {
  std::vector<std::string> endpoints;
  for (const std::string& host : hosts) {
    const bool bracket = host.find(':') != std::string::npos && host.rfind('[', 0) != 0;
    const std::string shown = bracket ? "[" + host + "]" : host;
    for (const ExposedPort& port : ports) {
      if (port.publishedPort)
        endpoints.push_back(shown + ":" + core::safe_convert::numberToString(*port.publishedPort));
    }
  }
  return endpoints;
}

}  // namespace job_launcher::impls::kubernetes
