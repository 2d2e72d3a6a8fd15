#include <slurm_plugin/Options.hpp>

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <shared_core/Logger.hpp>

#include <core/ProgramOptions.hpp>
#include <core/system/Xdg.hpp>

#include <slurm_plugin/SlurmConstants.hpp>

namespace po = boost::program_options;

namespace job_launcher::impls::slurm {

// The option reader converts the two list options through these (found by argument-dependent
// lookup): one value, read as a whole.
void validate(boost::any& value, const std::vector<std::string>& values, std::set<GpuType>*, int) {
  po::validators::check_first_occurrence(value);
  const std::string& text = po::validators::get_single_string(values);
  std::set<GpuType> gpuTypes;
  if (!readOptionValue(text, &gpuTypes))
    throw po::invalid_option_value(text);
  value = boost::any(gpuTypes);
}

void validate(boost::any& value, const std::vector<std::string>& values, std::set<SlurmConstraint>*,
              int) {
  po::validators::check_first_occurrence(value);
  const std::string& text = po::validators::get_single_string(values);
  std::set<SlurmConstraint> constraints;
  if (!readOptionValue(text, &constraints))
    throw po::invalid_option_value(text);
  value = boost::any(constraints);
}

namespace {

constexpr char kProgramName[] = "vexmoor-slurm-launcher";
constexpr int kInvalidArgument = 22;

std::string systemConfigPath(const char* fileName) {
  return core::system::xdg::systemConfigFile(fileName).getPath();
}

core::ProgramStatus invalid(const std::string& message) {
  core::log::logErrorMessage(message, ERROR_LOCATION);
  return core::ProgramStatus(true, kInvalidArgument);
}

std::string joined(const std::set<std::string>& names, const char* separator) {
  return boost::algorithm::join(names, separator);
}

}  // namespace

Options& Options::getInstance() {
  static Options instance;
  return instance;
}

Options::Options() : OptionsBase(systemConfigPath(kOptionsFileName)) {}

GpuBrand Options::getDefaultGpuBrand() const {
  return brandFromString(defaultGpuBrand_);
}

const std::set<std::string>& Options::supportedProfileMergeFields() {
  static const std::set<std::string> fields = {"allowed-partitions", "resource-profiles",
                                               "singularity-image-directory"};
  return fields;
}

core::ProgramStatus Options::readImpl(int argc, char* const* argv, const std::string& configFile,
                                      std::ostream&, po::options_description& options) {
  const std::string mergeFieldsHelp =
      "comma-separated list of profile fields to union-merge across matched profile levels "
      "instead of last-match. Supported values: " +
      joined(supportedProfileMergeFields(), ", ") +
      ". singularity-image-directory-mode=merge is equivalent to including "
      "singularity-image-directory here and is deprecated in favor of this option.";
  std::string resourceLimitModeText;
  std::string imageDirectoryModeText;
  std::string mergeFieldsText;

  // clang-format off
  options.add_options()
    ("max-output-stream-seconds",
     po::value<std::uint32_t>(&maxOutputStreamSeconds_)->default_value(30),
     "the maximum amount of time to keep the output stream open after the job finishes, in "
     "seconds")
    ("max-output-file-wait-seconds",
     po::value<std::uint32_t>(&maxOutputFileWaitSeconds_)->default_value(30),
     "the maximum amount of time to wait for the job output files to be created, in seconds")
    ("slurm-service-user",
     po::value<std::string>(&slurmServiceUser_)->default_value(std::string()),
     "the user to run slurm service commands as")
    ("profile-config",
     po::value<std::string>(&profileConfig_)
         ->default_value(systemConfigPath(kUserProfilesFileName)),
     "path to profile configuration")
    ("resource-profile-config",
     po::value<std::string>(&resourceProfileConfig_)
         ->default_value(systemConfigPath(kResourceProfilesFileName)),
     "the path to the resource profile configuration file")
    ("user-storage-path",
     po::value<std::string>(&userStoragePath_)->default_value(std::string()),
     "the default storage path for slurm user output")
    ("slurm-bin-path",
     po::value<std::string>(&slurmBinPath_)->default_value(std::string()),
     "the absolute path to where the slurm command line utilities are installed")
    ("unprivileged",
     po::value<bool>(&unprivileged_)->default_value(false),
     "unprivileged mode - may not change user, may attempt to run without root, no root "
     "required for child processes")
    ("drastel-path",
     po::value<std::string>(&drastelPath_)->default_value("/usr/lib/vexmoor-server/bin/drastel"),
     "path to drastel executable")
    ("verbose-debug-logs",
     po::value<bool>(&verboseDebugLogs_)->default_value(false),
     "whether to enable verbose debug logging or not")
    ("enable-gpus",
     po::value<bool>(&enableGpus_)->default_value(false),
     "whether to allow users to request GPU resources when launching a job")
    ("gpu-types",
     po::value<std::set<GpuType>>(&gpuTypes_)->default_value(std::set<GpuType>(), ""),
     "the types of GPUs available when requesting jobs - each type must match one of the GPU "
     "types available in the Slurm cluster exactly")
    ("default-gpu-brand",
     po::value<std::string>(&defaultGpuBrand_)->default_value(std::string()),
     "the default brand of GPU available when requesting jobs - used when running with "
     "Singularity")
    ("enable-gres",
     po::value<bool>(&enableGres_)->default_value(false),
     "whether to allow users to request custom GRES resources when launching a job")
    ("constraints",
     po::value<std::set<SlurmConstraint>>(&constraints_)
         ->default_value(std::set<SlurmConstraint>(), ""),
     "custom slurm options to expose when submitting a job")
    ("allow-requeue",
     po::value<bool>(&allowRequeue_)->default_value(false),
     "whether to allow jobs to be requeued by Slurm")
    ("persist-env-vars",
     po::value<bool>(&persistEnvVars_)->default_value(true),
     "whether to persist env vars as job metadata so that it is persisted across restarts")
    ("slurm-update-interval",
     po::value<std::uint32_t>(&slurmUpdateInterval_)->default_value(5),
     "interval in seconds to poll Slurm for job status")
    ("singularity-exe",
     po::value<std::string>(&singularityExe_)->default_value(kDefaultContainerProgram),
     "path to the Singularity (Apptainer) executable")
    ("resource-limit-mode",
     po::value<std::string>(&resourceLimitModeText)->default_value("last-match"),
     "how resource limits are resolved across matched profile levels (last-match, min, or "
     "max). In max mode, a config section that exists but does not set a parameter is treated "
     "as 'no limit' for that parameter.")
    ("singularity-image-directory-mode",
     po::value<std::string>(&imageDirectoryModeText)->default_value("last-match"),
     "how singularity-image-directory is resolved across matched profile levels (last-match "
     "or merge). In merge mode, directories from all matched levels are collected and "
     "deduplicated.")
    ("profile-merge-fields",
     po::value<std::string>(&mergeFieldsText)->default_value(std::string()),
     mergeFieldsHelp.c_str())
    // A hung tool would otherwise hold its request, or every later status update, for good.
    ("slurm-command-timeout-seconds",
     po::value<std::uint32_t>(&slurmCommandTimeoutSeconds_)->default_value(120),
     "the maximum time a Slurm command may run before it is killed and counted as failed, in "
     "seconds");
  // clang-format on

  core::program_options::OptionsDescription description(kProgramName, configFile);
  description.commandLine.add(options);
  description.configFile.add(options);
  const core::ProgramStatus status = core::program_options::read(
      description, argc, argv, nullptr, nullptr, /*allowUnregisteredConfigOptions=*/false,
      /*configFileHasPrecedence=*/true, /*continueAfterCheck=*/false);
  if (status.exit())
    return status;

  if (slurmServiceUser_.empty())
    return invalid("Slurm Service User is not specified");

  if (resourceLimitModeText == "min")
    resourceLimitMode_ = ResourceLimitMode::Min;
  else if (resourceLimitModeText == "max")
    resourceLimitMode_ = ResourceLimitMode::Max;
  else if (resourceLimitModeText == "last-match")
    resourceLimitMode_ = ResourceLimitMode::LastMatch;
  else
    return invalid("Invalid resource-limit-mode '" + resourceLimitModeText +
                   "' - must be one of: last-match, min, max");
  core::log::logInfoMessage("Using resource-limit-mode: " + resourceLimitModeText, ERROR_LOCATION);

  if (imageDirectoryModeText == "last-match")
    singularityImageDirectoryMerge_ = false;
  else if (imageDirectoryModeText == "merge")
    singularityImageDirectoryMerge_ = true;
  else
    return invalid("Invalid singularity-image-directory-mode '" + imageDirectoryModeText +
                   "' - must be one of: last-match, merge");
  core::log::logInfoMessage("Using singularity-image-directory-mode: " + imageDirectoryModeText,
                            ERROR_LOCATION);
  if (singularityImageDirectoryMerge_) {
    core::log::logWarningMessage(
        "singularity-image-directory-mode is deprecated; use "
        "profile-merge-fields=singularity-image-directory instead. "
        "singularity-image-directory-mode will be removed in a future release.",
        ERROR_LOCATION);
  }

  profileMergeFields_.clear();
  std::vector<std::string> pieces;
  if (!mergeFieldsText.empty())
    boost::algorithm::split(pieces, mergeFieldsText, boost::algorithm::is_any_of(","));
  for (std::string& piece : pieces) {
    boost::algorithm::trim(piece);
    if (piece.empty())
      continue;
    if (supportedProfileMergeFields().count(piece) == 0) {
      return invalid("Invalid profile-merge-fields entry '" + piece +
                     "' - must be one of: " + joined(supportedProfileMergeFields(), ", "));
    }
    profileMergeFields_.insert(piece);
  }
  if (!profileMergeFields_.empty()) {
    core::log::logInfoMessage("Using profile-merge-fields: " + joined(profileMergeFields_, ","),
                              ERROR_LOCATION);
  }
  if (singularityImageDirectoryMerge_ && profileMergeFields_.count("singularity-image-directory")) {
    core::log::logWarningMessage(
        "Both singularity-image-directory-mode=merge and "
        "profile-merge-fields=singularity-image-directory are set; the latter alone is "
        "sufficient. singularity-image-directory-mode can be removed from config.",
        ERROR_LOCATION);
  }

  if (getDefaultGpuBrand() == GpuBrand::Unknown) {
    return invalid("Found an unsupported GPU brand in gpu-brands. Supported brands are: " +
                   supportedGpuBrands());
  }
  for (const GpuType& gpuType : gpuTypes_) {
    if (gpuType.brand == GpuBrand::Unknown) {
      return invalid("Found an unsupported GPU brand in gpu-types. Supported brand are: " +
                     supportedGpuBrands());
    }
  }
  return status;
}

}  // namespace job_launcher::impls::slurm
