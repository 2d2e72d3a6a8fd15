#include <kubernetes_plugin/registry/EcrRegistryClient.hpp>

#include <cctype>
#include <cerrno>
#include <sstream>

#include <shared_core/Logger.hpp>

#include <kubernetes_plugin/registry/RegistryUrl.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

constexpr char kEcrDisplayNameTag[] = "zenth:display-name";
constexpr char kEcrAccessUsersTag[] = "zenth:access-users";
constexpr char kEcrAccessGroupsTag[] = "zenth:access-groups";

}  // namespace

std::string normalizeAccessList(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  std::string joined;
  while (words >> word)
    joined += (joined.empty() ? "" : ",") + word;
  return joined;
}

std::string sanitizeForLog(const std::string& text) {
  constexpr std::size_t kLimit = 300;
  std::string copy;
  for (unsigned char c : text) {
    if (copy.size() >= kLimit) {
      copy += "... (truncated)";
      break;
    }
    copy += c < 32 || c == 127 ? ' ' : static_cast<char>(c);
  }
  return copy;
}

EcrRegistryClient::EcrRegistryClient(const std::string& registryUrl, int timeoutSeconds,
                                     std::vector<std::string> repositoryList,
                                     std::shared_ptr<IEcrApi> ecrApi)
    : registryUrl_(registryUrl),
      region_(ecrRegionFromUrl(registryUrl)),
      timeoutSeconds_(timeoutSeconds),
      repositoryList_(std::move(repositoryList)),
      ecrApi_(std::move(ecrApi)) {}

EcrRegistryClient::~EcrRegistryClient() = default;

core::Error EcrRegistryClient::ensureOciClient() {
  if (ociClient_)
    return core::Success();
  if (region_.empty())
    return core::systemError(EINVAL,
                             "Registry url '" + registryUrl_ +
                                 "' is not an ECR registry endpoint; expected the form " +
                                 kEcrRegistryUrlForm,
                             ERROR_LOCATION);
  // Both refer back to this client, which owns the OCI client they live in.
  ociClient_ = std::make_shared<OciRegistryClient>(
      registryUrl_,
      [this](std::string* username, std::string* password) {
        return getEcrCredentials(username, password);
      },
      timeoutSeconds_, repositoryList_);
  if (!tagLister_) {
    OciRegistryClient* oci = ociClient_.get();
    tagLister_ = [oci](const std::string& repository) { return oci->listTags(repository); };
  }
  return core::Success();
}

core::Result<EcrTokenResult> EcrRegistryClient::fetchAuthorizationToken() {
  return ecrApi_->getAuthorizationToken(region_, timeoutSeconds_);
}

core::Error EcrRegistryClient::getEcrCredentials(std::string* username, std::string* password) {
  auto token = fetchAuthorizationToken();
  if (!token)
    return token.error();
  *username = "AWS";
  *password = token->token;
  return core::Success();
}

core::Error EcrRegistryClient::getCredentials(std::string* username, std::string* password) {
  return getEcrCredentials(username, password);
}

core::Error EcrRegistryClient::authenticate() {
  if (core::Error error = ensureOciClient())
    return error;
  return ociClient_->authenticate();
}

core::Result<std::vector<DiscoveredImage>> EcrRegistryClient::discoverImages(
    const RegistryFilterConfig& filter) {
  if (core::Error error = ensureOciClient())
    return tl::unexpected(error);
  std::vector<std::string> arns;
  for (const std::string& repository : repositoryList_)
    arns.push_back(ecrRepositoryArn(registryUrl_, repository));
  auto catalog = ecrApi_->fetchRepositoryTags(region_, arns, timeoutSeconds_);
  if (!catalog)
    return tl::unexpected(catalog.error());
  const std::string host = registryHostFromUrl(registryUrl_);

  for (const EcrSkippedRepo& skipped : catalog->skipped) {
    const std::string tail = skipped.reason.empty()
                                 ? std::string("AWS reported no reason.")
                                 : "AWS reported: " + sanitizeForLog(skipped.reason);
    if (skipped.code == "NOT_FOUND")
      core::log::logErrorMessage("ECR repository '" + skipped.name +
                                     "' is listed in repository-list but does not exist; "
                                     "repository hidden. " +
                                     tail,
                                 ERROR_LOCATION);
    else
      core::log::logWarningMessage("ECR repository '" + skipped.name +
                                       "': access metadata could not be read; repository "
                                       "hidden. " +
                                       tail,
                                   ERROR_LOCATION);
  }

  std::vector<DiscoveredImage> images;
  std::size_t failures = 0;
  for (const EcrRepoInfo& repository : catalog->repositories) {
    auto tags = tagLister_(repository.name);
    if (!tags) {
      core::log::logWarningMessage(
          "Failed to list tags for ECR repository '" + repository.name +
              "': " + sanitizeForLog(tags.error().getProperty("description")) +
              ". Images from this repository will be missing.",
          ERROR_LOCATION);
      ++failures;
      continue;
    }
    auto tagValue = [&repository](const char* key) -> const std::string* {
      auto found = repository.tags.find(key);
      return found != repository.tags.end() ? &found->second : nullptr;
    };
    const std::string* displayName = tagValue(kEcrDisplayNameTag);
    const std::string* users = tagValue(kEcrAccessUsersTag);
    const std::string* groups = tagValue(kEcrAccessGroupsTag);
    for (const std::string& tag : OciRegistryClient::filterByGlobs(*tags, filter.tags)) {
      DiscoveredImage image;
      image.image = host + "/" + repository.name + ":" + tag;
      image.displayName =
          displayName != nullptr && !displayName->empty() ? *displayName : image.image;
      image.accessUsers = users != nullptr ? normalizeAccessList(*users) : std::string();
      image.accessGroups = groups != nullptr ? normalizeAccessList(*groups) : std::string();
      images.push_back(std::move(image));
    }
  }
  if (failures != 0)
    core::log::logWarningMessage("ECR registry: discovered " + std::to_string(images.size()) +
                                     " images total (" + std::to_string(failures) +
                                     " repositories failed - results are partial)",
                                 ERROR_LOCATION);
  return images;
}

}  // namespace job_launcher::impls::kubernetes
