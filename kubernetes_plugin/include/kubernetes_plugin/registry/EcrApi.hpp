// The plugin's side of the template engine's ECR functions: IEcrApi and its one
// implementation EngineEcrApi, the records of their results, and the readers of the engine's
// JSON result texts. The engine's failures become system errors (code from the engine's code:
// NO_CREDENTIALS and AUTH_FAILED 13, TIMEOUT 110, NETWORK 101, any other 5) whose
// "description" holds the text and whose "ecrErrorCode" holds the engine's code. Every string
// the engine hands back is released before the call returns. No state; any thread, at once.

#ifndef KUBERNETES_PLUGIN_REGISTRY_ECR_API_HPP
#define KUBERNETES_PLUGIN_REGISTRY_ECR_API_HPP

#include <map>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

namespace job_launcher::impls::kubernetes {

struct EcrTokenResult {
  std::string token;          // the password that goes with the user name "AWS"
  std::string proxyEndpoint;  // the registry endpoint AWS gives with it
};

struct EcrRepoInfo {
  std::string name;                         // never empty
  std::string arn;                          // never empty
  std::map<std::string, std::string> tags;  // the repository's AWS resource tags
};

struct EcrSkippedRepo {
  std::string name;    // never empty
  std::string reason;  // the AWS error text; may be empty
  std::string code;    // "NOT_FOUND" for a repository that does not exist; may be empty
};

struct EcrCatalogResult {
  std::vector<EcrRepoInfo> repositories;
  std::vector<EcrSkippedRepo> skipped;
};

class IEcrApi {
 public:
  virtual ~IEcrApi() = default;
  virtual core::Result<EcrTokenResult> getAuthorizationToken(const std::string& region,
                                                             int timeoutSeconds) = 0;
  // The resource tags of each repository; those that could not be read are in `skipped`.
  virtual core::Result<EcrCatalogResult> fetchRepositoryTags(
      const std::string& region, const std::vector<std::string>& repositoryArns,
      int timeoutSeconds) = 0;
  // The ARN of the AWS principal the plugin runs as.
  virtual core::Result<std::string> getCallerIdentity(const std::string& region,
                                                      int timeoutSeconds) = 0;
};

class EngineEcrApi : public IEcrApi {
 public:
  core::Result<EcrTokenResult> getAuthorizationToken(const std::string& region,
                                                     int timeoutSeconds) override;
  core::Result<EcrCatalogResult> fetchRepositoryTags(const std::string& region,
                                                     const std::vector<std::string>& repositoryArns,
                                                     int timeoutSeconds) override;
  core::Result<std::string> getCallerIdentity(const std::string& region,
                                              int timeoutSeconds) override;
};

// The engine's repositories text; an empty text is an empty list. Errors are code 71.
core::Result<std::vector<EcrRepoInfo>> parseEcrCatalogJson(const std::string& text);
// The engine's skipped-repositories text, the same way.
core::Result<std::vector<EcrSkippedRepo>> parseEcrSkippedJson(const std::string& text);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_ECR_API_HPP
