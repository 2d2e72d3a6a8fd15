// launcher.conf: the launcher's [server] settings and one [cluster] section per cluster.
// One process-wide instance is installed and loaded by the main thread during start-up and
// only read afterwards, so there is no lock.

#ifndef LAUNCHER_PROTOCOL_CONFIG_HPP
#define LAUNCHER_PROTOCOL_CONFIG_HPP

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace job_launcher {

class ConfigParams;

struct Cluster {
  std::string type;  // "local", "kubernetes" and "slurm" are known, compared lower-cased
  std::string name;
  std::string exe;                      // filled from the type by validate when empty
  std::string configFile;               // empty for none
  std::set<std::string> allowedGroups;  // empty admits everyone

  // False only for the kubernetes type.
  bool requiresRoot() const;
};

// A fresh registry of the five cluster keys bound to the cluster's fields.
ConfigParams clusterConfigParams(const std::shared_ptr<Cluster>& cluster);

// Whether an `address` names a local socket path (it contains "/") rather than a host.
bool isSocketAddress(const std::string& address);

class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Fills the list with the raw lines of the source.
  virtual core::Error load(std::vector<std::string>* lines) = 0;
  virtual ~Config();
  // What names the source in error properties: the file path, or empty for a text.
  virtual std::string configPath() const = 0;

  // Reads and parses the source; every error carries the property "path". Values set before
  // a bad line stay set, so a failed load leaves the object unusable.
  core::Error load();
  // The checks that need more than one value or the system; may fill in each cluster's exe
  // and the certificate key file, and prepares the scratch directory. An address without "/"
  // must resolve.
  core::Error validate();

  const std::string& address() const;
  const std::string& port() const;
  bool enableSsl() const;
  const std::string& certificateFile() const;
  const std::string& certificateKeyFile() const;
  const std::string& serverUser() const;
  const std::string& adminGroup() const;
  bool authorizationEnabled() const;
  std::int32_t threadPoolSize() const;
  std::uint32_t requestTimeoutSeconds() const;
  std::uint32_t bootstrapTimeoutSeconds() const;
  std::uint32_t heartbeatIntervalSeconds() const;
  std::uint32_t pluginMetricsIntervalSeconds() const;
  float jobExpiryHours() const;
  std::uint32_t maxMessageSize() const;
  bool enableDebugLogging() const;
  bool unprivileged() const;
  core::FilePath scratchPath() const;
  core::FilePath loggingDir() const;
  core::FilePath secureCookieKeyFile() const;
  // Empty for the key built into the launcher.
  const std::string& signaturePublicKeyFile() const;
  bool enableCgroups() const;
  const std::vector<std::shared_ptr<Cluster>>& clusters() const;

  struct impl;

 protected:
  Config();

 private:
  std::shared_ptr<impl> impl_;
};

class FileConfig : public Config {
 public:
  explicit FileConfig(std::string path);
  using Config::load;
  core::Error load(std::vector<std::string>* lines) override;
  std::string configPath() const override;

 private:
  std::string path_;
};

class MemoryConfig : public Config {
 public:
  explicit MemoryConfig(std::string text);
  using Config::load;
  core::Error load(std::vector<std::string>* lines) override;
  std::string configPath() const override;

 private:
  std::string text_;
};

// Install a new process-wide instance (nothing is read), replacing the previous one.
core::Error initializeFileConfig(const std::string& path);
core::Error initializeMemoryConfig(const std::string& text);

// The installed instance; on first use the system-wide launcher.conf is installed (not loaded).
Config& config();

}  // namespace job_launcher

#endif  // LAUNCHER_PROTOCOL_CONFIG_HPP
