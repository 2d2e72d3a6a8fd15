/*
 * Turns the text fields Slurm prints for a job into the launcher's Job, and works out which file
 * Slurm really wrote the job's output to. A new Job is built by slurmJobToJob and a known one
 * refreshed by updateJobInfo; both set the status first, because the exit code and the last update
 * time depend on it. For output files, a path is first resolved to an absolute pattern and then
 * expanded with the job's id, user, name and node. The plugin name and storage path are read from
 * Options each time, so tags and paths match a job only under the settings it was submitted with.
 */
#include <slurm_plugin/SlurmJobConversion.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include <shared_core/DateTime.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/JobState.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>
#include <slurm_plugin/UserStoragePath.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

using boost::posix_time::ptime;

void addLimit(const std::string& type, const std::string& value, const JobPtr& job) {
  ResourceLimit limit;
  limit.type = type;
  limit.value = value;
  job->resourceLimits.push_back(std::move(limit));
}

// A final job's exit code: 128 plus a non-zero signal, else the script's code (maybe none).
void applyExitCode(const JobDesc& slurmJob, const JobPtr& job) {
  std::optional<int> exitCode;
  std::optional<int> signal;
  parseExitCode(fieldOr(slurmJob, JobField::ExitCode), &exitCode, &signal);
  // Signal 9 gives 137, the way a shell reports it. Signal 0 means that none was received, so the
  // script's own code counts.
  if (signal && *signal != 0)
    job->exitCode = 128 + *signal;
  else
    job->exitCode = exitCode;
}

// "cpu" and "mem" of Slurm's trackable resources, as printed ("8G" keeps its unit).
void addTresLimits(const JobDesc& slurmJob, const JobPtr& job) {
  // The requested resources stand in only when the TRES field is absent; a TRES field that is
  // present but empty still wins.
  const auto tres = slurmJob.find(JobField::TRES);
  // scontrol ends its line with a blank, which stays on the last field's value.
  const std::string text =
      trimBlanks(tres != slurmJob.end() ? tres->second : fieldOr(slurmJob, JobField::ReqTRES));
  // "cpu=4,mem=8G,node=1" yields cpuCount 4 and memory 8G; other resources are passed over, as is
  // an item that is not one name and one value.
  for (const std::string& item : splitRuns(text, ',')) {
    const std::vector<std::string> parts = splitRuns(item, '=');
    if (parts.size() != 2)
      continue;
    if (parts[0] == "cpu")
      addLimit("cpuCount", parts[1], job);
    else if (parts[0] == "mem")
      addLimit("memory", parts[1], job);
  }
}

// GPU counts of the job, untyped ("gpu:2") or typed ("gpu:tesla:2"). Slurm also prints them
// as generic resources ("gres:gpu:2" for --gpus=2, "gres/gpu:2"); the prefix says nothing
// more, so it is dropped. The field is often the last of scontrol's line, which ends in a
// blank.
void addGpuLimits(const JobDesc& slurmJob, const JobPtr& job) {
  const auto perJob = slurmJob.find(JobField::TresPerJob);
  if (perJob == slurmJob.end())
    return;
  // Each item is a copy because the prefix is cut off in place. Both spellings of the prefix are
  // five characters long.
  for (std::string item : splitRuns(trimBlanks(perJob->second), ',')) {
    if (item.rfind("gres:", 0) == 0 || item.rfind("gres/", 0) == 0)
      item.erase(0, 5);
    const std::vector<std::string> parts = splitRuns(item, ':');
    if (parts[0] != "gpu")
      continue;
    // Two parts are a count without a type, three are type and count: "gpu:tesla:2" gives 2 under
    // the resource name for "tesla". A bare "gpu" carries no count and adds no limit.
    if (parts.size() == 2)
      addLimit(gpuResourceName(std::string()), parts[1], job);
    else if (parts.size() == 3)
      addLimit(gpuResourceName(parts[1]), parts[2], job);
  }
}

// A job without a readable submit time is refused as a whole: both callers return this error. The
// job's submission time is assigned only after the check.
core::Error readSubmitTime(const JobDesc& slurmJob, const SlurmTimeZone& timeZone,
                           const JobPtr& job) {
  const ptime submitted = timeZone.toUtc(fieldOr(slurmJob, JobField::SubmitTime));
  if (submitted.is_not_a_date_time())
    return slurmError(SlurmErrorCode::InvalidResponse,
                      "Unreadable submit time of job " + fieldOr(slurmJob, JobField::JobId) + ": " +
                          fieldOr(slurmJob, JobField::SubmitTime),
                      ERROR_LOCATION);
  job->submissionTime = submitted;
  return core::Success();
}

// Splits the tag off a Slurm job name (the prefix already gone), deciding whose job it is.
void readClusterTag(const std::string& slurmName, const JobPtr& job) {
  const std::string tag = formatClusterTag(Options::getInstance().pluginName());
  job->name = slurmName;
  // Greedy on both sides: the tag is the last "cluster[" with a "]" after it, up to the last
  // "]" of the name.
  static const boost::regex tagged(R"(^(.*)(cluster\[.*\])(.*)$)");
  boost::smatch match;
  // With a plugin named "A", the name "train" bears no tag and is counted as this cluster's, while
  // "cluster[A]train" becomes "train". "cluster[B]train" belongs to another: its name stays whole
  // and its cluster is not set, so isLauncherJob is false for it.
  if (!boost::regex_match(slurmName, match, tagged)) {
    job->cluster = tag;
  } else if (match[2].str() == tag) {
    job->name = slurmName.substr(tag.size());
    // Nothing stands before or after the bracketed text, so it is the entire name a user chose,
    // not a tag in front of one. It is kept as the name.
    job->cluster = tag;
  } else if (match[1].length() == 0 && match[3].length() == 0) {
    job->cluster = tag;
  }
}

}  // namespace

std::string formatClusterTag(const std::string& pluginName) {
  return "cluster[" + pluginName + "]";
}

// Also true for a job whose name has no tag, since readClusterTag gives such a job this plugin's
// tag. To learn whether the tag was really in the name, use hasOwnClusterTag.
bool isLauncherJob(const JobPtr& job) {
  return job->cluster == formatClusterTag(Options::getInstance().pluginName());
}

// Expects the name with the launcher's prefix already removed, because the tag has to start at the
// first character. The rfind calls with position 0 are plain "starts with" tests.
bool hasOwnClusterTag(const std::string& slurmName) {
  const std::string& pluginName = Options::getInstance().pluginName();
  // The launcher always names its plugins; unnamed, the plugin tags nothing.
  if (pluginName.empty())
    return slurmName.rfind("cluster[", 0) != 0;
  return slurmName.rfind(formatClusterTag(pluginName), 0) == 0;
}

// Works on a copy, so the caller's listing keeps Slurm's own values. StdOut becomes the expanded
// path, as a pattern such as "%j" names no file that could be opened.
JobDesc metadataDescription(const JobDesc& slurmJob, const Job& job,
                            const ICommandUtils& commandUtils) {
  JobDesc described = slurmJob;
  described[JobField::UserId] = job.user;
  described[JobField::StdOut] = writtenOutputFile(job, job.stdoutFile, commandUtils);
  return described;
}

core::Error takeJobMetadata(const JobDesc& described, const MetadataLine& line, const JobPtr& job) {
  const core::Error error = updateJobMetadata(described, line, job);
  std::string status;
  std::string message;
  // The order matters: toJobStatus fills in the status that isFinalJobStatus then reads. The
  // metadata error is passed on for a job that is not over or whose state cannot be read; only a
  // finished job goes on without its record.
  if (!error || JobState::toJobStatus(described, &status, &message) || !isFinalJobStatus(status))
    return error;
  // Over when the line was read, and without a readable line (a job that failed before it ran
  // has none): it is still the user's job; only its details stay unknown, and nothing will ever
  // make them known.
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"jobId", fieldOr(described, JobField::JobId)},
                                                 {"error", error.asString()}};
    return std::string("Taking a finished job without its metadata record");
  });
  job->pluginData[JobField::PopulatedJobMetadataKey] = true;
  return core::Success();
}

// The caller's pointer is assigned at the very end, so after an error it still holds what it held
// before.
core::Error slurmJobToJob(const JobDesc& slurmJob, const SlurmTimeZone& timeZone, JobPtr* job) {
  auto converted = std::make_shared<Job>();
  converted->id = fieldOr(slurmJob, JobField::JobId);
  readClusterTag(fieldOr(slurmJob, JobField::JobName), converted);

  converted->user = fieldOr(slurmJob, JobField::UserId);
  converted->queues.push_back(fieldOr(slurmJob, JobField::Partition));
  converted->workingDirectory = fieldOr(slurmJob, JobField::WorkDir);
  const std::string nodeList = fieldOr(slurmJob, JobField::NodeList);
  // Slurm prints "(null)" for a job that has no nodes yet; the host then stays empty instead of
  // carrying that text.
  if (nodeList != "(null)")
    converted->host = nodeList;
  converted->stdoutFile = fieldOr(slurmJob, JobField::StdOut);
  converted->stderrFile = fieldOr(slurmJob, JobField::StdErr);

  core::ignore(JobState::setJobStatus(slurmJob, converted),
               "a state outside the table leaves the status empty; the watcher's next listing "
               "logs it and decides");

  addTresLimits(slurmJob, converted);
  addGpuLimits(slurmJob, converted);

  const auto group = slurmJob.find(JobField::Group);
  if (group != slurmJob.end())
    converted->group = group->second;
  // Slurm prints an exit code of 0:0 for unfinished jobs too, which would look like success if it
  // were taken over.
  if (isFinalJobStatus(converted->status))
    applyExitCode(slurmJob, converted);

  core::Error error = readSubmitTime(slurmJob, timeZone, converted);
  if (error)
    return error;
  error = getLastUpdateTime(slurmJob, converted->status, timeZone, &converted->lastUpdateTime);
  if (error)
    return error;

  *job = std::move(converted);
  return core::Success();
}

// Works on the caller's job in place, unlike slurmJobToJob: when a time cannot be read, the status
// set just before keeps its new value.
core::Error updateJobInfo(const JobDesc& slurmJob, const SlurmTimeZone& timeZone,
                          const JobPtr& job) {
  core::ignore(JobState::setJobStatus(slurmJob, job),
               "a state outside the table leaves the job's status as it was");

  core::Error error = readSubmitTime(slurmJob, timeZone, job);
  if (error)
    return error;
  error = getLastUpdateTime(slurmJob, job->status, timeZone, &job->lastUpdateTime);
  if (error)
    return error;

  // Only gaps are filled from here on: a path the job already holds takes precedence over the one
  // Slurm prints.
  if (job->stdoutFile.empty())
    job->stdoutFile = fieldOr(slurmJob, JobField::StdOut);
  if (job->stderrFile.empty())
    job->stderrFile = fieldOr(slurmJob, JobField::StdErr);
  if (job->workingDirectory.empty())
    job->workingDirectory = fieldOr(slurmJob, JobField::WorkDir);
  if (isFinalJobStatus(job->status))
    applyExitCode(slurmJob, job);
  const std::string nodeList = fieldOr(slurmJob, JobField::NodeList);
  if (job->host.empty() && !nodeList.empty())
    job->host = nodeList;
  return core::Success();
}

// Picks the latest of the job's readable times that is not in the future, starting from the submit
// time. A running job submitted at 10:00 and started at 10:05 gives 10:05, or the time of a later
// scheduler evaluation.
core::Error getLastUpdateTime(const JobDesc& slurmJob, const std::string& status,
                              const SlurmTimeZone& timeZone, ptime* time) {
  const ptime now = core::date_time::currentTimeWithMicroseconds();
  ptime latest = timeZone.toUtc(fieldOr(slurmJob, JobField::SubmitTime));

  std::vector<const std::string*> offered;
  // Until a job is over, Slurm's end time is a forecast from the time limit, so it is offered for
  // final jobs only.
  if (isFinalJobStatus(status))
    offered.push_back(&JobField::EndTime);
  // A pending job's start time is only Slurm's estimate.
  if (status != "Pending")
    offered.push_back(&JobField::StartTime);
  offered.push_back(&JobField::LastSchedEval);
  offered.push_back(&JobField::EligibleTime);

  for (const std::string* field : offered) {
    const ptime candidate = timeZone.toUtc(fieldOr(slurmJob, *field));
    // An unreadable submit time is replaced by the first offered time that can be read; after that
    // a candidate must be later than the best so far and not beyond now.
    if (latest.is_not_a_date_time())
      latest = candidate;
    else if (!candidate.is_special() && candidate > latest && candidate <= now)
      latest = candidate;
  }
  if (latest.is_not_a_date_time())
    return slurmError(SlurmErrorCode::ParseError,
                      "No readable time for job " + fieldOr(slurmJob, JobField::JobId),
                      ERROR_LOCATION);
  *time = latest;
  return core::Success();
}

// Each unwanted character becomes one blank, so the length does not change: "a/b$c" gives "a b c".
// A slash left in would split the name into directories, and "$" or a backquote would start an
// expansion wherever a shell reads the name.
std::string cleanOutputFileName(const std::string& name) {
  std::string cleaned = name;
  for (char& c : cleaned) {
    if (c == '$' || c == '`' || c == '\n' || c == '\r' || c == '/')
      c = ' ';
  }
  return cleaned;
}

namespace {

// The longest stem of a default output file name: 255 bytes less "-", a job id of up to ten
// digits and the ".out" or ".err".
constexpr std::size_t kMaxOutputStem = 255 - 1 - 10 - 4;

// Protects a literal "%" from expandOutputFilePattern, which turns the pair back into one: "50%"
// becomes "50%%" here and "50%" again there.
std::string doubledPercents(const std::string& text) {
  std::string doubled;
  for (const char c : text) {
    doubled += c;
    if (c == '%')
      doubled += '%';
  }
  return doubled;
}

// Falls back to the working directory after logging the error, so that a path can still be formed.
core::FilePath storageDirectoryOf(const Job& job, const ICommandUtils& commandUtils) {
  core::FilePath storage;
  if (core::Error error = resolveUserStorageDirectory(job.user, job.workingDirectory,
                                                      Options::getInstance().userStoragePath(),
                                                      commandUtils, &storage)) {
    core::log::logError(error, ERROR_LOCATION);
    return core::FilePath(job.workingDirectory);
  }
  return storage;
}

}  // namespace

// Builds a pattern, not a finished name: "%j" is left for the job id, so "a%b" with "out" gives "a
// b-%j.out".
std::string defaultOutputFileName(const std::string& jobName, const std::string& extension) {
  std::string stem = cleanOutputFileName(jobName);
  for (char& c : stem) {
    // A "%" in the job name could form a pattern of its own, and a single backslash switches off
    // all expansion, which would leave "%j" standing in the file name.
    if (c == '%' || c == '\\')
      c = ' ';
  }
  if (stem.size() > kMaxOutputStem) {
    std::size_t cut = kMaxOutputStem;
    // Back to the first byte of the character the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
      --cut;
    stem.resize(cut);
  }
  return stem + "-%j." + extension;
}

// Compares expanded paths, since the job may hold either the pattern or the final name. Both
// default names are tried for either output. In doubt the answer is false, which makes removeJob
// leave the file alone.
bool isDefaultSlurmOutputFile(const JobPtr& job, const std::string& path,
                              const ICommandUtils& commandUtils) {
  // The directory the submission gave Slurm: a relative storage path was completed then.
  core::FilePath storageDirectory;
  core::Error error = resolveUserStorageDirectory(job->user, job->workingDirectory,
                                                  Options::getInstance().userStoragePath(),
                                                  commandUtils, &storageDirectory);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    core::log::logErrorMessage("Failed to get user storage path.", ERROR_LOCATION);
    return false;
  }
  const std::string written = writtenOutputFile(*job, path, commandUtils);
  if (written.empty())
    return false;
  const OutputFileContext context = outputFileContext(*job);
  for (const char* extension : {"out", "err"}) {
    const std::string pattern = resolveOutputFilePath(storageDirectory.getPath(),
                                                      defaultOutputFileName(job->name, extension));
    if (written == expandOutputFilePattern(pattern, context))
      return true;
  }
  return false;
}

// The result is a pattern for expandOutputFilePattern. An absolute path keeps its directory as
// given, patterns included, and has only its file name cleaned. A relative one is cleaned as a
// whole, so "logs/a.out" becomes the single file "logs a.out" in the base directory.
std::string resolveOutputFilePath(const std::string& baseDirectory, const std::string& path) {
  const core::FilePath absolute(path);
  if (!path.empty() && absolute.isAbsolute())
    return absolute.getParent()
        .completeChildPath(cleanOutputFileName(absolute.getFilename()))
        .getPath();
  const core::FilePath completed =
      core::FilePath(baseDirectory).completeChildPath(cleanOutputFileName(path));
  if (completed.isEmpty())
    return std::string();
  // The base directory is literal text, so its percent signs are doubled, while those of the file
  // name stay live: "/data/50%" with "run-%j.out" gives "/data/50%%/run-%j.out".
  std::string directory = doubledPercents(completed.getParent().getPath());
  // The root directory already ends in a slash and must not get a second one.
  if (directory.empty() || directory.back() != '/')
    directory += '/';
  return directory + completed.getFilename();
}

// The value for "%x" has to be the name Slurm knows, so the prefix and tag that readClusterTag
// works without are put back in front of the job's name.
OutputFileContext outputFileContext(const Job& job) {
  std::string name = launcherJobNamePrefix();
  if (!Options::getInstance().pluginName().empty())
    name += formatClusterTag(Options::getInstance().pluginName());
  name += job.name;
  return OutputFileContext{job.id, job.user, slurmJobNameOption(name), firstNodeOf(job.host)};
}

// For "node[01-04,07],gpu1" the comma inside the brackets does not count, so the first entry is
// "node[01-04,07]" and the result "node01". The number is handled as text, which keeps its leading
// zero.
std::string firstNodeOf(const std::string& nodeList) {
  std::size_t end = 0;
  for (int depth = 0; end < nodeList.size(); ++end) {
    if (nodeList[end] == '[')
      ++depth;
    else if (nodeList[end] == ']')
      --depth;
    else if (nodeList[end] == ',' && depth == 0)
      break;
  }
  const std::string first = nodeList.substr(0, end);
  const std::size_t open = first.find('[');
  const std::size_t close = first.find(']', open);
  if (open == std::string::npos || close == std::string::npos)
    return first;
  const std::string range = first.substr(open + 1, close - open - 1);
  // A range without a comma or dash is taken whole, as find_first_of then returns npos: "n[5]"
  // gives "n5".
  return first.substr(0, open) + range.substr(0, range.find_first_of(",-")) +
         first.substr(close + 1);
}

// Mirrors Slurm's own file name rules, so that the result equals the name on disk. As in Slurm, a
// backslash anywhere turns off all replacement and is itself removed.
std::string expandOutputFilePattern(const std::string& pattern, const OutputFileContext& context) {
  if (pattern.find('\\') != std::string::npos) {
    std::string plain;
    for (const char c : pattern) {
      if (c != '\\')
        plain += c;
    }
    return plain;
  }
  // Pads with zeros on the left and does not shorten: id 42 with width 4 gives "0042", with width
  // 1 it stays "42".
  const auto number = [](const std::string& value, std::size_t width) {
    return value.size() >= width ? value : std::string(width - value.size(), '0') + value;
  };
  std::string written;
  std::size_t at = 0;
  while (at < pattern.size()) {
    if (pattern[at] != '%') {
      written += pattern[at++];
      continue;
    }
    if (at + 1 < pattern.size() && pattern[at + 1] == '%') {
      written += '%';
      at += 2;
      continue;
    }
    // "%", digits for a width, then the pattern letter; what does not make a pattern is kept.
    std::size_t letter = at + 1;
    while (letter < pattern.size() && pattern[letter] >= '0' && pattern[letter] <= '9')
      ++letter;
    std::size_t width = 0;
    // Stops reading digits once the value is above 10, so a long run of digits cannot overflow;
    // the width is then capped at 10, and "%25j" pads to ten characters.
    for (std::size_t digit = at + 1; digit < letter && width <= 10; ++digit)
      width = width * 10 + static_cast<std::size_t>(pattern[digit] - '0');
    width = std::min<std::size_t>(width, 10);
    const bool hasWidth = letter > at + 1;
    // The pattern ended before a letter came: "%12" leaves "2", a lone "%" stays as it is.
    if (letter >= pattern.size()) {
      // As the step daemon does: of a width with nothing after it, its last digit stays.
      written += hasWidth ? pattern.substr(letter - 1, 1) : std::string("%");
      break;
    }
    std::string value;
    bool known = true;
    switch (pattern[letter]) {
      case 'j':
      case 'J':
      case 'A':
        value = number(context.jobId, width);
        break;
      case 'a':
        // Already ten digits long, which is also the largest width, so padding does not change it.
        value = number("4294967294", width);
        break;
      case 'n':
      case 't':
        // The output belongs to the batch script, which runs as task 0 on the job's first node.
        value = number("0", width);
        break;
      case 's':
        // Text values from here on ignore a width; only the numeric ones are padded.
        value = "batch";
        break;
      case 'N':
        value = context.node;
        break;
      case 'u':
        value = context.user;
        break;
      case 'x':
        value = context.jobName;
        break;
      default:
        known = false;
    }
    if (known) {
      written += value;
      at = letter + 1;
    } else if (hasWidth) {
      // Of a width before another character, the last digit stays; that character starts
      // afresh (it may be a "%" of its own).
      written += pattern[letter - 1];
      // With id 42, "%12%j" becomes "242": the "2" is kept and the second "%" begins a pattern of
      // its own.
      at = letter;
    } else {
      // An unknown letter directly after the "%" is copied on the next round, so "%q" comes out
      // unchanged.
      written += '%';
      at = letter;
    }
  }
  return written;
}

// Gives the path on disk for the text a job holds: with storage directory "/home/u", "run-%j.out"
// of job 42 becomes "/home/u/run-42.out". An empty text stays empty, which
// isDefaultSlurmOutputFile reads as no file.
std::string writtenOutputFile(const Job& job, const std::string& file,
                              const ICommandUtils& commandUtils) {
  if (file.empty())
    return std::string();
  // An absolute path needs no base, so the storage directory is looked up for relative ones only.
  const std::string pattern =
      core::FilePath(file).isAbsolute()
          ? resolveOutputFilePath(std::string(), file)
          : resolveOutputFilePath(storageDirectoryOf(job, commandUtils).getPath(), file);
  return expandOutputFilePattern(pattern, outputFileContext(job));
}

}  // namespace job_launcher::impls::slurm
