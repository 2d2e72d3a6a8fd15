// The options of the Local plugin: the options every plugin shares plus the sandbox helper's
// path, privilege mode, profile files, load balancing, stream and connection timeouts, the
// memory hard-limit margin and the rule that resolves per-user limits. One process-wide
// object, filled once on the main thread during start-up and only read afterwards, so no lock.

#ifndef LOCAL_PLUGIN_OPTIONS_HPP
#define LOCAL_PLUGIN_OPTIONS_HPP

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <plugin_sdk/OptionsBase.hpp>
#include <plugin_sdk/ResourceLimitMode.hpp>

namespace job_launcher::impls::local {

class Options : public OptionsBase {
 public:
  static Options& getInstance();

  const std::string& drastelPath() const { return drastelPath_; }
  bool saveUnspecifiedOutput() const { return saveUnspecifiedOutput_; }
  // True when either "unprivileged" or its deprecated name "unprivileged-mode" is set.
  bool unprivileged() const { return unprivilegedMode_ || unprivileged_; }
  const std::string& secureCookieKeyFile() const { return secureCookieKeyFile_; }
  const std::string& resourceProfileConfig() const { return resourceProfileConfig_; }
  const std::string& profileConfig() const { return profileConfig_; }
  bool verifySslCerts() const { return verifySslCerts_; }
  const std::string& loadBalancerPreference() const { return loadBalancerPreference_; }
  const std::string& loadBalancerHostname() const { return loadBalancerHostname_; }
  std::uint64_t memoryOverheadPercent() const { return memoryOverheadPercent_; }
  ResourceLimitMode resourceLimitMode() const { return resourceLimitMode_; }
  std::int32_t nfsHeartbeatPollThreshold() const { return nfsHeartbeatPollThreshold_; }
  // Empty: requests to other nodes go out unsigned.
  const std::string& signaturePrivateKeyFile() const { return signaturePrivateKeyFile_; }
  void setSignaturePrivateKeyFileForTest(const std::string& path) {
    signaturePrivateKeyFile_ = path;
  }

  // The configured seconds when above 0, else positive infinity (no timeout of our own).
  boost::posix_time::time_duration nodeConnectionTimeout() const;
  boost::posix_time::time_duration streamIdleTimeout() const;

 protected:
  // Registers the Local options after the shared ones, reads "launcher.local.conf" before the
  // command line (a value in the file wins), then checks the values in a fixed order; the
  // first failure ends the reading with its exit code (2 for a missing drastel, 22 for an
  // unknown resource-limit-mode, 1 for the rest).
  core::ProgramStatus readImpl(int argc, char* const* argv, const std::string& configFile,
                               std::ostream& messages,
                               boost::program_options::options_description& options) override;

 private:
  Options();

  std::string drastelPath_;
  bool saveUnspecifiedOutput_ = false;
  bool unprivileged_ = false;
  bool unprivilegedMode_ = false;
  std::string secureCookieKeyFile_;
  std::int32_t nodeConnectionTimeoutSeconds_ = 0;
  std::string resourceProfileConfig_;
  std::string profileConfig_;
  bool verifySslCerts_ = false;
  std::int32_t streamIdleTimeoutSeconds_ = 0;
  std::string loadBalancerPreference_;
  std::string loadBalancerHostname_;
  std::uint64_t memoryOverheadPercent_ = 0;
  ResourceLimitMode resourceLimitMode_ = ResourceLimitMode::LastMatch;
  std::int32_t nfsHeartbeatPollThreshold_ = 6;
  std::string signaturePrivateKeyFile_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_OPTIONS_HPP
