// The job metadata record: what a launcher job holds that Slurm does not keep (arguments,
// command, executable, image, mounts, standard input, tags, constraints, group, environment),
// written as "key=value;" fields, Base64-encoded, and printed by the batch script as the
// first line of the job's standard output. After a restart the plugin reads that line back,
// as the job's user, and fills in what the rebuilt job lacks.
//
// In the record the separators "," and ";" and the "=" after each key are literal; every text
// from the job is escaped ("%" → "%p", "," → "%c", ";" → "%s", "=" → "%e"). List items
// (arguments, tags, constraints, environment) and the mount list carry one more escaping
// level, which each reader removes exactly once.

#ifndef SLURM_PLUGIN_JOB_METADATA_HPP
#define SLURM_PLUGIN_JOB_METADATA_HPP

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls::slurm {

class ICommandUtils;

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

// The first line of `outputFile`, read by "head -n1" run as `user`. On a non-zero exit (or a
// run that could not start: status -1) a system error with the exit status as code, naming
// the file, the user and head's error output, with the runner's error as cause when it gave one.
core::Error readJobMetadata(const std::string& user, const std::string& outputFile,
                            const ICommandUtils& commandUtils, std::string* line);

// Reads the record of the job described by `params` (getMetadataRetrievalParams) into
// `metadata`, which starts as `params` with the list and text fields empty. Code 1 when
// "UserId" names no user, code 6 (the read's error as cause) when the file cannot be read.
core::Error populateJobMetadata(const JobDesc& params, const ICommandUtils& commandUtils,
                                JobDesc* metadata);

// Fills what `launcherJob` lacks from its record, once: a job marked with
// "PopulatedJobMetadataKey" or still pending reads nothing; after a success the mark is set.
// A failed attempt leaves no mark (the next call tries again), though lists read before a
// malformed constraint or environment item (code 1) stay in the job. The caller owns the job.
core::Error updateJobMetadata(const JobDesc& job, const ICommandUtils& commandUtils,
                              const JobPtr& launcherJob);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_JOB_METADATA_HPP
