// The registry client for an AWS ECR private registry: the OCI registry protocol through an
// OciRegistryClient of its own that logs in as "AWS" with a fresh ECR token, the configured
// repository list instead of the catalog, and display names and access lists from the
// repositories' AWS resource tags ("zenth:display-name", "zenth:access-users",
// "zenth:access-groups"), read in one bridge call. Repositories AWS reports as missing or
// unreadable are logged and left out.
//
// getCredentials may run on any thread at any time; authenticate and discoverImages run one
// refresh at a time (the image cache sees to it).

#ifndef KUBERNETES_PLUGIN_REGISTRY_ECR_REGISTRY_CLIENT_HPP
#define KUBERNETES_PLUGIN_REGISTRY_ECR_REGISTRY_CLIENT_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kubernetes_plugin/registry/EcrApi.hpp>
#include <kubernetes_plugin/registry/IRegistryClient.hpp>
#include <kubernetes_plugin/registry/OciRegistryClient.hpp>

namespace job_launcher::impls::kubernetes {

class EcrRegistryClient : public IRegistryClient {
 public:
  using TagLister = std::function<core::Result<std::vector<std::string>>(const std::string&)>;

  EcrRegistryClient(const std::string& registryUrl, int timeoutSeconds,
                    std::vector<std::string> repositoryList, std::shared_ptr<IEcrApi> ecrApi);
  ~EcrRegistryClient() override;

  core::Error authenticate() override;
  core::Result<std::vector<DiscoveredImage>> discoverImages(
      const RegistryFilterConfig& filter) override;
  // "AWS" and a token fetched now; the outputs are untouched on failure.
  core::Error getCredentials(std::string* username, std::string* password) override;

  // Lists one repository's tags instead of the inner OCI client (for tests); install before
  // the first authenticate or discoverImages.
  void setTagListerForTest(TagLister lister) { tagLister_ = std::move(lister); }

 private:
  core::Error ensureOciClient();
  core::Error getEcrCredentials(std::string* username, std::string* password);
  core::Result<EcrTokenResult> fetchAuthorizationToken();

  std::string registryUrl_;
  std::string region_;
  int timeoutSeconds_;
  std::vector<std::string> repositoryList_;
  std::shared_ptr<IEcrApi> ecrApi_;
  std::shared_ptr<OciRegistryClient> ociClient_;
  TagLister tagLister_;
};

// The white-space separated names of `text` joined by ",".
std::string normalizeAccessList(const std::string& text);

// At most 300 bytes of `text` with control bytes as blanks, then "... (truncated)" when it
// was longer.
std::string sanitizeForLog(const std::string& text);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_ECR_REGISTRY_CLIENT_HPP
