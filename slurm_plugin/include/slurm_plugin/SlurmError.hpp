// The error category "slurm" of every Slurm-plugin error, and how a failed tool run becomes
// one.

#ifndef SLURM_PLUGIN_SLURM_ERROR_HPP
#define SLURM_PLUGIN_SLURM_ERROR_HPP

#include <string>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>

namespace job_launcher::impls::slurm {

// Code 6 has no text of its own (nor has any value outside the list): its errors always carry
// their message.
enum class SlurmErrorCode {
  NoError = 0,
  ParseError = 1,
  JobNotFound = 2,
  InvalidResponse = 3,
  InvalidRequest = 4,
  ResponseTruncated = 5,
  // A job's metadata record could not be read from its output file.
  JobMetadataUnavailable = 6,
  CommandFailed = 7,
  CommandNotFound = 8,
  // A job's Slurm record does not read as that one job (its own texts hold line breaks or
  // field names): it tells neither which job it is nor whose.
  UntrustedRecord = 9,
};

class SlurmErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// The one process-wide instance.
const boost::system::error_category& slurmErrorCategory();

boost::system::error_code slurmErrorCode(SlurmErrorCode code);

// An error of the category, with `message` (the category's text alone when it is empty).
core::Error slurmError(SlurmErrorCode code, const core::ErrorLocation& location);
core::Error slurmError(SlurmErrorCode code, const std::string& message,
                       const core::ErrorLocation& location);
core::Error slurmError(SlurmErrorCode code, const std::string& message, const core::Error& cause,
                       const core::ErrorLocation& location);

// The error of a tool that printed nothing on standard output and exited with `exitCode`:
// InvalidRequest when Slurm said "Requested node configuration is not available";
// CommandNotFound for exit code 127 from a shell that found no tool; otherwise CommandFailed
// with the error output in its message.
core::Error slurmCommandError(const std::string& errorOutput, int exitCode,
                              const core::ErrorLocation& location);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_ERROR_HPP
