#include <launcher_protocol/Config.hpp>

#include <launcher_protocol/ConfigParams.hpp>

#include <core/FileSerializer.hpp>
#include <core/http/Util.hpp>
#include <core/system/Group.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/UserCache.hpp>
#include <core/system/Xdg.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <boost/algorithm/string/join.hpp>

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <map>
#include <utility>

#include "Blanks.hpp"

namespace job_launcher {
namespace {

constexpr char kConfigFileName[] = "launcher.conf";
using blanks::kBlanks;
using blanks::trimBlanks;

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isBlank(char c) {
  return std::strchr(kBlanks, c) != nullptr && c != '\0';
}

// "[", optional blanks, one or more letters, digits, "_" or "-", optional blanks, "]", with
// nothing before or after. Gives the name, or false.
bool matchSectionHeader(const std::string& line, std::string* name) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']')
    return false;
  std::size_t pos = 1;
  const std::size_t end = line.size() - 1;
  while (pos < end && isBlank(line[pos]))
    ++pos;
  const std::size_t nameStart = pos;
  while (pos < end && (std::isalnum(static_cast<unsigned char>(line[pos])) || line[pos] == '_' ||
                       line[pos] == '-'))
    ++pos;
  const std::size_t nameEnd = pos;
  while (pos < end && isBlank(line[pos]))
    ++pos;
  if (nameEnd == nameStart || pos != end)
    return false;
  *name = line.substr(nameStart, nameEnd - nameStart);
  return true;
}

bool isAllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A text of digits whose value is 1 to 65535 (leading zeros allowed).
bool isTcpPortNumber(const std::string& digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return false;
  }
  return value >= 1;
}

// A service name the resolver turns into a TCP port. Only names are looked up: the resolver
// would also take a signed or otherwise decorated number ("+2") for that port.
bool isKnownTcpService(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  char buffer[4096];
  return ::getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
         found != nullptr;
}

std::int32_t defaultThreadPoolSize() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online >= 5 ? static_cast<std::int32_t>(online) : 4;
}

core::Error protocolError(const std::string& description, const core::ErrorLocation& location) {
  return core::systemError(EPROTO, description, location);
}

std::shared_ptr<Config>& instance() {
  static std::shared_ptr<Config> config;
  return config;
}

const std::map<std::string, std::string>& defaultPluginPrograms() {
  static const std::map<std::string, std::string> programs{
      {"local", "/usr/lib/vexmoor-server/bin/vexmoor-local-launcher"},
      {"kubernetes", "/usr/lib/vexmoor-server/bin/vexmoor-kubernetes-launcher"},
      {"slurm", "/usr/lib/vexmoor-server/bin/vexmoor-slurm-launcher"}};
  return programs;
}

// Registering a key cannot fail (a key registered twice keeps its first registration), so a
// registration's result carries nothing to act on.
void keyRegistered(core::Error registration) {
  core::ignore(std::move(registration), "registering a key cannot fail");
}

}  // namespace

struct Config::impl {
  impl();

  core::Error read(const std::vector<std::string>& lines);
  core::Error readLine(const std::string& line);
  core::Error validateConfigSections() const;
  static core::Error missingRequiredFieldsError(const std::string& section,
                                                const std::set<std::string>& names);
  core::Error validate();

  ConfigParams serverParams;
  std::vector<ConfigParams> clusterParams;

  std::string address;
  std::string port;
  bool enableSsl = false;
  std::string certificateFile;
  std::string certificateKeyFile;
  std::string serverUser;
  std::string adminGroup;
  bool authorizationEnabled = true;
  std::int32_t threadPoolSize = 4;
  std::uint32_t requestTimeoutSeconds = 0;
  std::uint32_t bootstrapTimeoutSeconds = 0;
  std::uint32_t heartbeatIntervalSeconds = 0;
  std::uint32_t pluginMetricsIntervalSeconds = 0;
  float jobExpiryHours = 0;
  std::uint32_t maxMessageSize = 0;
  bool enableDebugLogging = false;
  bool unprivileged = false;
  std::string scratchPath;
  std::string loggingDir;
  std::string secureCookieKeyFile;
  std::string signaturePublicKeyFile;
  bool enableCgroups = false;

  std::vector<std::shared_ptr<Cluster>> clusters;

  enum class Section { None, Server, Cluster };
  Section section = Section::None;
};

Config::impl::impl() {
  ConfigParams& p = serverParams;
  keyRegistered(p.addRequiredParam("address", &address, "ip/domain socket to bind to"));
  keyRegistered(p.addParam("port", &port, "port to listen on", std::string()));
  keyRegistered(p.addParam("enable-ssl", &enableSsl, "enable/disable SSL", false));
  keyRegistered(
      p.addParam("certificate-file", &certificateFile, "certificate store file", std::string()));
  keyRegistered(p.addParam("certificate-key-file", &certificateKeyFile, "certificate key file",
                           std::string()));
  keyRegistered(p.addParam("server-user", &serverUser,
                           "user that the Job Launcher server will run as (unprivileged)",
                           std::string("vexmoor-server")));
  keyRegistered(p.addParam("admin-group", &adminGroup,
                           "administrator group that can control all user jobs", std::string()));
  keyRegistered(p.addParam("authorization-enabled", &authorizationEnabled,
                           "whether or not authorization is enabled", true));
  keyRegistered(p.addParam("thread-pool-size", &threadPoolSize, "size of the server's thread pool",
                           defaultThreadPoolSize()));
  keyRegistered(p.addParam("request-timeout-seconds", &requestTimeoutSeconds,
                           "how many seconds to wait before a request automatically times out",
                           120u));
  keyRegistered(p.addParam(
      "bootstrap-timeout-seconds", &bootstrapTimeoutSeconds,
      "maximum amount of seconds to allow a plugin to boostrap before considered a failure", 120u));
  keyRegistered(p.addParam("heartbeat-interval-seconds", &heartbeatIntervalSeconds,
                           "how many seconds to wait before a heartbeat is sent", 5u));
  keyRegistered(
      p.addParam("plugin-metrics-interval-seconds", &pluginMetricsIntervalSeconds,
                 "how many seconds to wait between plugin metrics collection - 0 to disable", 60u));
  keyRegistered(p.addParam("job-expiry-hours", &jobExpiryHours,
                           "amount of hours before completed jobs are removed from the system",
                           24.0f));
  keyRegistered(p.addParam("max-message-size", &maxMessageSize,
                           "maximum message size of plugin messages", 5242880u));
  keyRegistered(p.addParam("enable-debug-logging", &enableDebugLogging,
                           "enable debug (verbose) logging", false));
  keyRegistered(p.addParam("unprivileged", &unprivileged,
                           "unprivileged mode (run as single user, no root)", false));
  keyRegistered(p.addParam("scratch-path", &scratchPath,
                           "scratch path for storing files used by the Launcher",
                           std::string("/var/lib/vexmoor-launcher")));
  keyRegistered(p.addParam("logging-dir", &loggingDir,
                           "directory where debug logs should be written to",
                           std::string("/var/log/vexmoor/launcher")));
  keyRegistered(p.addParam("secure-cookie-key-file", &secureCookieKeyFile,
                           "secure cookie key file path override", std::string()));
  keyRegistered(p.addParam(
      "signature-public-key-file", &signaturePublicKeyFile,
      "PEM file of the RSA public key that request signatures are checked against (empty "
      "for the built-in key)",
      std::string()));
  keyRegistered(p.addParam("enable-cgroups", &enableCgroups, "enable cgroups support", false));
}

ConfigParams clusterConfigParams(const std::shared_ptr<Cluster>& cluster) {
  ConfigParams params;
  keyRegistered(params.addRequiredParam("type", &cluster->type, "type of the cluster"));
  keyRegistered(
      params.addParam("exe", &cluster->exe, "location of plugin executable", std::string()));
  keyRegistered(params.addParam("config-file", &cluster->configFile,
                                "location of plugin config file", std::string()));
  keyRegistered(params.addRequiredParam("name", &cluster->name, "friendly name of the cluster"));
  keyRegistered(params.addParam("allowed-groups", &cluster->allowedGroups,
                                "list of groups allowed to access the cluster",
                                std::set<std::string>()));
  return params;
}

core::Error Config::impl::read(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (core::Error error = readLine(line))
      return error;
  }
  return validateConfigSections();
}

core::Error Config::impl::readLine(const std::string& line) {
  if ((!line.empty() && line[0] == '#') || trimBlanks(line).empty())
    return core::Success();

  std::string header;
  if (matchSectionHeader(line, &header)) {
    const std::string lowered = asciiLower(header);
    if (lowered == "server") {
      section = Section::Server;
    } else if (lowered == "cluster") {
      section = Section::Cluster;
      clusters.push_back(std::make_shared<Cluster>());
      clusterParams.push_back(clusterConfigParams(clusters.back()));
    } else {
      return protocolError("Unknown section name in launcher.conf: '" + header + "'",
                           ERROR_LOCATION);
    }
    return core::Success();
  }

  if (section == Section::None) {
    return protocolError("Invalid line in " +
                             core::system::xdg::systemConfigFile(kConfigFileName).getPath() +
                             " config file: " + line +
                             "; Lines must either be section headers or a value within a section.",
                         ERROR_LOCATION);
  }

  const std::size_t equals = line.find('=');
  if (equals == std::string::npos || line.find('=', equals + 1) != std::string::npos) {
    return protocolError(
        "Invalid line: '" + line + "' in launcher.conf - Expected key=value format",
        ERROR_LOCATION);
  }
  std::string key = line.substr(0, equals);
  for (char& c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key = trimBlanks(key);
  const std::string value = trimBlanks(line.substr(equals + 1));

  if (section == Section::Cluster) {
    core::Error error = clusterParams.back().set(key, value);
    if (error && serverParams.contains(key)) {
      return protocolError("Invalid line: '" + line +
                               "' in launcher.conf - Server config value found in cluster section",
                           ERROR_LOCATION);
    }
    return error;
  }

  core::Error error = serverParams.set(key, value);
  if (error) {
    if (clusterConfigParams(std::make_shared<Cluster>()).contains(key)) {
      return protocolError("Invalid line: '" + line +
                               "' in launcher.conf - Cluster config value found in server section",
                           ERROR_LOCATION);
    }
  }
  return error;
}

core::Error Config::impl::missingRequiredFieldsError(const std::string& section,
                                                     const std::set<std::string>& names) {
  return protocolError("Configuration section " + section +
                           " missing required fields: " + boost::algorithm::join(names, ", ") + ".",
                       ERROR_LOCATION);
}

core::Error Config::impl::validateConfigSections() const {
  std::set<std::string> missing = serverParams.getMissingRequiredParams();
  if (!missing.empty())
    return missingRequiredFieldsError("Server", missing);
  for (const ConfigParams& params : clusterParams) {
    missing = params.getMissingRequiredParams();
    if (!missing.empty())
      return missingRequiredFieldsError("Cluster", missing);
  }
  if (clusters.empty()) {
    return protocolError(std::string("Configuration file ") + kConfigFileName +
                             " is invalid. You must specify at least one Cluster to run the Job "
                             "Launcher.",
                         ERROR_LOCATION);
  }
  return core::Success();
}

core::Error Config::impl::validate() {
  if (threadPoolSize < 2) {
    return core::systemError(
        EINVAL,
        "thread-pool-size must be set to at least 2. It is recommended to use the default "
        "setting.",
        ERROR_LOCATION);
  }
  // A socket path is told apart by its "/", never by a failed name lookup: a host name that
  // does not resolve during a resolver outage must not become a socket file nobody uses.
  if (!isSocketAddress(address)) {
    if (!core::http::addressResolves(address)) {
      return core::systemError(EINVAL,
                               "address " + address +
                                   " in launcher.conf does not resolve to a network address "
                                   "(a local socket path must contain \"/\")",
                               ERROR_LOCATION);
    }
    if (port.empty())
      return missingRequiredFieldsError("Server", {"port"});
    // The resolver takes a numeric service modulo 65536 and 0 as "any port", and a text it
    // does not know only fails when the listener starts: either way the port is checked here.
    if (isAllDigits(port) ? !isTcpPortNumber(port) : !isKnownTcpService(port))
      return invalidConfigValueError("port", port);
  }
  if (enableSsl) {
    if (certificateFile.empty())
      return missingRequiredFieldsError("Server", {"certificate-file"});
    if (certificateKeyFile.empty())
      certificateKeyFile = certificateFile;
  }
  // NaN passes a plain "below 0" test and would give a meaningless expiry.
  if (jobExpiryHours < 0 || std::isnan(jobExpiryHours))
    return core::systemError(EINVAL, "job-expiry-hours must be a positive number.", ERROR_LOCATION);

  for (const std::shared_ptr<Cluster>& cluster : clusters) {
    if (cluster->exe.empty()) {
      auto it = defaultPluginPrograms().find(asciiLower(cluster->type));
      if (it != defaultPluginPrograms().end())
        cluster->exe = it->second;
    }
    if (cluster->exe.empty())
      return missingRequiredFieldsError("Cluster", {"exe"});
    if (!core::FilePath(cluster->exe).exists()) {
      return core::systemError(ENOENT,
                               "Plugin file " + cluster->exe + " for cluster " + cluster->name +
                                   " does not exist. Please ensure the cluster has a valid "
                                   "plugin file.",
                               ERROR_LOCATION);
    }
  }

  // Encoded job ids split at the first ":", so a cluster name holding one would make every
  // job id of that cluster decode to another cluster.
  for (const std::shared_ptr<Cluster>& cluster : clusters) {
    if (cluster->name.find(':') != std::string::npos) {
      return core::systemError(EINVAL, "Cluster name " + cluster->name + " must not contain ':'",
                               ERROR_LOCATION);
    }
  }

  std::set<std::size_t> warned;
  for (std::size_t a = 0; a < clusters.size(); ++a) {
    for (std::size_t b = 0; b < clusters.size(); ++b) {
      if (a == b)
        continue;
      const Cluster& first = *clusters[a];
      const Cluster& second = *clusters[b];
      if (first.name == second.name) {
        return protocolError("Plugin " + first.name + " defined multiple times", ERROR_LOCATION);
      }
      if (warned.count(a) == 0 && warned.count(b) == 0 &&
          core::FilePath(first.exe) == core::FilePath(second.exe) &&
          first.configFile == second.configFile) {
        core::log::logWarningMessage(
            "Plugins " + first.name + " and " + second.name +
                " are of the same type and are pointing to the same configuration file. This "
                "may cause unintended results. Consider changing the config-file setting for at "
                "least one of them",
            ERROR_LOCATION);
        warned.insert(a);
        warned.insert(b);
      }
    }
  }

  core::system::User user;
  if (core::Error error = core::system::getUserFromUsername(serverUser, &user))
    return error;

  if (!adminGroup.empty()) {
    core::system::group::Group group;
    if (core::system::group::groupFromName(adminGroup, &group)) {
      core::log::logWarningMessage(
          "Could not find admin group. Please ensure it exists to enable admin usage",
          std::string(), core::log::LogMessageProperties{{"adminGroup", adminGroup}},
          ERROR_LOCATION);
    }
  }

  const core::FilePath scratch(scratchPath);
  if (core::Error error = scratch.ensureDirectory()) {
    core::log::logErrorMessage(
        "Could not create scratch path. Please create it and ensure the server user has full "
        "(rwx) access.",
        std::string(), core::log::LogMessageProperties{{"scratchPath", scratch.getPath()}},
        ERROR_LOCATION);
    return error;
  }
  if (core::system::effectiveUserIsRoot()) {
    if (core::Error error = scratch.changeOwnership(user)) {
      error.addProperty("description", "Could not change owner for path " + scratch.getPath() +
                                           ". Is root squash enabled?");
      core::log::logError(error, ERROR_LOCATION);
    }
  }
  if (core::Error error = scratch.changeFileMode(core::Mode755)) {
    error.addProperty("description", "Could not change permissions on path " + scratch.getPath() +
                                         ". Is root squash enabled?");
    core::log::logError(error, ERROR_LOCATION);
  }
  return core::Success();
}

bool isSocketAddress(const std::string& address) {
  return address.find('/') != std::string::npos;
}

bool Cluster::requiresRoot() const {
  if (asciiLower(type) == "kubernetes")
    return false;
  core::log::logDebugMessage("Cluster '" + name + "' (type '" + type + "') requires root privilege",
                             ERROR_LOCATION);
  return true;
}

Config::Config() : impl_(std::make_shared<impl>()) {}
Config::~Config() = default;

core::Error Config::load() {
  std::vector<std::string> lines;
  core::Error error = load(&lines);
  if (!error)
    error = impl_->read(lines);
  if (error)
    error.addProperty("path", configPath());
  return error;
}

core::Error Config::validate() {
  return impl_->validate();
}

const std::string& Config::address() const {
  return impl_->address;
}
const std::string& Config::port() const {
  return impl_->port;
}
bool Config::enableSsl() const {
  return impl_->enableSsl;
}
const std::string& Config::certificateFile() const {
  return impl_->certificateFile;
}
const std::string& Config::certificateKeyFile() const {
  return impl_->certificateKeyFile;
}
const std::string& Config::serverUser() const {
  return impl_->serverUser;
}
const std::string& Config::adminGroup() const {
  return impl_->adminGroup;
}
bool Config::authorizationEnabled() const {
  return impl_->authorizationEnabled;
}
std::int32_t Config::threadPoolSize() const {
  return impl_->threadPoolSize;
}
std::uint32_t Config::requestTimeoutSeconds() const {
  return impl_->requestTimeoutSeconds;
}
std::uint32_t Config::bootstrapTimeoutSeconds() const {
  return impl_->bootstrapTimeoutSeconds;
}
std::uint32_t Config::heartbeatIntervalSeconds() const {
  return impl_->heartbeatIntervalSeconds;
}
std::uint32_t Config::pluginMetricsIntervalSeconds() const {
  return impl_->pluginMetricsIntervalSeconds;
}
float Config::jobExpiryHours() const {
  return impl_->jobExpiryHours;
}
std::uint32_t Config::maxMessageSize() const {
  return impl_->maxMessageSize;
}
bool Config::enableDebugLogging() const {
  return impl_->enableDebugLogging;
}
bool Config::unprivileged() const {
  return impl_->unprivileged;
}
core::FilePath Config::scratchPath() const {
  return core::FilePath(impl_->scratchPath);
}
core::FilePath Config::loggingDir() const {
  return core::FilePath(impl_->loggingDir);
}
const std::string& Config::signaturePublicKeyFile() const {
  return impl_->signaturePublicKeyFile;
}
core::FilePath Config::secureCookieKeyFile() const {
  return core::FilePath(impl_->secureCookieKeyFile);
}
bool Config::enableCgroups() const {
  return impl_->enableCgroups;
}
const std::vector<std::shared_ptr<Cluster>>& Config::clusters() const {
  return impl_->clusters;
}

FileConfig::FileConfig(std::string path) : path_(std::move(path)) {}

core::Error FileConfig::load(std::vector<std::string>* lines) {
  const core::FilePath file(path_);
  if (!file.exists()) {
    return core::systemError(ENOENT, "Job Launcher configuration file not found at " + path_,
                             ERROR_LOCATION);
  }
  return core::readLinesFromFile(file, lines, true);
}

std::string FileConfig::configPath() const {
  return path_;
}

MemoryConfig::MemoryConfig(std::string text) : text_(std::move(text)) {}

core::Error MemoryConfig::load(std::vector<std::string>* lines) {
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text_.find('\n', start);
    lines->push_back(text_.substr(start, newline - start));
    if (newline == std::string::npos)
      break;
    start = newline + 1;
  }
  return core::Success();
}

std::string MemoryConfig::configPath() const {
  return std::string();
}

core::Error initializeFileConfig(const std::string& path) {
  instance() = std::make_shared<FileConfig>(path);
  return core::Success();
}

core::Error initializeMemoryConfig(const std::string& text) {
  instance() = std::make_shared<MemoryConfig>(text);
  return core::Success();
}

Config& config() {
  if (!instance()) {
    if (core::Error error =
            initializeFileConfig(core::system::xdg::systemConfigFile(kConfigFileName).getPath()))
      core::log::logError(error, ERROR_LOCATION);
  }
  return *instance();
}

}  // namespace job_launcher
