// The image configuration file (option "image-config", a YAML file): the one container
// registry whose images the plugin discovers and offers, how to log in to it, which
// repositories and tags to list, who may see the images, how long they stay fresh and whether
// image pull secrets are made for it. A missing or empty file, one of comments only and one
// without a "registry" key configure no registry.
//
// Every failure is a system error (code 22 unless the message table says otherwise) whose
// "description" holds the message; no YAML exception leaves the parser. No state; any thread.

#ifndef KUBERNETES_PLUGIN_REGISTRY_IMAGE_CONFIG_HPP
#define KUBERNETES_PLUGIN_REGISTRY_IMAGE_CONFIG_HPP

#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace job_launcher::impls::kubernetes {

struct RegistryAuthConfig {
  std::string type;  // "basic" for an OCI registry, empty for ECR; never read from the file
  std::string username;
  std::string passwordFile;  // the file whose whole (trimmed) text is the password
};

// Glob patterns: "*" any run of characters ("/" included), "?" one character, everything
// else literal, the whole name matched.
struct RegistryFilterConfig {
  std::vector<std::string> repositories{"*"};
  std::vector<std::string> tags{"*"};
  std::vector<std::string> labels;  // OCI label names every listed image must carry
};

struct RegistryConfig {
  std::string name;
  std::string url;
  std::string type = "oci";  // "oci" or "ecr"
  RegistryAuthConfig auth;
  RegistryFilterConfig filter;
  std::vector<std::string> users{"*"};
  std::vector<std::string> groups{"*"};
  int cacheTtlSeconds = 300;
  int timeoutSeconds = 10;
  bool provisionPullSecret = true;
  // Exact repository paths; when not empty they replace the registry's catalog.
  std::vector<std::string> repositoryList;
};

struct ImageConfig {
  std::optional<RegistryConfig> registry;  // empty: no registry configured
};

class ImageConfigParser {
 public:
  // Success with no registry when the file does not exist. After a parse the password file
  // is checked (rw-------, not blank); when that fails the parsed registry stays in `config`
  // and only the error says so.
  static core::Error parseFile(const core::FilePath& path, ImageConfig* config);
  // After any failure `config` holds no registry.
  static core::Error parseString(const std::string& text, ImageConfig* config);
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_IMAGE_CONFIG_HPP
