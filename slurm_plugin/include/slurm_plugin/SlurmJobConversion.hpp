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

#include <slurm_plugin/JobMetadata.hpp>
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

// A new launcher job from a description that passed parseSlurmJob. Nothing is read: a job that
// needs its metadata line (needsJobMetadata) gets it from the line read for
// metadataDescription and taken with takeJobMetadata. A name holding another plugin's tag
// before or after other text leaves "cluster" empty. Code 3 for an unreadable "SubmitTime";
// `job` is set only on success.
core::Error slurmJobToJob(const JobDesc& slurmJob, const SlurmTimeZone& timeZone, JobPtr* job);

// What the metadata line of `job` is read for (readJobMetadataLine): `slurmJob` with the job's
// user and, as its output, the file Slurm writes for the job (the record's path may still hold
// patterns that only the step daemon expands).
JobDesc metadataDescription(const JobDesc& slurmJob, const Job& job,
                            const ICommandUtils& commandUtils);

// Takes into `job` the line read for `described` (updateJobMetadata). A job that `described`
// shows over and whose line could not be read (one that failed before it ran has none) is
// taken without its details and marked so that it is never read again; otherwise the error
// stands and the job stays unmarked.
core::Error takeJobMetadata(const JobDesc& described, const MetadataLine& line, const JobPtr& job);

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

// The file name Slurm is given when the job names no output file: "<stem>-%j.<extension>",
// the stem being the cleaned job name without "%" and "\\" (which Slurm would read as a
// pattern, or as the end of all patterns), cut to 240 bytes (never inside a UTF-8 character)
// so that the name Slurm writes, with any job id, fits a file name of 255 bytes.
std::string defaultOutputFileName(const std::string& jobName, const std::string& extension);

// True when `path` names the file Slurm writes for the default output or error file of the
// job (in the storage path of the job's user). A storage path that cannot be formed is logged
// and answers false.
bool isDefaultSlurmOutputFile(const JobPtr& job, const std::string& path,
                              const ICommandUtils& commandUtils);

// The output file pattern given to Slurm: an absolute `path` keeps its directory; anything
// else lands directly in `baseDirectory`, whose "%" are doubled (it names a directory, not a
// pattern). Either way only the file name is cleaned.
std::string resolveOutputFilePath(const std::string& baseDirectory, const std::string& path);

// What Slurm's step daemon puts in place of a file name pattern for a job's batch step.
struct OutputFileContext {
  std::string jobId;
  std::string user;
  // The job's name as Slurm knows it (slurmJobNameOption of the prefixed name).
  std::string jobName;
  // The node of the batch step: the first of the job's node list; empty before it has one.
  std::string node;
};

// The context of a launcher job (its id, user, name and host).
OutputFileContext outputFileContext(const Job& job);

// The first host of a Slurm node list ("n[01-04],m" gives "n01").
std::string firstNodeOf(const std::string& nodeList);

// The file the step daemon writes for `pattern`, as it expands it: a "\\" anywhere turns
// every pattern off and is itself removed; otherwise "%%" is "%", and "%" with an optional
// width (at most 10) and one of "j", "J", "A" (the job id: no array), "a" (4294967294, no
// array task), "n", "t" (0), "s" ("batch"), "N" (the node), "u" (the user), "x" (the job's
// name) is replaced, numbers padded with zeros to the width. Any other "%" stays as it is.
std::string expandOutputFilePattern(const std::string& pattern, const OutputFileContext& context);

// The file Slurm writes for one of the job's output files (its stdoutFile or stderrFile as
// stored: a caller's text, or the path a Slurm record holds, which may still hold patterns):
// the pattern resolveOutputFilePath makes of it under the user's storage directory, expanded
// for the job. Empty for an empty text; a storage directory that cannot be formed is logged
// and the working directory stands in.
std::string writtenOutputFile(const Job& job, const std::string& file,
                              const ICommandUtils& commandUtils);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_JOB_CONVERSION_HPP
