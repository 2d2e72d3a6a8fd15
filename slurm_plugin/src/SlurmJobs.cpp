#include <slurm_plugin/SlurmJobs.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/UserCache.hpp>

#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>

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
  const char* const data = output.data();
  const std::size_t size = output.size();
  std::size_t start = 0;
  // A plain scan: find_first_of with a set of two would look the set up for every character.
  for (std::size_t at = 0; at <= size; ++at) {
    if (at < size && data[at] != '\n' && data[at] != '\r')
      continue;
    if (at > start)
      lines.emplace_back(data + start, at - start);
    start = at + 1;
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

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Without white space at either end. A plain scan: the columns of a summary are mostly padding,
// and find_first_not_of with a set looks the set up for every character.
std::string_view trimmed(std::string_view text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && isWhiteSpace(text[first]))
    ++first;
  while (end > first && isWhiteSpace(text[end - 1]))
    --end;
  return text.substr(first, end - first);
}

std::shared_ptr<SlurmObjectHelpersIDependencies>& dependencies() {
  static std::shared_ptr<SlurmObjectHelpersIDependencies> instance;
  return instance;
}

bool isTruncation(const core::Error& error) {
  return error.getCode() == static_cast<int>(SlurmErrorCode::ResponseTruncated) &&
         error.getName() == slurmErrorCategory().name();
}

// A record of one job starts with its own id, and Slurm prints each field once: a field the
// plugin reads that comes twice was written into another field's text by the job's user.
core::Error checkRecordShape(const std::string& line, const std::string& jobId,
                             const std::set<std::string>& repeated) {
  const std::string start = JobField::JobId + "=" + jobId;
  if (line.compare(0, start.size(), start) != 0 ||
      (line.size() > start.size() && line[start.size()] != ' '))
    return slurmError(SlurmErrorCode::UntrustedRecord,
                      "The record does not start with the job's own id " + jobId, ERROR_LOCATION);
  for (const std::string& field : jobFieldNames()) {
    if (repeated.count(field) != 0)
      return slurmError(SlurmErrorCode::UntrustedRecord,
                        "The record of job " + jobId + " names the field " + field + " twice",
                        ERROR_LOCATION);
  }
  return core::Success();
}

// Submissions used to be refused only the plugin's own field names after a blank, so the
// name of a job queued then may hold another field start (" Foo=bar"), which cuts it short
// here, and so may the default output files named after it. scontrol prints the owner right
// after the name: a record whose name is not followed by "UserId" has its name joined back up
// to " UserId=" (the owner's field, which a record that passed checkRecordShape holds once),
// without the fields read inside it.
void joinCutName(const std::string& line, const std::string& jobId, JobDesc* fields) {
  const std::string nameKey = JobField::JobId + "=" + jobId + " " + JobField::JobName + "=";
  const std::size_t owner = line.find(" " + JobField::UserId + "=");
  if (line.compare(0, nameKey.size(), nameKey) != 0 || owner == std::string::npos ||
      owner < nameKey.size())
    return;
  std::string name = line.substr(nameKey.size(), owner - nameKey.size());
  if (name == fieldOr(*fields, JobField::JobName))
    return;
  JobDesc rest;
  parseSlurmFields(nameKey + line.substr(owner), &rest);
  rest[JobField::JobName] = std::move(name);
  *fields = std::move(rest);
}

// A default output file (named after the job, where "/" becomes a blank) of such a job may be
// cut where its name part holds a field start: the record's value is joined up to the whole
// default file name, "<directory>/<name>-<job id>.<extension>", when the line holds exactly that
// there, followed by a blank or its end.
void joinDefaultOutputFile(const std::string& line, const std::string& field,
                           const std::string& extension, const std::string& jobName,
                           JobDesc* fields) {
  const auto value = fields->find(field);
  const std::size_t at = line.find(" " + field + "=");
  if (value == fields->end() || at == std::string::npos)
    return;
  std::string file = defaultOutputFileName(jobName, extension);
  file.replace(file.rfind("%j"), 2, fieldOr(*fields, JobField::JobId));
  const std::string whole = value->second.substr(0, value->second.rfind('/') + 1) + file;
  const std::size_t start = at + field.size() + 2;
  const std::size_t end = start + whole.size();
  if (whole.size() <= value->second.size() || line.compare(start, whole.size(), whole) != 0 ||
      (end != line.size() && line[end] != ' '))
    return;
  // Without the fields read inside it (none the plugin reads: one of those would be there twice).
  const std::string_view inside = std::string_view(whole).substr(value->second.size());
  value->second = whole;
  std::size_t valueStart = 0;
  for (std::size_t at = findFieldStart(inside, 0, &valueStart); at != std::string_view::npos;
       at = findFieldStart(inside, valueStart, &valueStart))
    fields->erase(std::string(inside.substr(at + 1, valueStart - at - 2)));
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

bool UntrustedJobIds::add(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_.insert(id).second;
}

bool UntrustedJobIds::contains(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_.count(id) != 0;
}

void UntrustedJobIds::retainOnly(const std::set<std::string>& keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = ids_.begin(); it != ids_.end();)
    it = keep.count(*it) != 0 ? std::next(it) : ids_.erase(it);
}

UntrustedJobIds& untrustedJobIds() {
  static UntrustedJobIds* const ids = new UntrustedJobIds();
  return *ids;
}

std::size_t findFieldStart(std::string_view line, std::size_t from, std::size_t* valueStart) {
  for (std::size_t i = line.find(' ', from); i != std::string_view::npos;
       i = line.find(' ', i + 1)) {
    if (i + 1 >= line.size() || line[i + 1] < 'A' || line[i + 1] > 'Z')
      continue;
    std::size_t j = i + 2;
    while (j < line.size() && isKeyTail(line[j]))
      ++j;
    if (j > i + 2 && j < line.size() && line[j] == '=') {
      if (valueStart != nullptr)
        *valueStart = j + 1;
      return i;
    }
  }
  return std::string_view::npos;
}

std::string recordBreakIn(std::string_view text) {
  const std::size_t lineBreak = text.find_first_of("\r\n");
  std::size_t valueStart = 0;
  const std::size_t field = findFieldStart(text, 0, &valueStart);
  if (lineBreak != std::string_view::npos && (field == std::string_view::npos || lineBreak < field))
    return std::string(text.substr(lineBreak, 1));
  if (field == std::string_view::npos)
    return std::string();
  return std::string(text.substr(field, valueStart - field));
}

void parseSlurmFields(const std::string& line, JobDesc* fields, std::set<std::string>* repeated) {
  const std::size_t firstEquals = line.find('=');
  if (firstEquals == std::string::npos)
    return;
  const auto store = [&](std::string key, std::string value) {
    auto [at, added] = fields->try_emplace(std::move(key), std::move(value));
    if (added)
      return;
    if (repeated != nullptr)
      repeated->insert(at->first);
    at->second = std::move(value);
  };
  std::string key = line.substr(0, firstEquals);
  std::size_t valueStart = firstEquals + 1;
  while (true) {
    std::size_t nextValue = 0;
    const std::size_t nextBlank = findFieldStart(line, valueStart, &nextValue);
    if (nextBlank == std::string::npos) {
      store(std::move(key), line.substr(valueStart));
      return;
    }
    store(std::move(key), line.substr(valueStart, nextBlank - valueStart));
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

std::string leadingJobId(const std::string& line) {
  const std::string start = JobField::JobId + "=";
  if (line.compare(0, start.size(), start) != 0)
    return std::string();
  return line.substr(start.size(), line.find(' ', start.size()) - start.size());
}

core::Error doParseJob(const std::string& line, JobDesc* job, std::string* pJobId) {
  JobDesc fields;
  std::set<std::string> repeated;
  parseSlurmFields(line, &fields, &repeated);
  if (!hasSlurmField("Job", fields, JobField::JobId))
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  // The record's own id: a later "JobId=" (the value kept) is a user's text, and may name a
  // job that is skipped.
  std::string jobId = leadingJobId(line);
  if (jobId.empty())
    jobId = fields[JobField::JobId];
  if (pJobId != nullptr)
    *pJobId = jobId;
  if (!hasSlurmField("Job", fields, JobField::JobName) ||
      !hasSlurmField("Job", fields, JobField::UserId))
    return slurmError(SlurmErrorCode::InvalidResponse, ERROR_LOCATION);
  if (ignoredJobIds().contains(jobId) || untrustedJobIds().contains(jobId))
    return core::Success();
  if (core::Error error = checkRecordShape(line, jobId, repeated))
    return error;
  joinCutName(line, jobId, &fields);

  std::string name = fields[JobField::JobName];
  const auto comment = fields.find(JobField::Comment);
  if (comment != fields.end()) {
    // scontrol writes one blank after the comment, before the blank between fields.
    std::string& tail = comment->second;
    if (!tail.empty() && tail.back() == ' ')
      tail.pop_back();
    name += tail;
    tail.clear();
  }
  const std::string& prefix = launcherJobNamePrefix();
  if (name.compare(0, prefix.size(), prefix) != 0) {
    logIgnoredJob(jobId);
    ignoredJobIds().insert(jobId);
    return core::Success();
  }
  fields[JobField::JobName] = name.substr(prefix.size());
  // The default output files are named after the job's own name, without the cluster tag.
  const std::string tag = formatClusterTag(Options::getInstance().pluginName());
  std::string jobName = fields[JobField::JobName];
  if (!Options::getInstance().pluginName().empty() && jobName.rfind(tag, 0) == 0)
    jobName.erase(0, tag.size());
  joinDefaultOutputFile(line, JobField::StdOut, "out", jobName, &fields);
  joinDefaultOutputFile(line, JobField::StdErr, "err", jobName, &fields);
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

core::Error parseSlurmJobs(const std::string& output, JobList* jobs, const JobList* listed) {
  const std::vector<std::string_view> lines = outputLines(output);
  // The lines that claim a listed job with its listed owner, readable or not: one job's line
  // break can repeat another job's record. A line naming another owner is no such record.
  std::map<std::string, int> claims;
  if (listed != nullptr) {
    for (const std::string_view line : lines) {
      const std::string record(line);
      JobDesc fields;
      parseSlurmFields(record, &fields);
      const auto entry = listed->find(leadingJobId(record));
      const std::string owner = fieldOr(fields, JobField::UserId);
      if (entry != listed->end() &&
          owner.substr(0, owner.find('(')) == fieldOr(entry->second, JobField::UserId))
        ++claims[entry->first];
    }
  }
  for (const std::string_view line : lines) {
    JobDesc job;
    if (parseSlurmJob(std::string(line), &job) || job.empty())
      continue;
    const std::string id = job[JobField::JobId];
    if (listed != nullptr) {
      const auto entry = listed->find(id);
      if (claims[id] != 1 || entry == listed->end() ||
          fieldOr(entry->second, JobField::UserId) != job[JobField::UserId]) {
        core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
          properties = core::log::LogMessageProperties{{"jobId", id}};
          return std::string("Skipping a job record that the job list does not confirm");
        });
        continue;
      }
    }
    (*jobs)[id] = std::move(job);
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
  const std::optional<std::uint32_t> status = readDecimal<std::uint32_t>(text);
  if (!status)
    return slurmError(SlurmErrorCode::InvalidResponse, "Unable to parse summary exit code: " + text,
                      ERROR_LOCATION);
  // A wait status: the low seven bits are the signal that ended the job (0x7f: stopped, no
  // signal death), the next bit says that it dumped core, the next byte is the exit code.
  const std::uint32_t signal = *status & 0x7f;
  *exitCode = signal != 0 && signal != 0x7f ? "0:" + std::to_string(signal)
                                            : std::to_string((*status >> 8) & 0xff) + ":0";
  return core::Success();
}

namespace {

// The columns of the fixed-width summary in squeue's order: the squeue field asked for, its
// width, and the job field it is stored as. The name column's width follows the plugin's name
// (longSummaryNameWidth); everything else here is what the reader depends on exactly.
struct SummaryColumn {
  const char* squeueField;
  std::size_t width;
  const std::string* field;
};

enum SummaryColumnIndex : std::size_t {
  kJobIdColumn,
  kNameColumn,
  kUserColumn,
  kStateColumn,
  kReasonColumn,
  kSubmitTimeColumn,
  kEligibleTimeColumn,
  kLastSchedEvalColumn,
  kStartTimeColumn,
  kEndTimeColumn,
  kExitCodeColumn,
  kNodeListColumn,
  kColumnCount
};

constexpr SummaryColumn kSummaryColumns[kColumnCount] = {
    {"jobid", 20, &JobField::JobId},
    {"name", 0, &JobField::JobName},
    {"userid", 20, &JobField::UserId},
    {"state", 20, &JobField::JobState},
    {"reason", 50, &JobField::Reason},
    {"submittime", 20, &JobField::SubmitTime},
    {"eligibletime", 20, &JobField::EligibleTime},
    {"lastschedeval", 20, &JobField::LastSchedEval},
    {"starttime", 20, &JobField::StartTime},
    {"endtime", 20, &JobField::EndTime},
    {"exit_code", 10, &JobField::ExitCode},
    {"nodelist", 52, &JobField::NodeList},
};

std::size_t columnWidth(std::size_t index, std::size_t nameWidth) {
  return index == kNameColumn ? nameWidth : kSummaryColumns[index].width;
}

std::size_t summaryLength(std::size_t nameWidth) {
  std::size_t length = 0;
  for (std::size_t index = 0; index < kColumnCount; ++index)
    length += columnWidth(index, nameWidth);
  return length;
}

core::Error truncated(const std::string& field, std::string_view value) {
  return slurmError(SlurmErrorCode::ResponseTruncated,
                    "Possible truncation detected in field " + field + ": " + std::string(value),
                    ERROR_LOCATION);
}

}  // namespace

std::size_t longSummaryNameWidth() {
  const std::string tag = formatClusterTag(Options::getInstance().pluginName());
  // Without a plugin name, "cluster[" is what tells a tagged name from an untagged one.
  return launcherJobNamePrefix().size() + std::max(tag.size(), std::string_view("cluster[").size());
}

std::string longSummaryFormat() {
  const std::size_t nameWidth = longSummaryNameWidth();
  std::string format = "--Format=";
  for (std::size_t index = 0; index < kColumnCount; ++index) {
    if (index != 0)
      format += ',';
    format += kSummaryColumns[index].squeueField;
    format += ':';
    format += std::to_string(columnWidth(index, nameWidth));
  }
  return format;
}

std::size_t longSummaryLength() {
  return summaryLength(longSummaryNameWidth());
}

namespace {

// The owners' names of one listing by their user id text: most listings hold many jobs of few
// users.
using OwnerNames = std::map<std::string, std::string, std::less<>>;

core::Result<std::string> ownerName(std::string_view userId, OwnerNames* names) {
  if (names != nullptr) {
    const auto known = names->find(userId);
    if (known != names->end())
      return known->second;
  }
  const std::shared_ptr<SlurmObjectHelpersIDependencies> helpers = dependencies();
  core::Result<std::string> user =
      helpers ? helpers->getUserNameFromUserId(std::string(userId))
              : SlurmObjectHelpersDependencies().getUserNameFromUserId(std::string(userId));
  if (user && names != nullptr)
    names->emplace(std::string(userId), *user);
  return user;
}

// The columns of one line of the right length, trimmed, in order.
class SummaryColumns {
 public:
  SummaryColumns(std::string_view line, std::size_t nameWidth)
      : line_(line), nameWidth_(nameWidth) {}

  // The next column's value; `full` tells whether it fills its width (it may have been cut).
  std::string_view next(bool* full = nullptr) {
    const std::size_t width = columnWidth(index_++, nameWidth_);
    const std::string_view value = trimmed(line_.substr(offset_, width));
    offset_ += width;
    if (full != nullptr)
      *full = value.size() == width;
    return value;
  }

 private:
  std::string_view line_;
  std::size_t nameWidth_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

core::Error parseLongSummaryLine(std::string_view line, std::size_t nameWidth, JobDesc* job,
                                 std::string* pJobId, OwnerNames* names) {
  const std::size_t length = summaryLength(nameWidth);
  // squeue cuts every value to its column, so only a whole line of one job has this length:
  // a line break in a job's texts leaves two shorter pieces.
  if (line.size() != length)
    return slurmError(SlurmErrorCode::InvalidResponse,
                      "Unexpected job summary length. Got: " + std::to_string(line.size()) +
                          ", expected: " + std::to_string(length),
                      ERROR_LOCATION);
  SummaryColumns columns(line, nameWidth);
  bool full = false;
  const std::string jobId(columns.next(&full));
  if (full)
    return truncated(JobField::JobId, jobId);
  if (jobId.empty())
    return slurmError(SlurmErrorCode::InvalidResponse, "Job summary without a job id",
                      ERROR_LOCATION);
  if (pJobId != nullptr)
    *pJobId = jobId;
  if (ignoredJobIds().contains(jobId) || untrustedJobIds().contains(jobId))
    return core::Success();

  const std::string_view name = columns.next();
  const std::string& prefix = launcherJobNamePrefix();
  if (name.substr(0, prefix.size()) != prefix) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return "Ignoring job " + jobId + " - it is not an Vexmoor launcher job.";
    });
    ignoredJobIds().insert(jobId);
    return core::Success();
  }

  core::Result<std::string> user = ownerName(columns.next(), names);
  if (!user) {
    core::log::logError(user.error(), ERROR_LOCATION);
    return user.error();
  }
  JobDesc complete;
  complete.emplace(JobField::JobId, jobId);
  complete.emplace(JobField::UserId, std::move(*user));
  complete.emplace(JobField::JobState, columns.next());
  // What a cut column leaves: enough to ask scontrol, whose job to expect there, and the state
  // that tells when the job has changed.
  const auto cut = [&](const std::string& field, std::string_view value) {
    JobDesc identity;
    for (const std::string* kept : {&JobField::JobId, &JobField::UserId, &JobField::JobState})
      identity.emplace(*kept, complete[*kept]);
    *job = std::move(identity);
    return truncated(field, value);
  };
  complete.emplace(JobField::JobName, name.substr(prefix.size()));
  // A reason that fills its column is only cut short; it names no job.
  complete.emplace(JobField::Reason, columns.next());
  for (std::size_t index = kSubmitTimeColumn; index <= kEndTimeColumn; ++index) {
    const std::string& field = *kSummaryColumns[index].field;
    const std::string_view value = columns.next(&full);
    if (full)
      return cut(field, value);
    complete.emplace(field, value);
  }

  std::string exitCode;
  if (core::Error error = parseSummaryExitCode(std::string(columns.next()), &exitCode))
    return error;
  complete.emplace(JobField::ExitCode, std::move(exitCode));

  const std::string_view nodeList = columns.next(&full);
  if (full)
    return cut(JobField::NodeList, nodeList);
  complete.emplace(JobField::NodeList, nodeList == "(null)" ? std::string_view() : nodeList);
  *job = std::move(complete);
  return core::Success();
}

}  // namespace

core::Error parseLongSummary(const std::string& line, JobDesc* job, std::string* pJobId) {
  return parseLongSummaryLine(line, longSummaryNameWidth(), job, pJobId, nullptr);
}

core::Error parseJobSummaries(const std::string& output, JobList* jobs,
                              std::set<std::string>* pJobIds) {
  const std::size_t nameWidth = longSummaryNameWidth();
  OwnerNames names;
  for (const std::string_view line : outputLines(output)) {
    JobDesc job;
    std::string jobId;
    const core::Error error = parseLongSummaryLine(line, nameWidth, &job, &jobId, &names);
    if (isTruncation(error))
      core::log::logErrorAsWarning(error);
    if (pJobIds != nullptr && !jobId.empty())
      pJobIds->insert(jobId);
    if ((!error || isTruncation(error)) && !job.empty())
      (*jobs)[jobId] = std::move(job);
  }
  return core::Success();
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
