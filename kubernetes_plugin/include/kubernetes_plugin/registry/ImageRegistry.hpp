// The Kubernetes plugin's handle on the one registry the image configuration file may name:
// load reads the file, builds the registry's client (OCI, or ECR over the engine's ECR
// functions) and registers it in a fresh image cache; afterwards it answers which registry
// images a user may run (the registry's user and group gate, then each image's access
// labels) and which credentials an image pull secret for the registry carries.
//
// Loaded once by one thread before the job API publishes it; afterwards read-only and used
// from any number of threads at once (the cache locks itself). A reload builds a new one.

#ifndef KUBERNETES_PLUGIN_REGISTRY_IMAGE_REGISTRY_HPP
#define KUBERNETES_PLUGIN_REGISTRY_IMAGE_REGISTRY_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/system/User.hpp>

#include <kubernetes_plugin/ContainerImage.hpp>
#include <kubernetes_plugin/registry/EcrApi.hpp>
#include <kubernetes_plugin/registry/IRegistryClient.hpp>
#include <kubernetes_plugin/registry/ImageCache.hpp>
#include <kubernetes_plugin/registry/ImageConfig.hpp>

namespace job_launcher::impls::kubernetes {

class ImageRegistry {
 public:
  static std::shared_ptr<ImageRegistry> create();

  // Success also without a file (no registry: discovery off). Any error of reading or
  // validating the file is returned and leaves the registry disabled.
  core::Error load(const core::FilePath& path);

  // The registry's images the user may run, in discovery order, each reference once; the
  // cache's warning about them is appended to `warnings` when it is not null.
  std::vector<ContainerImage> registryImages(const core::system::User& user,
                                             std::vector<RegistryWarning>* warnings);

  // The user name and password of a pull secret for the registry: the client's answer, or 22
  // "no registry configured for pull-secret provisioning" without a client.
  core::Error getPullCredentials(std::string* username, std::string* password) const;

  // "*", the user's exact name in `users`, "*" or a group of the user in `groups`.
  static bool matchesUser(const core::system::User& user, const std::vector<std::string>& users,
                          const std::vector<std::string>& groups);

  // Installs a ready-made client under the default settings, without reading a file.
  void loadWithClient(const std::string& name, const std::string& url,
                      std::shared_ptr<IRegistryClient> client, bool provisionPullSecret);

  // The bridge an ECR registry uses instead of a new EngineEcrApi; set before load.
  void setEcrApi(std::shared_ptr<IEcrApi> ecrApi) { ecrApi_ = std::move(ecrApi); }

  bool isEnabled() const { return enabled_; }
  // The registry's host as image references write it; "" without a registry.
  std::string registryHost() const;
  bool provisionPullSecret() const;

  // The cache (for tests and the job API's warnings).
  const std::shared_ptr<ImageCache>& cache() const { return cache_; }

 private:
  ImageRegistry();

  ImageConfig config_;
  std::shared_ptr<ImageCache> cache_;
  std::shared_ptr<IRegistryClient> client_;
  bool enabled_ = false;
  std::shared_ptr<IEcrApi> ecrApi_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_IMAGE_REGISTRY_HPP
