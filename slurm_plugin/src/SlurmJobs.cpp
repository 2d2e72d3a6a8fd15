#include <slurm_plugin/SlurmJobs.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/UserCache.hpp>

#include <slurm_plugin/SlurmError.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

#define VX_FIELD(owner, name) const std::string owner::name = #name;
VX_FIELD(JobField, JobId)
VX_FIELD(JobField, JobName)
VX_FIELD(JobField, UserId)
VX_FIELD(JobField, JobState)
VX_FIELD(JobField, Reason)
VX_FIELD(JobField, SubmitTime)
VX_FIELD(JobField, EligibleTime)
VX_FIELD(JobField, LastSchedEval)
VX_FIELD(JobField, StartTime)
VX_FIELD(JobField, EndTime)
VX_FIELD(JobField, ExitCode)
VX_FIELD(JobField, NodeList)
VX_FIELD(JobField, Partition)
VX_FIELD(JobField, WorkDir)
VX_FIELD(JobField, StdOut)
VX_FIELD(JobField, StdErr)
VX_FIELD(JobField, StdIn)
VX_FIELD(JobField, TRES)
VX_FIELD(JobField, ReqTRES)
VX_FIELD(JobField, TresPerJob)
VX_FIELD(JobField, Comment)
VX_FIELD(JobField, Arguments)
VX_FIELD(JobField, Command)
VX_FIELD(JobField, Environment)
VX_FIELD(JobField, Exe)
VX_FIELD(JobField, Group)
VX_FIELD(JobField, Image)
VX_FIELD(JobField, Mounts)
VX_FIELD(JobField, Tags)
VX_FIELD(JobField, VexmoorConstraints)
VX_FIELD(JobField, PopulatedJobMetadataKey)
VX_FIELD(NodeField, NodeHostName)
VX_FIELD(NodeField, NodeAddr)
#undef VX_FIELD

const std::vector<std::string>& jobFieldNames() {
  static const std::vector<std::string> names = {JobField::JobId,
                                                 JobField::JobName,
                                                 JobField::UserId,
                                                 JobField::JobState,
                                                 JobField::Reason,
                                                 JobField::SubmitTime,
                                                 JobField::EligibleTime,
                                                 JobField::LastSchedEval,
                                                 JobField::StartTime,
                                                 JobField::EndTime,
                                                 JobField::ExitCode,
                                                 JobField::NodeList,
                                                 JobField::Partition,
                                                 JobField::WorkDir,
                                                 JobField::StdOut,
                                                 JobField::StdErr,
                                                 JobField::StdIn,
                                                 JobField::TRES,
                                                 JobField::ReqTRES,
                                                 JobField::TresPerJob,
                                                 JobField::Comment,
                                                 JobField::Arguments,
                                                 JobField::Command,
                                                 JobField::Environment,
                                                 JobField::Exe,
                                                 JobField::Group,
                                                 JobField::Image,
                                                 JobField::Mounts,
                                                 JobField::Tags,
                                                 JobField::VexmoorConstraints,
                                                 JobField::PopulatedJobMetadataKey};
  return names;
}

namespace {

// The non-empty lines of a tool's output; "\r" ends a line as "\n" does.
std::vector<std::string_view> outputLines(const std::string& output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find_first_of("\r\n", start);
    const std::size_t stop = end == std::string::npos ? output.size() : end;
    if (stop > start)
      lines.emplace_back(output.data() + start, stop - start);
    start = stop + 1;
  }
  return lines;
}

template <typename Number>
std::optional<Number> readDecimal(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    return std::nullopt;
  return value;
}

bool isKeyTail(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '/' || c == '_';
}

// Where the next " Key=" starts at or after `from`, and where its value starts.
bool findNextKey(const std::string& line, std::size_t from, std::size_t* keyBlank,
                 std::size_t* valueStart) {
  for (std::size_t i = line.find(' ', from); i != std::string::npos; i = line.find(' ', i + 1)) {
    if (i + 1 >= line.size() || line[i + 1] < 'A' || line[i + 1] > 'Z')
      continue;
    std::size_t j = i + 2;
    while (j < line.size() && isKeyTail(line[j]))
      ++j;
    if (j > i + 2 && j < line.size() && line[j] == '=') {
      *keyBlank = i;
      *valueStart = j + 1;
      return true;
    }
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::shared_ptr<SlurmObjectHelpersIDependencies>& dependencies() {
  static std::shared_ptr<SlurmObjectHelpersIDependencies> instance;
  return instance;
}

bool isTruncation(const core::Error& error) {
  return error.getCode() == static_cast<int>(SlurmErrorCode::ResponseTruncated) &&
         error.getName() == slurmErrorCategory().name();
}

void logIgnoredJob(const std::string& jobId) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"jobId", jobId}};
    return std::string("Ignoring non-Vexmoor Launcher job");
  });
}

}  // namespace

const std::string& launcherJobNamePrefix() {
  static const std::string prefix = "[Vexmoor Launcher] ";
  return prefix;
}

core::thread::ThreadsafeSet<std::string>& ignoredJobIds() {
  static core::thread::ThreadsafeSet<std::string>* const set =
      new core::thread::ThreadsafeSet<std::string>();
  return *set;
}

void parseSlurmFields(const std::string& line, JobDesc* fields) {
  const std::size_t firstEquals = line.find('=');
  if (firstEquals == std::string::npos)
    return;
  std::string key = line.substr(0, firstEquals);
  std::size_t valueStart = firstEquals + 1;
  while (true) {
    std::size_t nextBlank = 0;
    std::size_t nextValue = 0;
    if (!findNextKey(line, valueStart, &nextBlank, &nextValue)) {
      (*fields)[key] = line.substr(valueStart);
      return;
    }
    (*fields)[key] = line.substr(valueStart, nextBlank - valueStart);
    key = line.substr(nextBlank + 1, nextValue - nextBlank - 2);
    valueStart = nextValue;
  }
}

bool hasSlurmField(const std::string& objType, const JobDesc& fields, const std::string& field) {
  if (fields.count(field) != 0)
    return true;
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties = core::log::LogMessageProperties{{"objType", objType}, {"field", field}};
    return std::string("Object returned from Slurm does not contain field");
  });
  return false;
}

core::Error doParseJob(const std::string& line, JobDesc* job, std::string* pJobId) {
  JobDesc fields;
  parseSlurmFields(line, &fields);
  if (!hasSlurmField("Job", fields, JobField::JobId))
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  const std::string& jobId = fields[JobField::JobId];
  if (pJobId != nullptr)
    *pJobId = jobId;
  if (!hasSlurmField("Job", fields, JobField::JobName) ||
      !hasSlurmField("Job", fields, JobField::UserId))
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  if (ignoredJobIds().contains(jobId))
    return core::Success();

  std::string name = fields[JobField::JobName];
  const auto comment = fields.find(JobField::Comment);
  if (comment != fields.end()) {
    name += comment->second;
    comment->second.clear();
  }
  const std::string& prefix = launcherJobNamePrefix();
  if (name.compare(0, prefix.size(), prefix) != 0) {
    logIgnoredJob(jobId);
    ignoredJobIds().insert(jobId);
    return core::Success();
  }
  fields[JobField::JobName] = name.substr(prefix.size());
  *job = std::move(fields);
  return core::Success();
}

core::Error parseSlurmJob(const std::string& line, JobDesc* job) {
  // Read apart from `job`, so that an ignored job leaves whatever the caller passed.
  JobDesc parsed;
  core::Error error = doParseJob(line, &parsed);
  if (error || parsed.empty())
    return error;
  *job = std::move(parsed);
  for (const std::string* field :
       {&JobField::EligibleTime, &JobField::EndTime, &JobField::StdErr, &JobField::ExitCode,
        &JobField::StdIn, &JobField::LastSchedEval, &JobField::NodeList, &JobField::StdOut,
        &JobField::Partition, &JobField::Reason}) {
    if (!hasSlurmField("Job", *job, *field))
      return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  }
  if (job->count(JobField::TRES) == 0 && job->count(JobField::ReqTRES) == 0)
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  for (const std::string* field :
       {&JobField::StartTime, &JobField::JobState, &JobField::SubmitTime, &JobField::WorkDir}) {
    if (!hasSlurmField("Job", *job, *field))
      return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  }

  std::string& user = (*job)[JobField::UserId];
  user = user.substr(0, user.find('('));
  std::string& nodeList = (*job)[JobField::NodeList];
  if (nodeList == "(null)")
    nodeList.clear();
  return core::Success();
}

core::Error parseSlurmJobs(const std::string& output, JobList* jobs) {
  for (const std::string_view line : outputLines(output)) {
    JobDesc job;
    if (!parseSlurmJob(std::string(line), &job) && !job.empty())
      (*jobs)[job[JobField::JobId]] = std::move(job);
  }
  return core::Success();
}

core::Error parseSlurmNode(const std::string& output, NodeDesc* nodes) {
  NodeDesc read;
  for (const std::string_view line : outputLines(output)) {
    JobDesc fields;
    parseSlurmFields(std::string(line), &fields);
    if (!hasSlurmField("Node", fields, NodeField::NodeHostName) ||
        !hasSlurmField("Node", fields, NodeField::NodeAddr))
      return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
    const std::string host = fields[NodeField::NodeHostName];
    read[host] = std::move(fields);
  }
  *nodes = std::move(read);
  return core::Success();
}

core::Error parseSlurmMetrics(const std::string& output, SlurmMetric* metric) {
  std::vector<std::string> parts = splitRuns(output, '|');
  if (parts.size() != 3)
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  *metric = SlurmMetric{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
  return core::Success();
}

void parseExitCode(const std::string& text, std::optional<int>* exitCode,
                   std::optional<int>* signal) {
  const std::vector<std::string> parts = splitRuns(text, ':');
  const auto logOdd = [&text](const char* message) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"exitCode", text}};
      return std::string(message);
    });
  };
  if (parts.size() == 1) {
    *exitCode = readDecimal<std::int32_t>(parts[0]);
    signal->reset();
  } else if (parts.size() == 2) {
    *exitCode = readDecimal<std::int32_t>(parts[0]);
    *signal = readDecimal<std::int32_t>(parts[1]);
    if (exitCode->value_or(0) != 0 && signal->value_or(0) != 0)
      logOdd("Slurm exit code is non-zero for both script and signal values");
  } else {
    exitCode->reset();
    signal->reset();
    logOdd("Slurm exit code has unexected format");
  }
}

core::Error parseSummaryExitCode(const std::string& text, std::string* exitCode) {
  if (text.find(':') != std::string::npos) {
    *exitCode = text;
    return core::Success();
  }
  const std::optional<std::uint16_t> number = readDecimal<std::uint16_t>(text);
  if (!number)
    return slurmError(SlurmErrorCode::InvalidResponse, "Unable to parse summary exit code: " + text,
                      ERROR_LOCATION);
  *exitCode = *number > 255 ? std::to_string(*number >> 8) + ":0" : "0:" + std::to_string(*number);
  return core::Success();
}

namespace {

// One column of the long summary line.
struct Column {
  const std::string& field;
  std::size_t offset;
  std::size_t width;
};

std::string_view column(const std::string& line, const Column& c) {
  return trimmed(std::string_view(line).substr(c.offset, c.width));
}

core::Error truncated(const std::string& field, std::string_view value) {
  return slurmError(SlurmErrorCode::ResponseTruncated,
                    "Possible truncation detected in field " + field + ": " + std::string(value),
                    ERROR_LOCATION);
}

}  // namespace

core::Error parseLongSummary(const std::string& line, JobDesc* job, std::string* pJobId) {
  if (line.size() != kLongSummaryLength)
    return slurmError(SlurmErrorCode::InvalidResponse,
                      "Unexpected job summary length. Got: " + std::to_string(line.size()) +
                          ", expected: " + std::to_string(kLongSummaryLength),
                      ERROR_LOCATION);
  const Column jobIdColumn{JobField::JobId, 0, 20};
  const std::string jobId(column(line, jobIdColumn));
  if (jobId.size() == jobIdColumn.width)
    return truncated(JobField::JobId, jobId);
  if (pJobId != nullptr)
    *pJobId = jobId;
  if (ignoredJobIds().contains(jobId))
    return core::Success();
  *job = JobDesc{{JobField::JobId, jobId}};

  const std::string_view name = column(line, {JobField::JobName, 20, 500});
  const std::string& prefix = launcherJobNamePrefix();
  if (name.substr(0, prefix.size()) != prefix) {
    job->clear();
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return "Ignoring job " + jobId + " - it is not an Vexmoor launcher job.";
    });
    ignoredJobIds().insert(jobId);
    return core::Success();
  }
  if (name.size() == 500)
    return truncated("Name", name);
  JobDesc complete = *job;
  complete[JobField::JobName] = std::string(name.substr(prefix.size()));

  const std::string_view userId = column(line, {JobField::UserId, 520, 20});
  if (userId.size() == 20)
    return slurmError(SlurmErrorCode::ResponseTruncated,
                      "Possible truncation detected in user ID field: " + std::string(userId),
                      ERROR_LOCATION);
  const std::shared_ptr<SlurmObjectHelpersIDependencies> helpers = dependencies();
  core::Result<std::string> user =
      helpers ? helpers->getUserNameFromUserId(std::string(userId))
              : SlurmObjectHelpersDependencies().getUserNameFromUserId(std::string(userId));
  if (!user) {
    core::log::logError(user.error(), ERROR_LOCATION);
    return user.error();
  }
  complete[JobField::UserId] = std::move(*user);

  for (const Column& c :
       {Column{JobField::JobState, 540, 20}, Column{JobField::Reason, 560, 50},
        Column{JobField::SubmitTime, 610, 20}, Column{JobField::EligibleTime, 630, 20},
        Column{JobField::LastSchedEval, 650, 20}, Column{JobField::StartTime, 670, 20},
        Column{JobField::EndTime, 690, 20}}) {
    const std::string_view value = column(line, c);
    if (value.size() == c.width)
      return truncated(c.field, value);
    complete[c.field] = std::string(value);
  }

  std::string exitCode;
  if (core::Error error =
          parseSummaryExitCode(std::string(column(line, {JobField::ExitCode, 710, 10})), &exitCode))
    return error;
  complete[JobField::ExitCode] = std::move(exitCode);

  const std::string_view nodeList = column(line, {JobField::NodeList, 720, 52});
  if (nodeList.size() == 52)
    return truncated(JobField::NodeList, nodeList);
  complete[JobField::NodeList] = nodeList == "(null)" ? std::string() : std::string(nodeList);

  const std::string_view stdOut = column(line, {JobField::StdOut, 772, 500});
  if (stdOut.size() == 500)
    return truncated(JobField::StdOut, stdOut);
  // squeue prints the path as given, "%j" (the job name's placeholder) unreplaced.
  std::string path;
  for (std::size_t at = 0; at < stdOut.size();) {
    if (stdOut.compare(at, 2, "%j") == 0) {
      path += jobId;
      at += 2;
    } else {
      path += stdOut[at++];
    }
  }
  complete[JobField::StdOut] = std::move(path);
  *job = std::move(complete);
  return core::Success();
}

core::Error parseJobSummary(const std::string& line, bool shortFormat, JobDesc* job,
                            std::string* pJobId) {
  if (shortFormat)
    return doParseJob(line, job, pJobId);
  core::Error error = parseLongSummary(line, job, pJobId);
  if (isTruncation(error))
    core::log::logErrorAsWarning(error);
  return error;
}

core::Error parseJobSummary(const std::string& line, JobDesc* job) {
  return parseJobSummary(line, true, job);
}

core::Error parseJobSummaries(const std::string& output, bool shortFormat, JobList* jobs,
                              std::set<std::string>* pJobIds) {
  for (const std::string_view line : outputLines(output)) {
    JobDesc job;
    std::string jobId;
    const core::Error error = parseJobSummary(std::string(line), shortFormat, &job, &jobId);
    if (pJobIds != nullptr && !jobId.empty())
      pJobIds->insert(jobId);
    if ((!error || isTruncation(error)) && !job.empty())
      (*jobs)[job[JobField::JobId]] = std::move(job);
  }
  return core::Success();
}

core::Error parseJobSummaries(const std::string& output, JobList* jobs) {
  return parseJobSummaries(output, true, jobs);
}

core::Result<std::string> SlurmObjectHelpersDependencies::getUserNameFromUserId(
    const std::string& userId) {
  const std::optional<std::uint32_t> uid = readDecimal<std::uint32_t>(userId);
  if (!uid)
    return core::unexpected(slurmError(SlurmErrorCode::InvalidResponse,
                                       "Failed to parse user ID " + userId + " from job summary",
                                       ERROR_LOCATION));
  core::system::User user;
  if (core::Error error = core::system::getUserFromUserId(*uid, &user))
    return core::unexpected(error);
  return user.getUsername();
}

void setObjectHelpersDependencies() {
  dependencies() = std::make_shared<SlurmObjectHelpersDependencies>();
}

void setObjectHelpersDependencies(std::shared_ptr<SlurmObjectHelpersIDependencies> instance) {
  dependencies() = std::move(instance);
}

}  // namespace job_launcher::impls::slurm
