/*
 * Holds the one configured image registry and answers which of its images a user may launch. load
 * parses the configuration, builds the OCI or ECR client that fits the type and registers it with
 * a fresh cache. registryImages then reads from that cache and filters in two stages, first by the
 * registry's users and groups, then by the access labels of each image. Pull credentials bypass
 * the cache and come straight from the client. load or loadWithClient has to run first: until then
 * the image list is empty and getPullCredentials returns an error.
 */
#include <kubernetes_plugin/registry/ImageRegistry.hpp>

#include <cerrno>
#include <set>

#include <boost/algorithm/string/trim.hpp>

#include <shared_core/Logger.hpp>

#include <core/FileSerializer.hpp>
#include <core/system/Group.hpp>
#include <core/system/Privileges.hpp>

#include <kubernetes_plugin/registry/EcrRegistryClient.hpp>
#include <kubernetes_plugin/registry/OciRegistryClient.hpp>
#include <kubernetes_plugin/registry/RegistryUrl.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The Basic credentials of an OCI registry: the configured user and the password file's
// trimmed text, read afresh, and only while the file is still rw-------.
core::Error readBasicCredentialsFromFile(const std::string& username,
                                         const std::string& passwordFile, std::string* user,
                                         std::string* password) {
  const core::FilePath file(passwordFile);
  core::FileMode mode = core::Mode600;
  const core::Error modeError = file.getFileMode(mode);
  // The mode is tested before the content is read, and on each call, since the check made at load
  // time says nothing about later changes.
  if ((!modeError && mode != core::Mode600) || modeError.getCode() == EOPNOTSUPP) {
    const std::string text = "Password file '" + passwordFile +
                             "' permissions have changed - must be 0600. Refusing to read "
                             "credentials from insecure file.";
    core::log::logErrorMessage(text, ERROR_LOCATION);
    return core::systemError(EACCES, text, ERROR_LOCATION);
  }
  std::string contents;
  if (core::Error error = core::readStringFromFile(file, &contents)) {
    core::log::logErrorMessage(
        "Failed to read password file '" + passwordFile + "': " + error.getMessage(),
        ERROR_LOCATION);
    return error;
  }
  // Text files usually end with a newline, which must not become part of the password.
  boost::algorithm::trim(contents);
  *user = username;
  *password = contents;
  return core::Success();
}

// Splits at commas, trims the pieces and drops blank ones. In "a, ,b" the pieces are "a", " " and
// "b"; the middle one trims to nothing, so the result is a and b.
std::vector<std::string> splitCommaList(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos)
      comma = text.size();
    std::string piece = text.substr(start, comma - start);
    boost::algorithm::trim(piece);
    if (!piece.empty())
      names.push_back(piece);
    // After the last piece comma equals text.size(), so start becomes size + 1 and the loop ends.
    start = comma + 1;
  }
  return names;
}

// An image with no names in either label is open to everyone who passed the registry's own gate.
// That case is tested first because matchesUser answers false for two empty lists. If just one
// label has names, only that one can let a user in.
bool accessLabelsMatch(const core::system::User& user, const std::string& accessUsers,
                       const std::string& accessGroups) {
  const std::vector<std::string> users = splitCommaList(accessUsers);
  const std::vector<std::string> groups = splitCommaList(accessGroups);
  if (users.empty() && groups.empty())
    return true;
  return ImageRegistry::matchesUser(user, users, groups);
}

}  // namespace

std::shared_ptr<ImageRegistry> ImageRegistry::create() {
  return std::shared_ptr<ImageRegistry>(new ImageRegistry());
}

ImageRegistry::ImageRegistry() : cache_(ImageCache::create()) {}

// Everything from an earlier load is dropped before the file is read, so neither cached images nor
// the client nor the enabled flag outlast a configuration that fails to parse or names no
// registry. enabled_ is set again only at the end.
core::Error ImageRegistry::load(const core::FilePath& path) {
  enabled_ = false;
  cache_ = ImageCache::create();
  config_.registry.reset();
  client_.reset();

  if (core::Error error = ImageConfigParser::parseFile(path, &config_))
    return error;
  if (!config_.registry)
    return core::Success();
  const RegistryConfig& registry = *config_.registry;

  if (registry.type != "ecr") {
    // The lambda gets its own copies: registry refers into config_, which the next load resets,
    // while a shared client can outlive that.
    const std::string username = registry.auth.username;
    const std::string passwordFile = registry.auth.passwordFile;
    CredentialsProvider provider = [username, passwordFile](std::string* user,
                                                            std::string* password) {
      return readBasicCredentialsFromFile(username, passwordFile, user, password);
    };
    client_ = std::make_shared<OciRegistryClient>(registry.url, std::move(provider),
                                                  registry.timeoutSeconds, registry.repositoryList);
  } else {
    // An API object already set in ecrApi_ takes precedence over a new EngineEcrApi.
    std::shared_ptr<IEcrApi> ecrApi = ecrApi_ ? ecrApi_ : std::make_shared<EngineEcrApi>();
    auto identity =
        ecrApi->getCallerIdentity(ecrRegionFromUrl(registry.url), registry.timeoutSeconds);
    // The identity is used for logging only. A failure does not stop the load, so the registry can
    // begin to work once credentials turn up.
    if (identity)
      core::log::logInfoMessage(
          "Image registry '" + registry.name + "' (ecr): authenticating as " + *identity,
          ERROR_LOCATION);
    else
      core::log::logWarningMessage(
          "Image registry '" + registry.name +
              "' (ecr): could not resolve AWS caller identity: " + identity.error().getSummary() +
              ". Discovery will fail until AWS credentials are "
              "available.",
          ERROR_LOCATION);
    // This too is only a hint: an unresolved group stays in the configuration. The * entry is
    // skipped because it is the wildcard of matchesUser and no group name.
    for (const std::string& group : registry.groups) {
      if (group == "*")
        continue;
      core::system::group::Group found;
      if (core::system::group::groupFromName(group, &found))
        core::log::logWarningMessage("Image registry '" + registry.name +
                                         "': configured gate group '" + group +
                                         "' does not resolve on this host (check NSS "
                                         "configuration)",
                                     ERROR_LOCATION);
    }
    client_ = std::make_shared<EcrRegistryClient>(registry.url, registry.timeoutSeconds,
                                                  registry.repositoryList, ecrApi);
  }
  // The cache entry is keyed by the registry's name, the same key that registryImages asks for.
  cache_->addRegistry(registry.name, client_, registry.filter, registry.cacheTtlSeconds);
  enabled_ = true;
  core::log::logInfoMessage("Image registry loaded: registry '" + registry.name + "'",
                            ERROR_LOCATION);
  return core::Success();
}

// Sets up the state of a finished load from a ready-made client, without file or parser. The
// filter is a default-constructed one, and 300 stands where load passes cacheTtlSeconds, which
// makes five minutes.
void ImageRegistry::loadWithClient(const std::string& name, const std::string& url,
                                   std::shared_ptr<IRegistryClient> client,
                                   bool provisionPullSecret) {
  cache_ = ImageCache::create();
  config_.registry.reset();
  RegistryConfig registry;
  registry.name = name;
  registry.url = url;
  registry.provisionPullSecret = provisionPullSecret;
  config_.registry = registry;
  client_ = std::move(client);
  cache_->addRegistry(name, client_, RegistryFilterConfig(), 300);
  enabled_ = true;
}

// Grants access as soon as one entry of either list fits; two empty lists match nobody. User names
// come first since they need no group look-up, and they compare exactly, case included.
bool ImageRegistry::matchesUser(const core::system::User& user,
                                const std::vector<std::string>& users,
                                const std::vector<std::string>& groups) {
  for (const std::string& entry : users) {
    if (entry == "*" || entry == user.getUsername())
      return true;
  }
  for (const std::string& group : groups) {
    if (group == "*")
      return true;
    bool belongs = false;
    // A failed look-up counts as no match for this group only, so a later group can still let the
    // user in.
    if (core::Error error = core::system::userBelongsToGroup(user, group, &belongs)) {
      core::log::logWarningMessage(
          "Cannot check group membership for user '" + user.getUsername() + "' in group '" + group +
              "': " + error.getMessage() +
              ". User may be denied access to images if this is their only matching group.",
          ERROR_LOCATION);
      continue;
    }
    if (belongs)
      return true;
  }
  return false;
}

std::vector<ContainerImage> ImageRegistry::registryImages(const core::system::User& user,
                                                          std::vector<RegistryWarning>* warnings) {
  std::vector<ContainerImage> result;
  if (!config_.registry)
    return result;
  const RegistryConfig& registry = *config_.registry;
  // Users turned away here never reach the cache and get an empty list without a warning.
  if (!matchesUser(user, registry.users, registry.groups))
    return result;
  const std::vector<DiscoveredImage> images = cache_->get(registry.name, warnings);
  const bool debug = core::log::isLogLevel(core::log::LogLevel::DEBUG);
  if (debug)
    core::log::logDebugMessage("Registry '" + registry.name + "' returned " +
                                   std::to_string(images.size()) + " images for user '" +
                                   user.getUsername() + "'",
                               ERROR_LOCATION);
  // Holds only references already accepted. If a reference occurs twice and the labels of its
  // first record shut the user out, the second record is still tested.
  std::set<std::string> accepted;
  for (const DiscoveredImage& image : images) {
    if (accepted.count(image.image) != 0)
      continue;
    if (accessLabelsMatch(user, image.accessUsers, image.accessGroups)) {
      accepted.insert(image.image);
      result.push_back({image.image, image.displayName});
    } else if (debug) {
      core::log::logDebugMessage("Skipping " + image.image + " for user '" + user.getUsername() +
                                     "': access labels do not match",
                                 ERROR_LOCATION);
    }
  }
  return result;
}

// Each call asks the client anew; for oci that means reading the password file again.
core::Error ImageRegistry::getPullCredentials(std::string* username, std::string* password) const {
  if (!client_)
    return core::systemError(EINVAL, "no registry configured for pull-secret provisioning",
                             ERROR_LOCATION);
  return client_->getCredentials(username, password);
}

std::string ImageRegistry::registryHost() const {
  return config_.registry ? registryHostFromUrl(config_.registry->url) : std::string();
}

bool ImageRegistry::provisionPullSecret() const {
  return config_.registry && config_.registry->provisionPullSecret;
}

}  // namespace job_launcher::impls::kubernetes
