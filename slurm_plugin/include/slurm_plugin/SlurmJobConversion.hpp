// How a Slurm job description becomes a launcher job: the cluster tag that ties a Slurm job
// to this plugin instance, the job's fields, limits, status and times (Slurm's local times
// read in the cluster's zone), and the output file names the batch script gives Slurm.
// Free functions without state; a job being filled or refreshed is owned by the caller.

#ifndef SLURM_PLUGIN_SLURM_JOB_CONVERSION_HPP
#define SLURM_PLUGIN_SLURM_JOB_CONVERSION_HPP

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include <shared_core/Error.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

class ICommandUtils;
class SlurmTimeZone;

// "cluster[" + plugin name + "]".
std::string formatClusterTag(const std::string& pluginName);

// The job's "cluster" is this plugin's tag (plugin-name option).
bool isLauncherJob(const JobPtr& job);

// Whether a Slurm job name (without the launcher's prefix) starts with this plugin's tag; with
// an empty plugin name, whether it carries no tag. Nothing else need be read of a job whose
// name says it is another plugin's.
bool hasOwnClusterTag(const std::string& slurmName);

// A new launcher job from a description that passed parseSlurmJob, with its metadata record
// read back when it needs one. A name holding another plugin's tag before or after other text
// leaves "cluster" empty. Fails with the metadata error, or code 3 for an unreadable
// "SubmitTime"; `job` is set only on success.
core::Error slurmJobToJob(const JobDesc& slurmJob, const SlurmTimeZone& timeZone,
                          const ICommandUtils& commandUtils, JobPtr* job);

// Refreshes status, times, exit code and the fields the job still lacks. Code 3 for an
// unreadable "SubmitTime", after the status was set.
core::Error updateJobInfo(const JobDesc& slurmJob, const SlurmTimeZone& timeZone,
                          const JobPtr& job);

// The latest of the job's Slurm times that is not in the future, starting from "SubmitTime":
// "EndTime" only for a final status, "StartTime" never for a pending job. Code 1, `time`
// untouched, when no time can be read.
core::Error getLastUpdateTime(const JobDesc& slurmJob, const std::string& status,
                              const SlurmTimeZone& timeZone, boost::posix_time::ptime* time);

// The name Slurm is given for a job's output file, and how it is recognised: "$", "`", "/",
// line feed and carriage return become blanks.
std::string cleanOutputFileName(const std::string& name);

// True when `path` is <storage path of the job's user>/<cleaned job name>-<id>.out or .err,
// the files Slurm writes when the job named none. A storage path that cannot be formed is
// logged and answers false.
bool isDefaultSlurmOutputFile(const JobPtr& job, const std::string& path,
                              const ICommandUtils& commandUtils);

// An absolute `path` keeps its directory; anything else lands directly in `baseDirectory`.
// Either way only the file name is cleaned.
std::string resolveOutputFilePath(const std::string& baseDirectory, const std::string& path);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_JOB_CONVERSION_HPP
