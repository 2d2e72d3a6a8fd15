// The two start-up probes of the cluster: the Slurm version and the container runtime on its
// nodes. Neither fails the plugin; both only log.

#include <slurm_plugin/SlurmApi.hpp>

#include <regex>

#include <boost/algorithm/string/trim.hpp>

#include <shared_core/Logger.hpp>

#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/Options.hpp>

namespace job_launcher::impls::slurm {

namespace {

const std::string& unsupportedVersionWarning() {
  static const std::string text =
      "Using another version of Slurm may result in unexpected behaviour.";
  return text;
}

constexpr char kDetectionFailed[] =
    "Failed to detect Singularity/Apptainer instance. Environment variables may have an "
    "inaccurate prefix.";

}  // namespace

std::vector<std::string> getSupportedSlurmVersions() {
  static const std::vector<std::string> versions = {"26.05", "25.11", "25.05", "24.11", "24.05",
                                                    "23.11", "23.02", "22.05", "21.08", "20.11"};
  return versions;
}

std::string supportedVersionsMessage(const std::vector<std::string>& versions) {
  if (versions.empty())
    return std::string();
  std::string message = "Supported versions: ";
  for (std::size_t i = 0; i < versions.size(); ++i)
    message += (i == 0 ? "" : ", ") + versions[i];
  return message + ". " + unsupportedVersionWarning();
}

bool isSupportedVersion(const std::string& version, const std::vector<std::string>& versions) {
  for (const std::string& supported : versions) {
    // The release's dots stay wildcards, and the pattern is not anchored: patch levels and
    // distribution prefixes ("slurm-wlm 23.11.4") pass.
    const std::regex pattern("slurm.* " + supported, std::regex::ECMAScript);
    if (std::regex_search(version, pattern))
      return true;
  }
  return false;
}

void SlurmApi::checkVersion() {
  const std::string supported = supportedVersionsMessage(getSupportedSlurmVersions());
  SlurmCommand command = SlurmCommand::scontrolCommand();
  command.arguments().push_back(slurmArgVersion());
  core::system::ProcessResult result;
  result.exitCode = -1;
  const core::Error error = commandUtils_->runProcess(slurmToolPath(command.tool()), "*",
                                                      command.arguments(), &result, true);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    core::log::logWarningMessage("Failed to check Slurm version. " + supported, ERROR_LOCATION);
  }
  if (!result.stderrText.empty()) {
    core::log::logWarningMessage("Error while checking Slurm version: " + result.stderrText,
                                 ERROR_LOCATION);
    return;
  }
  if (error)
    return;

  const std::string version = boost::algorithm::trim_copy(result.stdoutText);
  if (version.empty()) {
    core::log::logWarningMessage("Failed to check Slurm version. " + supported, ERROR_LOCATION);
  } else if (!isSupportedVersion(version, getSupportedSlurmVersions())) {
    core::log::logWarningMessage(
        "The current version of Slurm (" + version + ") is unsupported. " + supported,
        ERROR_LOCATION);
  }
}

void SlurmApi::detectContainerProgram(const std::string& exe) {
  if (containerProgram_ != ContainerProgram::Unknown)
    return;
  SlurmCommand command = SlurmCommand::srunCommand();
  command.arguments().push_back(keyValueArgument(slurmArgImmediate(), "30"));
  command.arguments().push_back(
      keyValueArgument(slurmArgSrunJobName(), "vexmoor-apptainer-detect"));
  command.arguments().push_back(exe);
  command.arguments().push_back(slurmArgVersion());
  core::system::ProcessResult result;
  result.exitCode = -1;
  const core::Error error = commandUtils_->runProcess(slurmToolPath(command.tool()),
                                                      Options::getInstance().slurmServiceUser(),
                                                      command.arguments(), &result, true);
  if (error) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return std::string(kDetectionFailed) + error.asString();
    });
    return;
  }
  if (result.exitCode != 0 || !result.stderrText.empty()) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return std::string(kDetectionFailed) + " Exit code: " + std::to_string(result.exitCode) +
             ". Error: " + result.stderrText + ". Output: " + result.stdoutText;
    });
    return;
  }
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
    return "Singularity/Apptainer detection command output: " + result.stdoutText;
  });
  if (result.stdoutText.find("apptainer") != std::string::npos) {
    containerProgram_ = ContainerProgram::Apptainer;
    core::log::logDebugMessage("Detected Apptainer instance.");
  } else if (result.stdoutText.find("singularity") != std::string::npos) {
    containerProgram_ = ContainerProgram::Singularity;
    core::log::logDebugMessage("Detected Singularity instance.");
  } else {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return "Failed to detect Singularity/Apptainer instance. Container environment variables "
             "may have an inaccurate prefix. Output: " +
             result.stdoutText;
    });
  }
}

}  // namespace job_launcher::impls::slurm
