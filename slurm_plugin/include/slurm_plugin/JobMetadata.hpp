// The job metadata record: what a launcher job holds that Slurm does not keep (arguments,
// command, executable, image, mounts, standard input, tags, constraints, group, environment),
// written as "key=value;" fields, Base64-encoded, and printed by the batch script as the
// first line of the job's standard output. After a restart the plugin reads that line back,
// as the job's user and off the listing's way, and fills in what the rebuilt job lacks.
//
// In the record the separators "," and ";" and the "=" after each key are literal; every text
// from the job is escaped ("%" → "%p", "," → "%c", ";" → "%s", "=" → "%e"). List items
// (arguments, tags, constraints, environment) and the mount list carry one more escaping
// level, which each reader removes exactly once.

#ifndef SLURM_PLUGIN_JOB_METADATA_HPP
#define SLURM_PLUGIN_JOB_METADATA_HPP

#include <functional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <core/system/Process.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

class SlurmApi;

// The record's escaping of one value. Decoding reads "%p" and "%%" as "%", "%c" as ",", "%s"
// as ";", "%e" as "=", "%X" as X for any other X, and keeps a final lone "%"; a produced "%"
// never starts another escape.
std::string escapeMetadataValue(const std::string& text);
std::string unescapeMetadataValue(const std::string& text);

// Appends the items of a ","-separated list, each decoded once; runs of "," count as one and
// empty items are dropped (so an empty argument or tag does not survive the record).
void splitMetadataList(const std::string& list, std::vector<std::string>* items);

// The host path of a mount source: only a host source with a non-empty path has one. Code 4
// otherwise, naming the destination or the unsupported kind.
core::Result<std::string> getMountSourcePath(const MountSource& source,
                                             const std::string& destination);

// "type:source:destination:ro|rw" per mount, joined by ","; empty when any mount has no host
// path (that error is logged).
std::string marshalMounts(const std::vector<Mount>& mounts);

// The Base64 line the batch script prints. "env=" only with persist-env-vars on. Never fails.
std::string marshalJobMetadata(const JobPtr& job);

// Parses a metadata line (a trailing line end is allowed) into `job`: "Command", "Exe",
// "Image", "Mounts", "StdIn" and "Group" decoded; "Arguments", "Tags", "VexmoorConstraints"
// and "Environment" as their raw list texts. Code 1 naming "JobId" of `job` when the line is
// empty or not Base64 (the decoder's error as cause); nothing is stored then.
core::Error populateJobMetadata(const std::string& line, JobDesc* job);

// The host mounts of a decoded mount list. Any malformed item or type other than "host" is
// logged (ERROR) and gives no mounts at all.
std::vector<Mount> unmarshalMounts(const std::string& mounts);

// "UserId", "StdOut" and "JobId" of `job`; code 3 naming the first one missing.
core::Result<JobDesc> getMetadataRetrievalParams(const JobDesc& job);

// What reading a job's metadata line gave: the line, or the error of the attempt.
using MetadataLine = core::Result<std::string>;
using MetadataLineHandler = std::function<void(const MetadataLine& line)>;

// Whether the metadata line of `launcherJob`, as `job` describes it now, is to be read: not
// once it is marked with "PopulatedJobMetadataKey", nor for a description without a state
// (DEBUG "Job state not found in Slurm Job Description.") or of a pending job, whose output
// file does not exist yet.
bool needsJobMetadata(const JobDesc& job, const Job& launcherJob);

// Reads the metadata line of the job `job` describes ("UserId", "StdOut" and "JobId":
// getMetadataRetrievalParams) with `slurmApi`'s first-line read, as the user "UserId" names
// before its "(uid)". `done` gets the line once, on a thread of the I/O context, or on this one
// at once: code 3 naming the first field missing (logged), code 1 when "UserId" names no user,
// code 6 when the file cannot be read, with a system error as cause whose code is head's exit
// status (-1: it could not run) and whose description names the file, the user and head's error
// output, itself caused by the runner's error (or why it cut the read off) when there is one.
void readJobMetadataLine(SlurmApi& slurmApi, const JobDesc& job, const MetadataLineHandler& done);

// Fills what `launcherJob` lacks from the line read for `job` (readJobMetadataLine), once: the
// read's own error when there is no line; after a success the mark is set. A failed attempt
// leaves no mark, though lists read before a malformed constraint or environment item (code 1)
// stay in the job. The caller owns the job.
core::Error updateJobMetadata(const JobDesc& job, const MetadataLine& line,
                              const JobPtr& launcherJob);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_JOB_METADATA_HPP
