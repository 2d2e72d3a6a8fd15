#include <slurm_plugin/JobMetadata.hpp>

#include <utility>

#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>

#include <core/Base64.hpp>
#include <core/StringUtils.hpp>

#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/JobState.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmError.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

constexpr char kArgsKey[] = "args=";
constexpr char kCommandKey[] = "cmd=";
constexpr char kEnvironmentKey[] = "env=";
constexpr char kExeKey[] = "exe=";
constexpr char kTagsKey[] = "tags=";
constexpr char kStdInKey[] = "stdin=";
constexpr char kConstraintsKey[] = "con=";
constexpr char kGroupKey[] = "group=";
constexpr char kImageKey[] = "image=";
constexpr char kMountsKey[] = "mounts=";

constexpr std::size_t kMountParts = 4;

// How a record field is kept in the job description. Lists stay raw so that each of their
// two escaping levels is removed exactly once: the list's items by splitMetadataList, the
// texts inside an item by its own reader.
struct RecordField {
  const char* key;
  const std::string& field;
  bool decoded;
};

const std::vector<RecordField>& recordFields() {
  static const std::vector<RecordField> fields = {
      {kArgsKey, JobField::Arguments, false},
      {kCommandKey, JobField::Command, true},
      {kEnvironmentKey, JobField::Environment, false},
      {kExeKey, JobField::Exe, true},
      {kTagsKey, JobField::Tags, false},
      {kStdInKey, JobField::StdIn, true},
      {kConstraintsKey, JobField::VexmoorConstraints, false},
      {kGroupKey, JobField::Group, true},
      {kImageKey, JobField::Image, true},
      {kMountsKey, JobField::Mounts, true},
  };
  return fields;
}

// The escaped items joined by ",".
std::string joinEscaped(const std::vector<std::string>& items) {
  std::vector<std::string> escaped;
  for (const std::string& item : items)
    escaped.push_back(escapeMetadataValue(item));
  return core::string_utils::join(escaped, ",");
}

// Each pair as escape(escape(name) "=" escape(value)), joined by ",".
template <typename Pairs, typename Name, typename Value>
std::string joinEscapedPairs(const Pairs& pairs, Name name, Value value) {
  std::string list;
  bool first = true;
  for (const auto& pair : pairs) {
    if (!first)
      list += ',';
    first = false;
    list += escapeMetadataValue(escapeMetadataValue(name(pair)) + "=" +
                                escapeMetadataValue(value(pair)));
  }
  return list;
}

void addField(const char* key, const std::string& value, std::string* record) {
  *record += key;
  *record += value;
  *record += ';';
}

core::Error unreadableRecord(const JobDesc& job, SlurmErrorCode code, const core::Error& cause,
                             const core::ErrorLocation& location) {
  const std::string message = "Failed to get job metadata line for job " +
                              fieldOr(job, JobField::JobId) + ". Some job details may be missing.";
  return cause ? slurmError(code, message, cause, location) : slurmError(code, message, location);
}

core::Error malformedItem(const char* kind, const JobPtr& job, const std::string& item,
                          const core::ErrorLocation& location) {
  return slurmError(SlurmErrorCode::ParseError,
                    std::string("Unexpected format for \"") + kind +
                        "\" field in job metadata for job " + job->id + ": " + item,
                    location);
}

struct MountSourcePathVisitor {
  const std::string& destination;

  core::Result<std::string> fail(const std::string& message) const {
    return core::unexpected(slurmError(SlurmErrorCode::InvalidRequest, message, ERROR_LOCATION));
  }

  core::Result<std::string> operator()(const HostMount& mount) const {
    if (mount.path.empty())
      return fail("Empty mount source path provided for destination " + destination);
    return mount.path;
  }
  core::Result<std::string> operator()(const NfsMount&) const {
    return fail("Slurm plugin does not support NFS mounts.");
  }
  core::Result<std::string> operator()(const CephFsMount&) const {
    return fail("Slurm plugin does not support CephFs mounts.");
  }
  core::Result<std::string> operator()(const GlusterFsMount&) const {
    return fail("Slurm plugin does not support GlusterFs mounts.");
  }
  core::Result<std::string> operator()(const AzureFileMount&) const {
    return fail("Slurm plugin does not support AzureFile mounts.");
  }
  core::Result<std::string> operator()(const PassthroughMount&) const {
    return fail("Slurm plugin does not support Passthrough mounts.");
  }
};

}  // namespace

std::string escapeMetadataValue(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  // One pass gives the same result as the four substitutions in turn ("%" first), since each
  // escape's own "%" is never escaped again.
  for (const char c : text) {
    switch (c) {
      case '%':
        escaped += "%p";
        break;
      case ',':
        escaped += "%c";
        break;
      case ';':
        escaped += "%s";
        break;
      case '=':
        escaped += "%e";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string unescapeMetadataValue(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      decoded += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'p':
        decoded += '%';
        break;
      case 'c':
        decoded += ',';
        break;
      case 's':
        decoded += ';';
        break;
      case 'e':
        decoded += '=';
        break;
      default:
        decoded += next;
    }
  }
  return decoded;
}

void splitMetadataList(const std::string& list, std::vector<std::string>* items) {
  for (const std::string& item : splitNonEmpty(list, ','))
    items->push_back(unescapeMetadataValue(item));
}

core::Result<std::string> getMountSourcePath(const MountSource& source,
                                             const std::string& destination) {
  if (!source.typedSource)
    return core::unexpected(slurmError(SlurmErrorCode::InvalidRequest,
                                       "No mount source provided for destination " + destination,
                                       ERROR_LOCATION));
  return std::visit(MountSourcePathVisitor{destination}, *source.typedSource);
}

std::string marshalMounts(const std::vector<Mount>& mounts) {
  std::vector<std::string> items;
  for (const Mount& mount : mounts) {
    core::Result<std::string> path = getMountSourcePath(mount.mountSource, mount.mountPath);
    if (!path) {
      core::log::logErrorMessage(
          "Error encountered while getting mount source path while marshalling mounts: " +
              path.error().getSummary(),
          ERROR_LOCATION);
      return std::string();
    }
    items.push_back(mount.mountSource.type + ":" + *path + ":" + mount.mountPath + ":" +
                    (mount.readOnly ? "ro" : "rw"));
  }
  return core::string_utils::join(items, ",");
}

std::string marshalJobMetadata(const JobPtr& job) {
  const std::string arguments = joinEscaped(job->args);
  std::string environment;
  if (Options::getInstance().persistEnvVars()) {
    environment = joinEscapedPairs(
        job->environment, [](const auto& variable) { return variable.first; },
        [](const auto& variable) { return variable.second; });
  }
  const std::string tags = joinEscaped(job->tags);
  const std::string constraints = joinEscapedPairs(
      job->placementConstraints, [](const PlacementConstraint& c) { return c.name; },
      [](const PlacementConstraint& c) { return c.value; });

  std::string record;
  if (!job->args.empty())
    addField(kArgsKey, arguments, &record);
  if (!job->command.empty())
    addField(kCommandKey, escapeMetadataValue(job->command), &record);
  if (!job->exe.empty())
    addField(kExeKey, escapeMetadataValue(job->exe), &record);
  if (job->container)
    addField(kImageKey, escapeMetadataValue(job->container->image), &record);
  if (!job->mounts.empty())
    addField(kMountsKey, escapeMetadataValue(marshalMounts(job->mounts)), &record);
  if (!job->stdin.empty())
    addField(kStdInKey, escapeMetadataValue(job->stdin), &record);
  if (!job->tags.empty())
    addField(kTagsKey, tags, &record);
  if (!job->placementConstraints.empty())
    addField(kConstraintsKey, constraints, &record);
  if (!job->group.empty())
    addField(kGroupKey, escapeMetadataValue(job->group), &record);
  if (!environment.empty())
    addField(kEnvironmentKey, environment, &record);

  std::string line;
  core::ignore(core::base64::encode(record, &line), "encoding a string in memory cannot fail");
  return line;
}

core::Error populateJobMetadata(const std::string& line, JobDesc* job) {
  // The shell's line end follows the Base64 text in the output file; it is not part of it.
  const std::string text = trimBlanks(line);
  if (text.empty())
    return unreadableRecord(*job, SlurmErrorCode::ParseError, core::Success(), ERROR_LOCATION);

  std::string record;
  core::Error error = core::base64::decode(text, &record);
  if (error || record.empty())
    return unreadableRecord(*job, SlurmErrorCode::ParseError, error, ERROR_LOCATION);

  std::size_t start = 0;
  while (start <= record.size()) {
    const std::size_t stop = std::min(record.find(';', start), record.size());
    const std::string piece = record.substr(start, stop - start);
    start = stop + 1;

    const std::size_t equals = piece.find('=');
    const std::string key =
        equals == std::string::npos ? std::string() : piece.substr(0, equals + 1);
    const std::string value = equals == std::string::npos ? piece : piece.substr(equals + 1);
    bool known = false;
    for (const RecordField& field : recordFields()) {
      if (key == field.key) {
        (*job)[field.field] = field.decoded ? unescapeMetadataValue(value) : value;
        known = true;
        break;
      }
    }
    if (!known && !key.empty() && value.empty())
      core::log::logWarningMessage(
          "Unexpected field in job metadata with name \"" + key + "\" and value \"" + value + "\".",
          ERROR_LOCATION);
  }
  return core::Success();
}

std::vector<Mount> unmarshalMounts(const std::string& mounts) {
  std::vector<Mount> result;
  // The items are not decoded again: the whole list was decoded once when the record was read,
  // which undid the one escaping the writer applied to it.
  for (const std::string& item : splitNonEmpty(mounts, ',')) {
    const std::vector<std::string> parts = splitRuns(item, ':');
    if (parts.size() != kMountParts) {
      core::log::logErrorMessage("Invalid mount string found while decoding job metadata: " + item +
                                     " (expected " + std::to_string(kMountParts) +
                                     " elements, found " + std::to_string(parts.size()) + ")",
                                 ERROR_LOCATION);
      return {};
    }
    if (parts[0] != "host") {
      core::log::logErrorMessage(
          "Unsupported mount type found while decoding job metadata: " + parts[0], ERROR_LOCATION);
      return {};
    }
    Mount mount;
    mount.mountPath = parts[2];
    mount.readOnly = parts[3] == "ro";
    mount.mountSource = MountSource(TypedMountSource(HostMount{parts[1]}));
    result.push_back(std::move(mount));
  }
  return result;
}

core::Result<JobDesc> getMetadataRetrievalParams(const JobDesc& job) {
  JobDesc params;
  for (const auto& [field, message] :
       {std::pair{&JobField::UserId, "Job user not found in job metadata"},
        std::pair{&JobField::StdOut, "Job output file not found in job metadata"},
        std::pair{&JobField::JobId, "Job id not found in job metadata"}}) {
    const auto found = job.find(*field);
    if (found == job.end())
      return core::unexpected(slurmError(SlurmErrorCode::InvalidResponse, message, ERROR_LOCATION));
    params.insert(*found);
  }
  return params;
}

namespace {

core::Error metadataReadError(const std::string& user, const std::string& outputFile,
                              const core::system::ProcessResult& result, const core::Error& ran) {
  if (result.exitCode == 0 && !ran)
    return core::Success();
  std::string description = "Failed to open output file \"" + outputFile + "\" for user " + user;
  const std::string message = trimBlanks(result.stderrText);
  if (!message.empty())
    description += " with message: " + message;
  // Why head did not run (or was cut off) is told by the runner alone.
  if (ran)
    return core::systemError(result.exitCode, description, ran, ERROR_LOCATION);
  return core::systemError(result.exitCode, description, ERROR_LOCATION);
}

}  // namespace

bool needsJobMetadata(const JobDesc& job, const Job& launcherJob) {
  if (launcherJob.pluginData.count(JobField::PopulatedJobMetadataKey) != 0)
    return false;
  std::string status;
  std::string statusMessage;
  if (JobState::toJobStatus(job, &status, &statusMessage)) {
    core::log::logDebugMessage("Job state not found in Slurm Job Description.", ERROR_LOCATION);
    return false;
  }
  // The output file does not exist before the job starts.
  return status != "Pending";
}

void readJobMetadataLine(SlurmApi& slurmApi, const JobDesc& job, const MetadataLineHandler& done) {
  core::Result<JobDesc> params = getMetadataRetrievalParams(job);
  if (!params) {
    core::log::logError(params.error(), ERROR_LOCATION);
    return done(core::unexpected(params.error()));
  }
  // Everything before the "(uid)" Slurm appends. An empty name would run head as the plugin's
  // own (privileged) user, so it counts as no name.
  static const boost::regex userName("([^(]*)");
  boost::smatch match;
  const std::string userId = fieldOr(*params, JobField::UserId);
  if (!boost::regex_search(userId, match, userName) || match[1].length() == 0)
    return done(core::unexpected(
        slurmError(SlurmErrorCode::ParseError,
                   "Failed to parse username for job " + fieldOr(*params, JobField::JobId) +
                       " while reading job metadata. Some job details may be missing.",
                   ERROR_LOCATION)));

  const std::string user = match[1].str();
  const std::string file = fieldOr(*params, JobField::StdOut);
  const JobDesc described = *params;
  const auto onRead = [user, file, described, done](const core::system::ProcessResult& result,
                                                    const core::Error& cutOff) {
    core::Error error = metadataReadError(user, file, result, cutOff);
    // The batch script ends the line: without its end, what was read is not all of it.
    if (!error && !result.stdoutText.empty() && result.stdoutText.back() != '\n')
      error = slurmError(SlurmErrorCode::ParseError,
                         "The first line of \"" + file + "\" has no end in what was read (" +
                             std::to_string(result.stdoutText.size()) + " bytes, at most " +
                             std::to_string(kMaxFirstLineBytes) + ")",
                         ERROR_LOCATION);
    if (error)
      return done(core::unexpected(unreadableRecord(
          described, SlurmErrorCode::JobMetadataUnavailable, error, ERROR_LOCATION)));
    done(result.stdoutText);
  };
  if (core::Error ran = slurmApi.readFirstLine(file, user, onRead)) {
    // A head that could not be run at all counts as a failed read.
    core::system::ProcessResult notRun;
    notRun.exitCode = -1;
    done(core::unexpected(unreadableRecord(described, SlurmErrorCode::JobMetadataUnavailable,
                                           metadataReadError(user, file, notRun, ran),
                                           ERROR_LOCATION)));
  }
}

core::Error updateJobMetadata(const JobDesc& job, const MetadataLine& line,
                              const JobPtr& launcherJob) {
  if (!line)
    return line.error();
  JobDesc metadata;
  for (const std::string* field : {&JobField::UserId, &JobField::StdOut, &JobField::JobId}) {
    const auto found = job.find(*field);
    if (found != job.end())
      metadata.insert(*found);
  }
  for (const std::string* field :
       {&JobField::Arguments, &JobField::Command, &JobField::VexmoorConstraints, &JobField::Exe,
        &JobField::StdIn, &JobField::Tags, &JobField::Group, &JobField::Environment})
    metadata[*field] = std::string();
  if (core::Error error = populateJobMetadata(*line, &metadata))
    return error;

  if (launcherJob->args.empty())
    splitMetadataList(metadata[JobField::Arguments], &launcherJob->args);
  if (launcherJob->tags.empty())
    splitMetadataList(metadata[JobField::Tags], &launcherJob->tags);
  std::vector<std::string> constraints;
  if (launcherJob->placementConstraints.empty())
    splitMetadataList(metadata[JobField::VexmoorConstraints], &constraints);
  std::vector<std::string> environment;
  if (launcherJob->environment.empty())
    splitMetadataList(metadata[JobField::Environment], &environment);

  for (const std::string& item : constraints) {
    const std::vector<std::string> parts = splitRuns(item, '=');
    if (parts.size() != 2)
      return malformedItem("constraint", launcherJob, item, ERROR_LOCATION);
    PlacementConstraint constraint;
    constraint.name = unescapeMetadataValue(parts[0]);
    constraint.value = unescapeMetadataValue(parts[1]);
    launcherJob->placementConstraints.push_back(std::move(constraint));
  }
  for (const std::string& item : environment) {
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos)
      return malformedItem("environment", launcherJob, item, ERROR_LOCATION);
    launcherJob->environment.emplace_back(unescapeMetadataValue(item.substr(0, equals)),
                                          unescapeMetadataValue(item.substr(equals + 1)));
  }

  const std::string& stdIn = metadata[JobField::StdIn];
  if (stdIn != "/dev/null" && launcherJob->stdin.empty())
    launcherJob->stdin = stdIn;
  if (launcherJob->command.empty() && launcherJob->exe.empty()) {
    launcherJob->command = metadata[JobField::Command];
    launcherJob->exe = metadata[JobField::Exe];
  }
  if (launcherJob->group.empty())
    launcherJob->group = metadata[JobField::Group];
  const auto image = metadata.find(JobField::Image);
  if (!launcherJob->container && image != metadata.end()) {
    Container container;
    container.image = image->second;
    launcherJob->container = std::move(container);
  }
  const auto mounts = metadata.find(JobField::Mounts);
  if (launcherJob->mounts.empty() && mounts != metadata.end()) {
    for (Mount& mount : unmarshalMounts(mounts->second))
      launcherJob->mounts.push_back(std::move(mount));
  }

  launcherJob->pluginData[JobField::PopulatedJobMetadataKey] = true;
  return core::Success();
}

}  // namespace job_launcher::impls::slurm
