// The options of the Slurm plugin: the options every plugin shares plus the Slurm ones, read
// once at start-up from "launcher.slurm.conf" and the command line (a key given in both keeps
// the file's value). One process-wide object, filled on the main thread before any other
// thread exists and only read afterwards, so no lock.

#ifndef SLURM_PLUGIN_OPTIONS_HPP
#define SLURM_PLUGIN_OPTIONS_HPP

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include <plugin_sdk/OptionsBase.hpp>
#include <plugin_sdk/ResourceLimitMode.hpp>

#include <slurm_plugin/OptionValues.hpp>

namespace job_launcher::impls::slurm {

class Options : public OptionsBase {
 public:
  static Options& getInstance();

  std::uint32_t maxOutputStreamSeconds() const { return maxOutputStreamSeconds_; }
  std::uint32_t maxOutputFileWaitSeconds() const { return maxOutputFileWaitSeconds_; }
  const std::string& slurmServiceUser() const { return slurmServiceUser_; }
  const std::string& profileConfig() const { return profileConfig_; }
  const std::string& resourceProfileConfig() const { return resourceProfileConfig_; }
  const std::string& userStoragePath() const { return userStoragePath_; }
  const std::string& slurmBinPath() const { return slurmBinPath_; }
  bool unprivileged() const { return unprivileged_; }
  const std::string& drastelPath() const { return drastelPath_; }
  bool verboseDebugLogs() const { return verboseDebugLogs_; }
  bool enableGpus() const { return enableGpus_; }
  const std::set<GpuType>& gpuTypes() const { return gpuTypes_; }
  const std::string& defaultGpuBrand() const { return defaultGpuBrand_; }
  bool enableGres() const { return enableGres_; }
  const std::set<SlurmConstraint>& constraints() const { return constraints_; }
  bool allowRequeue() const { return allowRequeue_; }
  bool persistEnvVars() const { return persistEnvVars_; }
  std::uint32_t slurmUpdateInterval() const { return slurmUpdateInterval_; }
  const std::string& singularityExe() const { return singularityExe_; }
  ResourceLimitMode resourceLimitMode() const { return resourceLimitMode_; }
  // True when singularity-image-directory-mode is "merge" (deprecated; the merge field set is
  // the newer way to say the same).
  bool singularityImageDirectoryMerge() const { return singularityImageDirectoryMerge_; }
  // Sorted; each one of "allowed-partitions", "resource-profiles",
  // "singularity-image-directory".
  const std::set<std::string>& profileMergeFields() const { return profileMergeFields_; }
  // How long a Slurm command may run before it is killed and counted as failed; 0: no limit.
  std::uint32_t slurmCommandTimeoutSeconds() const { return slurmCommandTimeoutSeconds_; }

  // brandFromString of default-gpu-brand.
  GpuBrand getDefaultGpuBrand() const;

  // The names profile-merge-fields accepts, sorted.
  static const std::set<std::string>& supportedProfileMergeFields();

 protected:
  // Registers the Slurm options after the shared ones, reads the file before the command
  // line, then checks the values in a fixed order: the first failing check logs one ERROR and
  // ends the reading with exit code 22. A value the reader cannot convert, or an unknown key,
  // is the reader's report with exit code 1.
  core::ProgramStatus readImpl(int argc, char* const* argv, const std::string& configFile,
                               std::ostream& warnings,
                               boost::program_options::options_description& options) override;

 private:
  Options();

  std::uint32_t maxOutputStreamSeconds_ = 0;
  std::uint32_t maxOutputFileWaitSeconds_ = 0;
  std::string slurmServiceUser_;
  std::string profileConfig_;
  std::string resourceProfileConfig_;
  std::string userStoragePath_;
  std::string slurmBinPath_;
  bool unprivileged_ = false;
  std::string drastelPath_;
  bool verboseDebugLogs_ = false;
  bool enableGpus_ = false;
  std::set<GpuType> gpuTypes_;
  std::string defaultGpuBrand_;
  bool enableGres_ = false;
  std::set<SlurmConstraint> constraints_;
  bool allowRequeue_ = false;
  bool persistEnvVars_ = true;
  std::uint32_t slurmUpdateInterval_ = 0;
  std::string singularityExe_;
  ResourceLimitMode resourceLimitMode_ = ResourceLimitMode::LastMatch;
  bool singularityImageDirectoryMerge_ = false;
  std::set<std::string> profileMergeFields_;
  std::uint32_t slurmCommandTimeoutSeconds_ = 0;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_OPTIONS_HPP
