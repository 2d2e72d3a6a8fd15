/*
 * Turns the YAML text that configures an image registry into a RegistryConfig, or into an error
 * that names the offending field. parseFile reads the file and hands its text to parseString,
 * which goes through parseDocument to parseRegistry; that one walks the sections with the small
 * read helpers. The scalar helpers leave their target alone when an optional key is absent, so the
 * struct's own default stands. The result reaches the caller's ImageConfig only after the whole
 * registry has parsed. The password file is looked at last, and by parseFile alone.
 */
#include <kubernetes_plugin/registry/ImageConfig.hpp>

#include <cerrno>
#include <set>

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <yaml-cpp/yaml.h>

#include <shared_core/Logger.hpp>

#include <core/FileSerializer.hpp>

#include <kubernetes_plugin/registry/RegistryUrl.hpp>

#include "GlobPattern.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

// EINVAL marks a fault in the configured values; a missing or wrongly protected password file is
// reported with ENOENT or EACCES instead.
core::Error invalid(const std::string& description, const core::ErrorLocation& location) {
  return core::systemError(EINVAL, description, location);
}

// yaml-cpp's look-up of a map key; an undefined node when the key does not occur or `node`
// is no map. yaml-cpp answers an absent key with an invalid node whose kind tests throw, so
// IsDefined (which never throws) comes first everywhere.
YAML::Node member(const YAML::Node& node, const std::string& key) {
  // Asking an undefined or non-map node for a key is answered here, so look-ups can be chained:
  // with no 'filter' section, present(filter, "repositories") is simply false.
  if (!node.IsDefined() || !node.IsMap())
    return YAML::Node(YAML::NodeType::Undefined);
  // node is const, so this is the look-up that does not add the key to the document.
  return node[key];
}

// True as well for a key written with no value, since a null node is defined. A bare 'region:' is
// therefore enough to be refused for ecr.
bool present(const YAML::Node& node, const std::string& key) {
  return member(node, key).IsDefined();
}

// A nested section that must be a map; an explicit null counts as an empty one.
core::Error requireSection(const YAML::Node& node, const std::string& key) {
  const YAML::Node value = member(node, key);
  // An absent section passes too, so callers still have to cope with an undefined node afterwards.
  if (value.IsDefined() && !value.IsMap() && !value.IsNull())
    return invalid("Field '" + key + "' must be a map", ERROR_LOCATION);
  return core::Success();
}

// Copies the scalar's text without conversion, so 007 stays "007". An absent key is an error only
// if required; otherwise *value keeps what it had. A null value is no scalar in yaml-cpp and
// fails.
core::Error readString(const YAML::Node& node, const std::string& key, std::string* value,
                       bool required) {
  const YAML::Node found = member(node, key);
  if (!found.IsDefined())
    return required ? invalid("Missing required field: " + key, ERROR_LOCATION) : core::Success();
  if (!found.IsScalar())
    return invalid("Field '" + key + "' must be a scalar string", ERROR_LOCATION);
  *value = found.Scalar();
  return core::Success();
}

// Absent and empty are different answers: without the key the defaults apply, while [] yields an
// empty list. A key with nothing after it is null, not a sequence, and fails.
core::Error readStringList(const YAML::Node& node, const std::string& key,
                           std::vector<std::string>* values,
                           const std::vector<std::string>& defaults) {
  const YAML::Node found = member(node, key);
  if (!found.IsDefined()) {
    *values = defaults;
    return core::Success();
  }
  if (!found.IsSequence())
    return invalid("Field '" + key + "' must be a list", ERROR_LOCATION);
  // Collected in a local first, so a bad element halfway through leaves *values as it was.
  std::vector<std::string> result;
  for (const YAML::Node& element : found) {
    // yaml-cpp's conversion to a string: a scalar's text, "null" for an explicit null.
    if (element.IsNull())
      result.emplace_back("null");
    else if (element.IsScalar())
      result.push_back(element.Scalar());
    else
      return invalid("Field '" + key + "' contains a non-string element", ERROR_LOCATION);
  }
  *values = std::move(result);
  return core::Success();
}

// decode reports failure by its return value where yaml-cpp's as conversion would throw, so text
// such as 10s or a number too large for int becomes an error naming the field. No range is
// imposed: zero and negative values pass, and OciRegistryClient takes a timeout of zero or less as
// no limit.
core::Error readInt(const YAML::Node& node, const std::string& key, int* value) {
  const YAML::Node found = member(node, key);
  if (!found.IsDefined())
    return core::Success();
  int converted = 0;
  if (!found.IsScalar() || !YAML::convert<int>::decode(found, converted))
    return invalid("Field '" + key + "' must be an integer", ERROR_LOCATION);
  *value = converted;
  return core::Success();
}

// yaml-cpp's own boolean words count, so yes/no and on/off work like true/false, while 1 and 0 are
// refused.
core::Error readBool(const YAML::Node& node, const std::string& key, bool* value) {
  const YAML::Node found = member(node, key);
  if (!found.IsDefined())
    return core::Success();
  bool converted = false;
  if (!found.IsScalar() || !YAML::convert<bool>::decode(found, converted))
    return invalid("Field '" + key + "' must be a boolean", ERROR_LOCATION);
  *value = converted;
  return core::Success();
}

// Compiles the pattern the same way as OciRegistryClient::globMatch does later, and drops the
// result. A pattern that does not compile thus stops the load; at match time it could only log a
// warning and match nothing.
core::Error validateGlobPattern(const std::string& pattern, const std::string& context) {
  try {
    const boost::regex compiled(globToRegex(pattern));
    (void)compiled;
  } catch (const boost::regex_error& e) {
    return invalid("Invalid glob pattern '" + pattern + "' in " + context + ": " + e.what(),
                   ERROR_LOCATION);
  }
  return core::Success();
}

core::Error validateGlobPatterns(const std::vector<std::string>& patterns,
                                 const std::string& context) {
  for (const std::string& pattern : patterns) {
    if (core::Error error = validateGlobPattern(pattern, context))
      return error;
  }
  return core::Success();
}

core::Error validateRepositoryList(const std::vector<std::string>& repositories) {
  for (const std::string& entry : repositories) {
    if (entry.empty())
      return invalid("repository-list contains an empty entry", ERROR_LOCATION);
    if (entry.find_first_of("*?[") != std::string::npos)
      return invalid("repository-list entry '" + entry +
                         "' must be an exact repository path, not a glob (use "
                         "filter.repositories in catalog mode for globs)",
                     ERROR_LOCATION);
    if (entry.find_first_of(":@") != std::string::npos)
      return invalid("repository-list entry '" + entry +
                         "' must not include a tag or digest; list exact image:tag entries "
                         "under 'container-images' in launcher.kubernetes.profiles.conf instead",
                     ERROR_LOCATION);
    // front() and back() need a non-empty string, which the first check in the loop guarantees.
    if (entry.front() == '/' || entry.back() == '/')
      return invalid("repository-list entry '" + entry + "' must not start or end with '/'",
                     ERROR_LOCATION);
  }
  return core::Success();
}

core::Error validateEcrRegistry(const YAML::Node& node, RegistryConfig* registry) {
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is
  // case-sensitive, so the scheme has to be in lower case.
  if (registry->url.rfind("https://", 0) != 0 || ecrAccountFromUrl(registry->url).empty())
    return invalid("Registry '" + registry->name +
                       "': url must be an https ECR registry hostname (" + kEcrRegistryUrlForm +
                       ") when type is 'ecr'",
                   ERROR_LOCATION);
  if (present(node, "region"))
    return invalid(
        "Field 'region' is not valid for registry type 'ecr'; the region is read "
        "from 'url'",
        ERROR_LOCATION);
  if (present(node, "auth"))
    return invalid("Registry '" + registry->name +
                       "': registry type 'ecr' authenticates via the AWS credential chain; "
                       "remove the 'auth' block",
                   ERROR_LOCATION);
  return core::Success();
}

// Fills auth for an oci registry. A null auth block gets past the map check and then fails as a
// missing username, since member finds no keys in it.
core::Error parseRegistryAuth(const YAML::Node& node, const std::string& type,
                              const std::string& name, RegistryAuthConfig* auth) {
  if (!node.IsMap() && !node.IsNull())
    return invalid("Field 'auth' must be a map", ERROR_LOCATION);
  // Tested ahead of the general key check below, which would also refuse 'type' but only as an
  // unknown field.
  if (present(node, "type"))
    return invalid(
        "'auth.type' is not a valid field; registry.type drives the auth scheme. "
        "Remove 'auth.type' from the registry '" +
            name + "' configuration.",
        ERROR_LOCATION);
  // Other keys are an error, so a misspelt pasword-file is named as unknown instead of showing up
  // as a missing password-file. region is in the set, though for oci it is merely noted in the
  // debug log.
  static const std::set<std::string> kAuthKeys = {"username", "password-file", "region"};
  if (node.IsMap()) {
    for (const auto& entry : node) {
      std::string key;
      // A null key is spelt out as text so that the message below can name it.
      if (entry.first.IsNull())
        key = "null";
      else if (entry.first.IsScalar())
        key = entry.first.Scalar();
      else
        return invalid("Field 'auth' of registry '" + name + "' has a key that is not a scalar",
                       ERROR_LOCATION);
      if (kAuthKeys.count(key) == 0)
        return invalid("Unknown field 'auth." + key + "' in registry '" + name + "'",
                       ERROR_LOCATION);
    }
  }
  if (type != "oci")
    return core::Success();
  auth->type = "basic";
  if (core::Error error = readString(node, "username", &auth->username, true))
    return error;
  if (core::Error error = readString(node, "password-file", &auth->passwordFile, true))
    return error;
  if (present(node, "region") && core::log::isLogLevel(core::log::LogLevel::DEBUG))
    core::log::logDebugMessage(
        "Registry '" + name + "': ignoring 'region' (not used with type: oci)", ERROR_LOCATION);
  return core::Success();
}

// The order matters: name comes first because later messages quote it, and type next because it
// decides which url, auth, repository-list and filter rules apply. On an error *registry may be
// half filled, which parseDocument allows for by passing a local that it then drops.
core::Error parseRegistry(const YAML::Node& node, RegistryConfig* registry) {
  if (core::Error error = readString(node, "name", &registry->name, true))
    return error;

  const YAML::Node type = member(node, "type");
  // Without the key the type preset in RegistryConfig stays. A bare 'type:' becomes the text null,
  // which the check below turns down along with a list of the accepted types.
  if (type.IsDefined()) {
    if (type.IsNull())
      registry->type = "null";
    else if (type.IsScalar())
      registry->type = type.Scalar();
    else
      return invalid("Field 'type' must be a scalar string", ERROR_LOCATION);
  }
  if (registry->type != "oci" && registry->type != "ecr")
    return invalid("Invalid registry type '" + registry->type + "'. Must be 'oci' or 'ecr'.",
                   ERROR_LOCATION);
  const bool ecr = registry->type == "ecr";

  if (core::Error error = readString(node, "url", &registry->url, true))
    return error;

  // One of the two branches runs: oci needs an auth block, ecr must not have one.
  if (!ecr) {
    if (!present(node, "auth"))
      return invalid("Missing required field 'auth' for registry '" + registry->name + "'",
                     ERROR_LOCATION);
    if (core::Error error = parseRegistryAuth(member(node, "auth"), registry->type, registry->name,
                                              &registry->auth))
      return error;
  } else if (core::Error error = validateEcrRegistry(node, registry)) {
    return error;
  }

  // This list selects the mode. With entries, only those repositories are considered; an oci
  // registry without the key is in catalog mode and is asked for its repositories.
  if (core::Error error = readStringList(node, "repository-list", &registry->repositoryList, {}))
    return error;
  if (ecr && registry->repositoryList.empty())
    return invalid(
        "Field 'repository-list' is required and must be non-empty for registry "
        "type 'ecr'",
        ERROR_LOCATION);
  // An empty list would otherwise read as catalog mode and take in the entire catalogue, so
  // present is needed to tell [] from an absent key.
  if (!ecr && present(node, "repository-list") && registry->repositoryList.empty())
    return invalid("repository-list is present but empty for registry '" + registry->name +
                       "'; add at least one repository path or remove the key",
                   ERROR_LOCATION);

  if (core::Error error = requireSection(node, "filter"))
    return error;
  const YAML::Node filter = member(node, "filter");
  // A list and a repository glob would both claim to choose the repositories, so they exclude each
  // other.
  if (!registry->repositoryList.empty()) {
    if (present(filter, "repositories")) {
      if (ecr)
        return invalid(
            "Field 'filter.repositories' is not valid for registry type 'ecr'; the "
            "repository set is 'repository-list'",
            ERROR_LOCATION);
      return invalid(
          "filter.repositories applies only in catalog mode; remove it when using "
          "repository-list (registry '" +
              registry->name + "')",
          ERROR_LOCATION);
    }
    if (core::Error error = validateRepositoryList(registry->repositoryList))
      return error;
  }

  // A null 'filter:' lands here too and gets the same defaults as no filter at all. With a
  // repository-list the repositories glob is then certain to be *, so discovery drops none of the
  // listed entries.
  if (filter.IsDefined()) {
    if (core::Error error =
            readStringList(filter, "repositories", &registry->filter.repositories, {"*"}))
      return error;
    if (core::Error error = readStringList(filter, "tags", &registry->filter.tags, {"*"}))
      return error;
    if (core::Error error = readStringList(filter, "labels", &registry->filter.labels, {}))
      return error;
    // Only repositories and tags are globs. Labels are names that discovery compares exactly, so
    // they are not compiled.
    if (core::Error error =
            validateGlobPatterns(registry->filter.repositories, "filter.repositories"))
      return error;
    if (core::Error error = validateGlobPatterns(registry->filter.tags, "filter.tags"))
      return error;
  } else {
    registry->filter.repositories = {"*"};
    registry->filter.tags = {"*"};
  }
  if (ecr && !registry->filter.labels.empty())
    return invalid("Registry '" + registry->name +
                       "': OCI label filtering (filter.labels) is not supported for ECR; use "
                       "repository resource tags for access control",
                   ERROR_LOCATION);

  // An absent key stands for everyone, whereas an explicit [] names nobody through that list.
  if (core::Error error = readStringList(node, "users", &registry->users, {"*"}))
    return error;
  if (core::Error error = readStringList(node, "groups", &registry->groups, {"*"}))
    return error;

  // An empty 'cache:' is accepted and keeps the preset lifetime.
  if (core::Error error = requireSection(node, "cache"))
    return error;
  if (present(node, "cache")) {
    if (core::Error error =
            readInt(member(node, "cache"), "ttl-seconds", &registry->cacheTtlSeconds))
      return error;
  }
  if (core::Error error = readInt(node, "timeout-seconds", &registry->timeoutSeconds))
    return error;
  return readBool(node, "provision-pull-secret", &registry->provisionPullSecret);
}

// Checks the file at load time, so a bad setup shows up then and not at the first registry
// request. The content is only tested for being non-blank and then dropped; ImageRegistry reads
// the file again whenever credentials are needed.
core::Error validatePasswordFile(const std::string& path) {
  const core::FilePath file(path);
  if (!file.exists())
    return core::systemError(ENOENT, "Password file does not exist: " + path, ERROR_LOCATION);
  core::FileMode mode = core::Mode600;
  core::Error modeError = file.getFileMode(mode);
  // EOPNOTSUPP means that the mode cannot be told, and is answered below like a wrong mode. Other
  // failures are passed on unchanged.
  if (modeError && modeError.getCode() != EOPNOTSUPP)
    return modeError;
  // The match is exact: 0400, though stricter, is refused as well.
  if (modeError || mode != core::Mode600)
    return core::systemError(EACCES,
                             "Password file " + path +
                                 " must have user read/write permissions (0600). Please change "
                                 "its permissions: sudo chmod 0600 " +
                                 path,
                             ERROR_LOCATION);
  std::string password;
  if (core::Error error = core::readStringFromFile(file, &password))
    return error;
  // Surrounding white space does not count, so a file holding just a newline is empty.
  boost::algorithm::trim(password);
  if (password.empty())
    return invalid("Password file is empty: " + path, ERROR_LOCATION);
  return core::Success();
}

core::Error parseDocument(const std::string& text, ImageConfig* config) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return invalid(std::string("Failed to parse YAML: ") + e.what(), ERROR_LOCATION);
  }
  // A document of nothing but comments or blank lines loads as null and means that no registry is
  // configured.
  if (!root.IsDefined() || root.IsNull())
    return core::Success();
  if (root.IsScalar())
    return invalid("The document root must be a map with a 'registry' key, not a scalar",
                   ERROR_LOCATION);
  // The two keys that are no longer supported are looked for before 'registry', so a file that
  // mixes old and new keys gets the specific message instead of being half accepted.
  if (present(root, "images"))
    return invalid(
        "static 'images:' are no longer supported in launcher.kubernetes.images.conf; "
        "define curated images via 'container-images' in "
        "launcher.kubernetes.profiles.conf",
        ERROR_LOCATION);
  if (present(root, "registries"))
    return invalid(
        "'registries:' (list) is no longer supported. Use a single 'registry:' map. "
        "Multi-registry support is not available in this release.",
        ERROR_LOCATION);
  if (!present(root, "registry"))
    return core::Success();
  const YAML::Node node = member(root, "registry");
  if (!node.IsMap())
    return invalid("Field 'registry' must be a map. Only a single registry is supported.",
                   ERROR_LOCATION);
  // Parsed into a local, so a registry that fails halfway never reaches config.
  RegistryConfig registry;
  if (core::Error error = parseRegistry(node, &registry))
    return error;
  config->registry = std::move(registry);
  return core::Success();
}

}  // namespace

// After an error, and for empty text, config->registry is empty. The reset comes first so that an
// earlier result cannot survive a document without a registry.
core::Error ImageConfigParser::parseString(const std::string& text, ImageConfig* config) {
  config->registry.reset();
  if (text.empty())
    return core::Success();
  // Every node is tested for its kind before it is taken apart; this catch is the backstop
  // that keeps any other yaml-cpp exception inside the parser.
  try {
    core::Error error = parseDocument(text, config);
    if (error)
      config->registry.reset();
    return error;
  } catch (const std::exception& e) {
    config->registry.reset();
    return invalid(std::string("Failed to read the image configuration: ") + e.what(),
                   ERROR_LOCATION);
  }
}

// A file that does not exist means no registry and is no error. The password file is checked here
// and not in parseString, which therefore never touches the file system.
core::Error ImageConfigParser::parseFile(const core::FilePath& path, ImageConfig* config) {
  if (!path.exists()) {
    config->registry.reset();
    return core::Success();
  }
  std::string text;
  if (core::Error error = core::readStringFromFile(path, &text))
    return error;
  if (core::Error error = parseString(text, config))
    return error;
  // Only an oci registry fills passwordFile, so ecr skips this check.
  if (config->registry && !config->registry->auth.passwordFile.empty())
    return validatePasswordFile(config->registry->auth.passwordFile);
  return core::Success();
}

}  // namespace job_launcher::impls::kubernetes
