#include <slurm_plugin/JobState.hpp>

#include <map>
#include <optional>

#include <shared_core/Logger.hpp>

#include <slurm_plugin/SlurmError.hpp>

namespace job_launcher::impls::slurm {

namespace {

const std::map<std::string, std::string>& statusTable() {
  static const std::map<std::string, std::string> table = {
      {"BF", "Failed"},    {"BOOT_FAIL", "Failed"},
      {"CA", "Canceled"},  {"CANCELLED", "Canceled"},
      {"CD", "Finished"},  {"COMPLETED", "Finished"},
      {"CF", "Pending"},   {"CONFIGURING", "Pending"},
      {"CG", "Running"},   {"COMPLETING", "Running"},
      {"DL", "Failed"},    {"DEADLINE", "Failed"},
      {"F", "Failed"},     {"FAILED", "Failed"},
      {"NF", "Failed"},    {"NODE_FAIL", "Failed"},
      {"OOM", "Failed"},   {"OUT_OF_MEMORY", "Failed"},
      {"PD", "Pending"},   {"PENDING", "Pending"},
      {"PR", "Failed"},    {"PREEMPTED", "Failed"},
      {"R", "Running"},    {"RUNNING", "Running"},
      {"RD", "Pending"},   {"RESV_DEL_HOLD", "Pending"},
      {"SI", "Running"},   {"SIGNALING", "Running"},
      {"ST", "Suspended"}, {"STOPPED", "Suspended"},
      {"S", "Suspended"},  {"SUSPENDED", "Suspended"},
      {"TO", "Failed"},    {"TIMEOUT", "Failed"},
  };
  return table;
}

const std::map<std::string, std::string>& reasonTable() {
  static const std::map<std::string, std::string> table = {
      {"BF", "Failed to launch job"},
      {"BOOT_FAIL", "Failed to launch job"},
      {"CF", "Configuring resources"},
      {"CONFIGURING", "Configuring resources"},
      {"CG", "Completing"},
      {"COMPLETING", "Completing "},
      {"DL", "Terminated due to job deadline"},
      {"DEADLINE", "Terminated due to job deadline"},
      {"NF", "Terminated due to node failure"},
      {"NODE_FAIL", "Terminated due to node failure"},
      {"OOM", "Terminated due to an out of memory error"},
      {"OUT_OF_MEMORY", "Terminated due to an out of memory error"},
      {"PR", "Job was preempted"},
      {"PREEMPTED", "Job was preempted"},
      {"RD", "Job is on hold"},
      {"RESV_DEL_HOLD", "Job is on hold"},
      {"SI", "Job is being signaled"},
      {"SIGNALING", "Job is being signaled"},
      {"ST", "Job is stopped and CPUs are retained"},
      {"STOPPED", "Job is stopped and CPUs are retained"},
      {"S", "Job is stopped and CPUs have been released"},
      {"SUSPENDED", "Job is stopped and CPUs have been released"},
      {"TO", "Terminated due to time limit"},
      {"TIMEOUT", "Terminated due to time limit"},
  };
  return table;
}

// Built at start-up, before any thread can translate.
[[maybe_unused]] const bool tablesBuilt = (statusTable(), reasonTable(), true);

}  // namespace

core::Error JobState::toJobStatus(const JobDesc& job, std::string* status,
                                  std::string* statusMessage) {
  const auto state = job.find(JobField::JobState);
  const auto reason = job.find(JobField::Reason);
  if (state == job.end() || reason == job.end())
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  const auto entry = statusTable().find(state->second);
  if (entry == statusTable().end())
    return slurmError(SlurmErrorCode::ParseError, ERROR_LOCATION);

  std::string newStatus = entry->second;
  std::string message;
  if (const auto text = reasonTable().find(state->second); text != reasonTable().end())
    message = text->second;
  if (reason->second != "None") {
    if (!message.empty())
      message += " - ";
    message += "Reason: " + reason->second;
  }

  if (newStatus == "Canceled" || newStatus == "Failed") {
    std::optional<int> exitCode;
    std::optional<int> signal;
    const auto exitText = job.find(JobField::ExitCode);
    if (exitText != job.end())
      parseExitCode(exitText->second, &exitCode, &signal);
    if (newStatus == "Canceled" && !exitCode) {
      // Reported but not fatal: the job is judged by its signal alone.
      core::log::logWarningMessage(
          "Unreadable Slurm exit code for job " +
              (job.count(JobField::JobId) ? job.at(JobField::JobId) : std::string()) +
              "; counted as 0",
          ERROR_LOCATION);
    }
    // A job that was given nodes has run, so its cancel killed it, even when Slurm lost its
    // exit status: a job cancelled while suspended can end as 0:0. Only a job cancelled
    // before it ran stays "Canceled".
    const auto nodes = job.find(JobField::NodeList);
    const bool ran = nodes != job.end() && !nodes->second.empty() && nodes->second != "(null)";
    if (newStatus == "Canceled" && (ran || exitCode.value_or(0) != 0 || signal.value_or(0) != 0))
      newStatus = "Killed";
    if (newStatus == "Failed" && signal && *signal == 0)
      newStatus = "Finished";
  }

  *status = std::move(newStatus);
  *statusMessage = std::move(message);
  return core::Success();
}

core::Error JobState::setJobStatus(const JobDesc& job, const JobPtr& launcherJob) {
  return toJobStatus(job, &launcherJob->status, &launcherJob->statusMessage);
}

}  // namespace job_launcher::impls::slurm
