// The registry client for OCI distribution registries (the "/v2/" API): Basic credentials from
// a provider, Bearer tokens obtained through the registry's WWW-Authenticate challenge, and
// the discovery of images through the catalog (or a configured repository list), the tag
// lists, and each image's manifest and configuration blob with its labels
// "com.zenth.display-name", "com.zenth.access-users" and "com.zenth.access-groups".
//
// Every call is synchronous: each HTTP exchange runs on the calling thread over a fresh
// connection, HTTPS with the default trust store (or plain HTTP for an http URL), bounded by
// the time limit for connecting and for the whole exchange. Errors are system errors whose
// "description" holds the text. The cached credentials make one instance a one-thread-at-a-
// time object, except getCredentials, which only asks the provider.

#ifndef KUBERNETES_PLUGIN_REGISTRY_OCI_REGISTRY_CLIENT_HPP
#define KUBERNETES_PLUGIN_REGISTRY_OCI_REGISTRY_CLIENT_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <kubernetes_plugin/registry/IRegistryClient.hpp>

namespace core::http {
class Request;
class Response;
class URL;
}  // namespace core::http

namespace job_launcher::impls::kubernetes {

class OciRegistryClient : public IRegistryClient {
 public:
  struct BearerChallenge {
    std::string realm;  // the token endpoint's URL
    std::string service;
    std::string scope;
  };

  // One trailing "/" of the URL is dropped. `provider` may be empty (no Basic credentials);
  // a non-empty `repositories` replaces the catalog. `timeoutSeconds` of 0 or less sets no
  // time limit.
  OciRegistryClient(const std::string& registryUrl, CredentialsProvider provider,
                    int timeoutSeconds, std::vector<std::string> repositories);
  ~OciRegistryClient() override;

  // Refreshes the Basic credentials and probes "/v2/", answering a Bearer challenge with one
  // token request.
  core::Error authenticate() override;
  core::Result<std::vector<DiscoveredImage>> discoverImages(
      const RegistryFilterConfig& filter) override;
  // The provider's answer, unchanged; code 95 without a provider.
  core::Error getCredentials(std::string* username, std::string* password) override;

  // One authenticated GET of `path` (beginning "/v2/"): the cached Bearer token, else the
  // Basic value; on a 401 one token request for its challenge and one more try. A value is
  // any response that arrived, whatever its status.
  core::Result<std::shared_ptr<core::http::Response>> registryGet(const std::string& path,
                                                                  const std::string& accept);
  // Obtains and caches a token for the challenge (a WWW-Authenticate value).
  core::Error handleBearerChallenge(const std::string& challenge);

  // Every tag of a repository, all pages.
  core::Result<std::vector<std::string>> listTags(const std::string& repository);

  // A "Bearer" challenge (the scheme in any case) with a quoted, non-empty realm.
  static bool parseBearerChallenge(const std::string& header, BearerChallenge* challenge);
  // The same; only on success each part goes to the outputs that are not null.
  static bool parseBearerChallenge(const std::string& header, std::string* realm,
                                   std::string* service, std::string* scope);

  static std::string registryHostFromUrl(const std::string& url);

  // The whole name matches the glob; an expression error is logged and matches nothing.
  static bool globMatch(const std::string& pattern, const std::string& name);
  // The names (in their order) that match at least one pattern.
  static std::vector<std::string> filterByGlobs(const std::vector<std::string>& names,
                                                const std::vector<std::string>& patterns);

  // Pages a list endpoint reads at most before it gives up.
  static constexpr int kMaxListPages = 10000;

 private:
  core::Error executeRequest(const core::http::URL& url, const core::http::Request& request,
                             core::http::Response* response);
  core::Error refreshBasicAuthHeader();
  core::Result<std::vector<std::string>> paginatedList(const std::string& firstPath,
                                                       const std::string& key,
                                                       const std::string& description);
  core::Result<std::vector<std::string>> listRepositories();
  core::Result<std::map<std::string, std::string>> getImageLabels(const std::string& repository,
                                                                  const std::string& tag);
  // The path and query of a next-page link, or the error that ends the paging.
  core::Result<std::string> nextPagePath(const std::string& link,
                                         const std::string& description) const;

  static std::string tokenRequestUri(const std::string& realm, const std::string& service,
                                     const std::string& scope);

  std::string registryUrl_;
  CredentialsProvider credentialsProvider_;
  int timeoutSeconds_;
  std::vector<std::string> repositories_;
  std::string bearerToken_;
  std::string basicAuthHeader_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_OCI_REGISTRY_CLIENT_HPP
