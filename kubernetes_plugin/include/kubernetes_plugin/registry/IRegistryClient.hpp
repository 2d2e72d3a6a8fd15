// What the image cache and the image registry hold of a registry client, and the records that
// pass between them: one discovered image, one warning about a registry's images, and the
// provider of the Basic credentials an OCI client logs in with.
//
// One refresh is authenticate, then discoverImages; the cache never runs two refreshes of one
// client at once, so a client may keep per-refresh state (tokens, an inner client) unlocked.
// getCredentials may run on any thread at any time, also during a refresh.

#ifndef KUBERNETES_PLUGIN_REGISTRY_IREGISTRY_CLIENT_HPP
#define KUBERNETES_PLUGIN_REGISTRY_IREGISTRY_CLIENT_HPP

#include <functional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <kubernetes_plugin/registry/ImageConfig.hpp>

namespace job_launcher::impls::kubernetes {

// One image of a registry.
struct DiscoveredImage {
  std::string image;         // "<registry host>/<repository>:<tag>"; the image's identity
  std::string displayName;   // the display-name metadata, else `image`
  std::string accessUsers;   // comma-separated user names; empty: no user restriction
  std::string accessGroups;  // comma-separated group names; empty: no group restriction
};

// A problem with the images handed out.
struct RegistryWarning {
  // A fixed type, so that any int is a value of it (registryWarningKindName names the others).
  enum Kind : int {
    REGISTRY_ERROR = 0,  // the blocking first fetch failed: the list is empty
    STALE_CACHE = 1,     // the list is older than the cache time and the last refresh failed
  };
  std::string registry;  // the registry's configured name
  Kind kind = REGISTRY_ERROR;
  std::string message;  // the text of the last failed refresh
};

// The job API's printed name of a warning kind; "UNKNOWN" for any other value.
const char* registryWarningKindName(RegistryWarning::Kind kind);

// Fills a user name and a password; an error leaves them as they were.
using CredentialsProvider =
    std::function<core::Error(std::string* username, std::string* password)>;

class IRegistryClient {
 public:
  virtual ~IRegistryClient() = default;

  // Prepares the credentials and checks that the registry answers with them.
  virtual core::Error authenticate() = 0;
  // The images that pass the filter, repository by repository in the client's order. Fails
  // only when the list of repositories cannot be had; single repositories and images that
  // fail are logged and left out or listed without metadata.
  virtual core::Result<std::vector<DiscoveredImage>> discoverImages(
      const RegistryFilterConfig& filter) = 0;
  // The credentials an image pull secret for this registry carries; on failure neither
  // output is touched. Needs no authenticate first.
  virtual core::Error getCredentials(std::string* username, std::string* password) = 0;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_IREGISTRY_CLIENT_HPP
