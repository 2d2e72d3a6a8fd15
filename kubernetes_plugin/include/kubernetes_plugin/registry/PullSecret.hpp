// The pieces of an image pull secret for the configured private registry: the registry host
// of an image reference, the Secret's name, the docker configuration with the credentials,
// the Secret object, the Secret's name added to a Job, and the patch that makes the Job the
// Secret's owner. Creating, patching and deleting Secrets is the job API's. No state; any
// thread.

#ifndef KUBERNETES_PLUGIN_REGISTRY_PULL_SECRET_HPP
#define KUBERNETES_PLUGIN_REGISTRY_PULL_SECRET_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::kubernetes::pull_secret {

// The first path component of `image` when it is "localhost" or holds a "." or ":"; else ""
// (the default registry, or no "/" at all).
std::string imageRegistryHost(const std::string& image);

// "vexmoor-pull-" + `registryHost` lower-cased, every byte other than a letter, digit or "-"
// made "-".
std::string pullSecretName(const std::string& registryHost);

// {"auths":{host:{"username","password","auth"}}}, compact; "auth" is Base64 of "user:password".
std::string buildAuthString(const std::string& registryHost, const std::string& username,
                            const std::string& password);

// The kubernetes.io/dockerconfigjson Secret, labelled as made by the plugin.
core::json::Object buildPullSecretObject(const std::string& name, const std::string& ns,
                                         const std::string& dockerConfig);

// Adds {"name": secretName} to spec.template.spec.imagePullSecrets of `job` (a list that is
// not a list is replaced); nothing changes when the Secret is listed already. Fails with 22
// when the pod specification is missing, leaving `job` as it was.
core::Error mergeImagePullSecret(core::json::Object& job, const std::string& secretName);

// The merge patch that makes the Job the Secret's owner.
core::json::Object buildOwnerReferencePatch(const std::string& jobName, const std::string& jobUid);

}  // namespace job_launcher::impls::kubernetes::pull_secret

#endif  // KUBERNETES_PLUGIN_REGISTRY_PULL_SECRET_HPP
