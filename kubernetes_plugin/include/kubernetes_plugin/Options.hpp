// The Kubernetes plugin's options: the options every plugin shares plus how to reach and
// authenticate to the Kubernetes API server, request limits, the profile, resource-profile and
// image files, the namespace, the launcher instance id, templating and the two profile
// resolution modes. Read from launcher.kubernetes.conf first and the command line second, so a
// value in the file wins; the template switches come from the command line only.
//
// Written once on the main thread during start-up, before any worker thread exists, and only
// read afterwards; no lock.

#ifndef KUBERNETES_PLUGIN_OPTIONS_HPP
#define KUBERNETES_PLUGIN_OPTIONS_HPP

#include <cstdint>
#include <ostream>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <plugin_sdk/OptionsBase.hpp>
#include <plugin_sdk/ResourceLimitMode.hpp>

namespace job_launcher::impls::kubernetes {

// How the container-images lists of the profile sections matching a user combine:
// "last-match" takes the list of the last section that sets one, "merge" joins them all.
enum class ContainerImagesMode : std::uint8_t { LastMatch = 0, Merge = 1 };

class Options : public OptionsBase {
 public:
  // The one process-wide instance, built on first use.
  static Options& getInstance();

  Options();

  // True when an argument is exactly "--generate-templates", "--validate-templates" or
  // "--diff-templates"; a form with "=value" or an abbreviation does not count.
  bool isCommandLineMode(int argc, char* const* argv) const override;

  // `server-user` when it was changed from its default, else the server user of the
  // launcher's configuration. On failure the output is untouched.
  core::Error getServerUser(std::string* pServerUser) const;

  // `scratch-path`, a relative one completed against the working directory: the plugin's
  // start-up creates it there.
  core::FilePath scratchDirectory() const;

  // `scratch-path` (as scratchDirectory gives it) when it differs from its default, else the
  // launcher's scratch path with the cluster's name below it (`plugin-name`, or the one
  // Kubernetes cluster of the launcher's configuration). On failure the output is untouched.
  core::Error getPluginScratchPath(core::FilePath* pScratchPath) const;

  std::uint32_t getWatchTimeoutSeconds() const { return watchTimeoutSeconds_; }
  const std::string& getApiUrl() const { return apiUrl_; }
  bool getVerifySslCerts() const { return verifySslCerts_; }
  // Base64 of the CA certificate's PEM text; empty for the system's trusted roots.
  const std::string& getCertificateAuthority() const { return certificateAuthority_; }
  std::uint32_t getFetchLimit() const { return fetchLimit_; }
  std::int32_t getMaxConcurrentClients() const { return maxConcurrentClients_; }
  const std::string& getAuthToken() const { return authToken_; }
  // Also set to the service-account token file when the token was found there.
  const std::string& getAuthTokenPath() const { return authTokenPath_; }
  const std::string& getProfileConfig() const { return profileConfig_; }
  const std::string& getResourceProfileConfig() const { return resourceProfileConfig_; }
  const std::string& getImageConfig() const { return imageConfig_; }
  const std::string& getKubernetesNamespace() const { return kubernetesNamespace_; }
  const std::string& getInstanceId() const { return instanceId_; }
  bool getSharedProcessNamespace() const { return sharedProcessNamespace_; }
  bool getUseTemplating() const { return useTemplating_; }
  bool getGenerateTemplates() const { return generateTemplates_; }
  bool getValidateTemplates() const { return validateTemplates_; }
  bool getDiffTemplates() const { return diffTemplates_; }
  bool getVerbose() const { return verbose_; }
  ResourceLimitMode getResourceLimitMode() const { return resourceLimitMode_; }
  ContainerImagesMode getContainerImagesMode() const { return containerImagesMode_; }

 protected:
  // Reads the options, then completes the API URL, token and CA from the in-cluster
  // environment and checks them; exits with an errno-style code (22, 2, 13 or a read error's
  // code) when the connection cannot be configured or a mode is unknown. In the template
  // modes nothing is checked.
  core::ProgramStatus readImpl(int argc, char* const* argv, const std::string& configFile,
                               std::ostream& warnings,
                               boost::program_options::options_description& options) override;

 private:
  core::ProgramStatus completeAuthToken();
  void completeCertificateAuthority();
  void completeInstanceId();

  std::uint32_t watchTimeoutSeconds_ = 0;
  std::string apiUrl_;
  bool verifySslCerts_ = false;
  std::string certificateAuthority_;
  std::uint32_t fetchLimit_ = 0;
  std::int32_t maxConcurrentClients_ = 0;
  std::string authToken_;
  std::string authTokenPath_;
  std::string profileConfig_;
  std::string resourceProfileConfig_;
  std::string imageConfig_;
  std::string kubernetesNamespace_;
  std::string instanceId_;
  bool sharedProcessNamespace_ = false;
  bool useTemplating_ = false;
  bool generateTemplates_ = false;
  bool validateTemplates_ = false;
  bool diffTemplates_ = false;
  bool verbose_ = false;
  ResourceLimitMode resourceLimitMode_ = ResourceLimitMode::LastMatch;
  ContainerImagesMode containerImagesMode_ = ContainerImagesMode::LastMatch;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_OPTIONS_HPP
