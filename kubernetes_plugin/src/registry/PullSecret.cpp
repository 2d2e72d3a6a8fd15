/*
 * Works out which registry an image comes from and builds the JSON that lets a Kubernetes job pull
 * from it with credentials. The text from buildAuthString has the form that buildPullSecretObject
 * wraps in a Secret, and mergeImagePullSecret names such a Secret in a job's pod spec. A separate
 * patch ties an object to its Job through an owner reference. Nothing here contacts the cluster or
 * keeps state: the functions return values, except the merge, which edits the job passed in.
 */
#include <kubernetes_plugin/registry/PullSecret.hpp>

#include <cctype>
#include <cerrno>

#include <core/Base64.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

namespace job_launcher::impls::kubernetes::pull_secret {

namespace {

std::string encodeBase64(const std::string& bytes) {
  std::string encoded;
  core::ignore(core::base64::encode(bytes, &encoded), "encoding a string in memory cannot fail");
  return encoded;
}

// A copy of the object member `name` of `object`, or nothing when it is absent or no object.
// (Moving a view of a member would take the member's value out of `object`.)
std::optional<core::json::Object> childObject(const core::json::Object& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !(*found).getValue().isObject())
    return std::nullopt;
  // The const matters: it makes the construction below choose the copy constructor, so `object`
  // keeps its member.
  const core::json::Object view = (*found).getValue().getObject();
  return std::optional<core::json::Object>(std::in_place, view);
}

}  // namespace

// The part before the first slash counts as a host only if it is "localhost" or contains a dot or
// colon. So "ghcr.io/org/app" gives "ghcr.io", while "ubuntu" and "library/ubuntu" give an empty
// string, meaning that the image names no registry.
std::string imageRegistryHost(const std::string& image) {
  const std::size_t slash = image.find('/');
  if (slash == std::string::npos)
    return std::string();
  const std::string first = image.substr(0, slash);
  if (first == "localhost" || first.find_first_of(".:") != std::string::npos)
    return first;
  return std::string();
}

// Object names allow few characters, so anything but ASCII letters, digits and '-' becomes '-':
// "Reg.example.com:5000" gives "vexmoor-pull-reg-example-com-5000".
std::string pullSecretName(const std::string& registryHost) {
  std::string name = "vexmoor-pull-";
  // Unsigned, because the cctype functions are undefined for negative values other than EOF.
  for (unsigned char c : registryHost) {
    const unsigned char lower = static_cast<unsigned char>(std::tolower(c));
    name += (std::isalnum(lower) && lower < 0x80) || lower == '-' ? static_cast<char>(lower) : '-';
  }
  return name;
}

std::string buildAuthString(const std::string& registryHost, const std::string& username,
                            const std::string& password) {
  core::json::Object credentials;
  credentials.insert("username", username);
  credentials.insert("password", password);
  // The auth entry repeats both credentials as one base64 text: "user" and "pass" give
  // "dXNlcjpwYXNz".
  credentials.insert("auth", encodeBase64(username + ":" + password));
  core::json::Object auths;
  auths.insert(registryHost, credentials);
  core::json::Object config;
  config.insert("auths", auths);
  return config.write();
}

core::json::Object buildPullSecretObject(const std::string& name, const std::string& ns,
                                         const std::string& dockerConfig) {
  core::json::Object labels;
  labels.insert(pullSecretManagedByLabel(), std::string(kManagedByValue));
  core::json::Object metadata;
  metadata.insert("name", name);
  metadata.insert("namespace", ns);
  metadata.insert("labels", labels);
  core::json::Object data;
  // Kubernetes expects values under `data` in base64, so the whole config is encoded here, on top
  // of the encoding already inside its auth entry.
  data.insert(".dockerconfigjson", encodeBase64(dockerConfig));
  core::json::Object secret;
  secret.insert("apiVersion", std::string("v1"));
  secret.insert("kind", std::string("Secret"));
  secret.insert("type", std::string("kubernetes.io/dockerconfigjson"));
  secret.insert("metadata", metadata);
  secret.insert("data", data);
  return secret;
}

// Fails with EINVAL unless spec, template and the inner spec are all objects. The lookups work on
// copies, so `job` stays unchanged until the final write.
core::Error mergeImagePullSecret(core::json::Object& job, const std::string& secretName) {
  std::optional<core::json::Object> spec = childObject(job, "spec");
  std::optional<core::json::Object> templateObject =
      spec ? childObject(*spec, "template") : std::nullopt;
  std::optional<core::json::Object> podSpec =
      templateObject ? childObject(*templateObject, "spec") : std::nullopt;
  if (!podSpec)
    return core::systemError(EINVAL,
                             "imagePullSecrets injection failed: job object missing "
                             "spec.template.spec",
                             ERROR_LOCATION);
  core::json::Array secrets;
  auto existing = podSpec->find("imagePullSecrets");
  // Existing entries are carried over in order; a value that is not an array is replaced by the
  // new list.
  if (existing != podSpec->end() && (*existing).getValue().isArray()) {
    for (const core::json::Value& element : (*existing).getValue().getArray()) {
      if (element.isObject()) {
        core::json::Object entry = element.getObject();
        auto name = entry.find("name");
        // A secret already listed ends the merge before any write, so repeating the call adds no
        // duplicate.
        if (name != entry.end() && (*name).getValue().isString() &&
            (*name).getValue().getString() == secretName)
          return core::Success();
      }
      secrets.push_back(element);
    }
  }
  core::json::Object added;
  added.insert("name", secretName);
  secrets.push_back(added);
  return job.setValueAtPointerPath("/spec/template/spec/imagePullSecrets", secrets);
}

// The uid ties the reference to one particular Job, not to a later one of the same name. Once that
// owner is gone, Kubernetes can garbage collect the object that carries the reference.
core::json::Object buildOwnerReferencePatch(const std::string& jobName, const std::string& jobUid) {
  core::json::Object owner;
  owner.insert("apiVersion", std::string("batch/v1"));
  owner.insert("kind", std::string("Job"));
  owner.insert("name", jobName);
  owner.insert("uid", jobUid);
  owner.insert("controller", false);
  owner.insert("blockOwnerDeletion", false);
  core::json::Array owners;
  owners.push_back(owner);
  core::json::Object metadata;
  metadata.insert("ownerReferences", owners);
  core::json::Object patch;
  patch.insert("metadata", metadata);
  return patch;
}

}  // namespace job_launcher::impls::kubernetes::pull_secret
