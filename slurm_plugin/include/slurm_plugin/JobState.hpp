// How a Slurm job's state, reason and exit code become a launcher job status and status
// message. The tables know each state by its short code and its long name, exactly as Slurm
// prints them; they never change after start-up, so any thread may translate at any time.

#ifndef SLURM_PLUGIN_JOB_STATE_HPP
#define SLURM_PLUGIN_JOB_STATE_HPP

#include <string>

#include <shared_core/Error.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

class JobState {
 public:
  // Writes both outputs on success. Code 3 when "JobState" or "Reason" is missing, code 1
  // for a state not in the table; both outputs stay as they were then.
  static core::Error toJobStatus(const JobDesc& job, std::string* status,
                                 std::string* statusMessage);

  // The same, into the job's status and status message.
  static core::Error setJobStatus(const JobDesc& job, const JobPtr& launcherJob);
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_JOB_STATE_HPP
