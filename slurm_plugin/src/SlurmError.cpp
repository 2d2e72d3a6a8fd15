/*
 * Defines the error category for Slurm and the helpers that build errors in it. slurmErrorCode
 * ties a SlurmErrorCode to the single category object, and the slurmError overloads add a message,
 * a cause or both. slurmCommandError picks the code for a failed tool from its exit status and
 * error output.
 */
#include <slurm_plugin/SlurmError.hpp>

#include <boost/regex.hpp>

namespace job_launcher::impls::slurm {

const char* SlurmErrorCategory::name() const noexcept {
  return "slurm";
}

std::string SlurmErrorCategory::message(int code) const {
  switch (static_cast<SlurmErrorCode>(code)) {
    case SlurmErrorCode::NoError:
      return "Success";
    case SlurmErrorCode::ParseError:
      return "Failed to parse response from Slurm command";
    case SlurmErrorCode::JobNotFound:
      return "Requested job could not be found";
    case SlurmErrorCode::InvalidResponse:
      return "An invalid response was received from Slurm";
    case SlurmErrorCode::InvalidRequest:
      return "An invalid request was received from the user";
    case SlurmErrorCode::ResponseTruncated:
      return "Slurm response was truncated";
    case SlurmErrorCode::CommandFailed:
      return "Slurm command exited due to an unknown error";
    case SlurmErrorCode::CommandNotFound:
      return "Slurm command could not be found";
    case SlurmErrorCode::UntrustedRecord:
      return "Slurm's record of the job cannot be trusted";
    // Has no text of its own and yields an empty string, like an unknown code. With no default
    // label, compilers can warn when a new enumerator is not handled here.
    case SlurmErrorCode::JobMetadataUnavailable:
      break;
  }
  return std::string();
}

// One object serves the whole process, because Boost tells such categories apart by address: codes
// built on a second instance would not compare equal.
const boost::system::error_category& slurmErrorCategory() {
  static const SlurmErrorCategory category;
  return category;
}

boost::system::error_code slurmErrorCode(SlurmErrorCode code) {
  return boost::system::error_code(static_cast<int>(code), slurmErrorCategory());
}

core::Error slurmError(SlurmErrorCode code, const core::ErrorLocation& location) {
  return core::Error(slurmErrorCode(code), location);
}

// An empty message selects the constructor without one, so the error is not given a blank text.
core::Error slurmError(SlurmErrorCode code, const std::string& message,
                       const core::ErrorLocation& location) {
  return message.empty() ? slurmError(code, location)
                         : core::Error(slurmErrorCode(code), message, location);
}

core::Error slurmError(SlurmErrorCode code, const std::string& message, const core::Error& cause,
                       const core::ErrorLocation& location) {
  return message.empty() ? core::Error(slurmErrorCode(code), cause, location)
                         : core::Error(slurmErrorCode(code), message, cause, location);
}

// Meant for a tool that has failed; it yields an error even for exit code 0. The checks run from
// the most specific to the general: an unavailable node configuration is the request's fault
// whatever the exit code, then comes a missing tool, then CommandFailed.
core::Error slurmCommandError(const std::string& errorOutput, int exitCode,
                              const core::ErrorLocation& location) {
  static const boost::regex unavailable("Requested node configuration is not available");
  static const boost::regex notFound("No such file or directory|not found");

  if (boost::regex_search(errorOutput, unavailable))
    return core::Error(slurmErrorCode(SlurmErrorCode::InvalidRequest), location);

  // 127 is the shell's status for a command it could not find. Both signs are required, since a
  // tool that ran may print "not found" about something else: exit code 1 with that text is
  // reported as CommandFailed.
  if (exitCode == 127 && boost::regex_search(errorOutput, notFound)) {
    const boost::system::error_code code = slurmErrorCode(SlurmErrorCode::CommandNotFound);
    return core::Error(
        code,
        code.message() + ": " + errorOutput +
            " - the shell could not execute the command (exit status 127), most likely because "
            "the Slurm CLI tools are missing or not executable on this host. Check "
            "slurm-bin-path in launcher.slurm.conf if set (and that its filesystem is mounted), "
            "or PATH otherwise; other causes such as a broken symlink or missing loader are "
            "possible.",
        location);
  }

  const boost::system::error_code failed = slurmErrorCode(SlurmErrorCode::CommandFailed);
  if (!errorOutput.empty())
    return core::Error(failed, failed.message() + ": " + errorOutput, location);
  return core::Error(failed, location);
}

}  // namespace job_launcher::impls::slurm
