/*
 * Reads a job record from JSON and writes it back, each by two routes that have to agree. Reading
 * goes either through a parsed object, with detailed errors, or straight over compact text, with a
 * bare yes or no. Writing runs one ordered list of members into a sink that builds an object or
 * prints text. The text of a whole job is kept in the job and reused while its mutex is held for
 * reading, so the lock kind decides whether a caller gets the kept text or a new one. Small
 * queries on user, tags, config and status work directly on the job's fields.
 */
#include <plugin_sdk/Job.hpp>

#include "JobJson.hpp"

#include <core/json/JsonRpcErrors.hpp>
#include <launcher_protocol/CompactJsonText.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace job_launcher::impls {
namespace {

namespace json = core::json;

// An empty description adds no property, so the error then carries just its code and location.
core::Error rpcError(json::JsonRpcErrorCode code, const std::string& description,
                     const core::ErrorLocation& location) {
  core::Error error(code, location);
  if (!description.empty())
    error.addProperty("description", description);
  return error;
}

// Leaves *time untouched and succeeds when the text is empty, which is also the default passed for
// the member. Text that is present but does not fit the job time format gives InvalidJson without
// a description.
core::Error readTime(const json::Object& object, const char* name, boost::posix_time::ptime* time) {
  std::string text;
  core::Error error = json::readObject(object, name, std::string(), text);
  if (error || text.empty())
    return error;
  if (!parseJobTime(text, time))
    return rpcError(json::JsonRpcErrorCode::InvalidJson, std::string(), ERROR_LOCATION);
  return core::Success();
}

// The conversion runs only once the member itself has been read as an array; an error from either
// step goes back to the caller as it is.
core::Error readStrings(const json::Object& object, const char* name,
                        std::vector<std::string>* values) {
  json::Array array;
  core::Error error = json::readObject(object, name, json::Array(), array);
  if (!error)
    error = readStringArray(array, values);
  return error;
}

// Each element must be an object; `read` converts it and its error is returned unchanged.
template <typename Record, typename Read>
core::Error readObjects(const json::Object& object, const char* name, std::vector<Record>* values,
                        Read read) {
  // Records are appended one at a time, so when the third of three elements is bad the first two
  // are already in *values. Callers have to treat the target as unusable after an error.
  json::Array array;
  core::Error error = json::readObject(object, name, json::Array(), array);
  if (error)
    return error;
  for (const json::Value& element : array) {
    if (!element.isObject())
      return paramTypeMismatch(std::string(), ERROR_LOCATION);
    // The reader supplies the starting record, which lets one kind of record begin with preset
    // fields before its fromJson runs.
    Record record = read.initial();
    if ((error = read(element.getObject(), &record)))
      return error;
    values->push_back(std::move(record));
  }
  return core::Success();
}

// The default conversion for readObjects: a default-constructed record filled by the record type's
// own static fromJson. A type that needs other starting values derives from this and replaces
// initial().
template <typename Record>
struct Reader {
  Record initial() const { return Record(); }
  core::Error operator()(const json::Object& object, Record* record) const {
    return Record::fromJson(object, record);
  }
};

// Hands ExposedPort::fromJson a port whose protocol is already "TCP". The function hides the base
// one rather than overriding it, which works because readObjects is a template on the reader's
// exact type; passed as a Reader<ExposedPort> it would lose the preset.
struct PortReader : Reader<ExposedPort> {
  ExposedPort initial() const {
    ExposedPort port;
    port.protocol = "TCP";
    return port;
  }
};

// Keeps the order of the records; an empty vector gives an empty array.
template <typename Record>
json::Array toArray(const std::vector<Record>& records) {
  json::Array array;
  for (const Record& record : records)
    array.push_back(record.toJson());
  return array;
}

// Uses the same format constant as parseJobTime, so a time written here is in the form the readers
// expect. Callers filter out special values first.
std::string formatJobTime(const boost::posix_time::ptime& time) {
  return core::date_time::formatTime(time, kJobTimeFormat);
}

}  // namespace

// The comparison is exact and case-sensitive, so "finished" or an empty status counts as not
// final.
bool isFinalJobStatus(const std::string& status) {
  return status == "Failed" || status == "Finished" || status == "Killed" || status == "Canceled";
}

// The single place that parses job times, shared by the object reader and the text reader so that
// both accept the same form. The result is false when the text does not parse.
bool parseJobTime(const std::string& text, boost::posix_time::ptime* time) {
  return core::date_time::parseTime(text, kJobTimeFormat, time);
}

Job::Job() : metadata() {}

JobLock Job::acquireLock() {
  return JobLock(mutex_);
}

// Takes the inner mutex directly and marks the hold as read-only, which is what lets
// appendJsonText use the kept text. The flag is set after locking, so it is written only by the
// thread that holds the mutex. A caller with this lock must not change the job, or the kept text
// would no longer match the fields.
JobLock Job::acquireLockToRead() {
  mutex_.mutex_.lock();
  mutex_.readOnly_ = true;
  // The mutex is already held here; adopt_lock makes JobLock take over that hold and release it
  // later instead of locking a second time.
  return JobLock(mutex_, boost::adopt_lock);
}

// "*" matches a job of every user, including one whose user is empty; other names must be equal to
// the job's user, case included.
bool Job::matchesUser(const std::string& name) const {
  return name == "*" || name == user;
}

// All wanted tags have to be on the job, while extra tags on the job do not matter: wanted {"a"}
// matches tags {"a", "b"}, but wanted {"a", "c"} does not. An empty list matches every job.
bool Job::matchesTags(const std::vector<std::string>& wanted) const {
  if (wanted.empty())
    return true;
  if (wanted.size() > tags.size())
    return false;
  return std::all_of(wanted.begin(), wanted.end(), [this](const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  });
}

// The first entry with the name wins if the config holds it twice. *value is left alone when the
// result is false, so a caller can preset a default.
bool Job::getJobConfigValue(const std::string& configName, std::string* value) const {
  for (const JobConfig& entry : config) {
    if (entry.name == configName) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

// Reads members in a fixed order and stops at the first error, which is the one returned. *pJob is
// replaced before anything is read, so after an error it points to a partly filled job, not to the
// caller's former one. Strict mode demands a name and something to run; without it a job may lack
// both. A new member has to be added here, in fromJsonText with its enum and name table, and in
// emitJob, or the routes drift apart.
core::Error Job::fromJson(const json::Object& object, JobPtr* pJob, bool strict) {
  *pJob = std::make_shared<Job>();
  Job& job = **pJob;

  core::Error error = strict ? json::readObject(object, "name", job.name)
                             : readOptionalText(object, "name", &job.name);
  if (!error)
    error = readOptionalText(object, "user", &job.user);
  if (!error)
    error = readOptionalText(object, "group", &job.group);
  if (!error)
    error = readOptionalText(object, "id", &job.id);
  if (!error)
    error = readOptionalText(object, "cluster", &job.cluster);
  // The hasMember test keeps two cases apart: without the member job.exitCode stays unset, whereas
  // an explicit null sets it to -1. Reading into an optional alone would not tell them apart.
  if (!error && object.hasMember("exitCode")) {
    // Null stands for an exit code that could not be determined.
    std::optional<int> exitCode;
    error = json::readObject(object, "exitCode", exitCode);
    if (!error)
      job.exitCode = exitCode.value_or(-1);
  }
  if (!error)
    error = readOptionalText(object, "status", &job.status);
  if (!error)
    error = readOptionalText(object, "statusMessage", &job.statusMessage);
  if (!error)
    error = readOptionalText(object, "statusCode", &job.statusCode);
  if (!error) {
    std::optional<int> pid;
    error = json::readObject(object, "pid", pid);
    // A negative pid is not an error; it is dropped and job.pid stays unset, the same as for null.
    // Zero is kept.
    if (!error && pid && *pid >= 0)
      job.pid = *pid;
  }
  if (!error)
    error = readOptionalText(object, "command", &job.command);
  if (!error)
    error = readOptionalText(object, "exe", &job.exe);
  if (!error) {
    json::Object containerObject;
    error = json::readObject(object, "container", json::Object(), containerObject);
    // An absent or empty container object leaves job.container unset, so a later test of the
    // optional tells whether the job runs in a container at all.
    if (!error && !containerObject.isEmpty()) {
      Container container;
      error = Container::fromJson(containerObject, &container);
      if (!error)
        job.container = container;
    }
  }
  if (!error)
    error = readObjects(object, "initContainers", &job.initContainers, Reader<InitContainer>());
  if (error)
    return error;

  // Both checks run before the remaining members are read, so a job with a command and an exe
  // reports that conflict even if, say, its args are malformed as well. The conflict is refused in
  // both modes.
  if (!job.command.empty() && !job.exe.empty()) {
    return rpcError(json::JsonRpcErrorCode::ParamValueInvalid,
                    "Cannot specify both command and exe", ERROR_LOCATION);
  }
  // A container whose image is empty does not count as something to run. Jobs read without strict
  // skip this test and may have none of the three.
  if (strict && job.command.empty() && job.exe.empty() &&
      (!job.container || job.container->image.empty())) {
    return rpcError(json::JsonRpcErrorCode::ParamMissing,
                    "Must specify one of command, exe, or container.image", ERROR_LOCATION);
  }

  if (!error)
    error = readOptionalText(object, "stdoutFile", &job.stdoutFile);
  if (!error)
    error = readOptionalText(object, "stderrFile", &job.stderrFile);
  if (!error)
    error = readTime(object, "lastUpdateTime", &job.lastUpdateTime);
  if (!error)
    error = readTime(object, "submissionTime", &job.submissionTime);
  if (!error)
    error = readOptionalText(object, "stdin", &job.stdin);
  if (!error)
    error = readStrings(object, "args", &job.args);
  if (!error) {
    json::Array environment;
    error = json::readObject(object, "environment", json::Array(), environment);
    if (!error)
      error = readEnvironment(environment, &job.environment);
  }
  if (!error)
    error = readObjects(object, "placementConstraints", &job.placementConstraints,
                        Reader<PlacementConstraint>());
  if (!error)
    error = readOptionalText(object, "workingDirectory", &job.workingDirectory);
  if (!error)
    error = readOptionalText(object, "host", &job.host);
  if (!error)
    error = readStrings(object, "queues", &job.queues);
  // PortReader instead of the plain reader, so that ports start out with their preset protocol.
  if (!error)
    error = readObjects(object, "exposedPorts", &job.exposedPorts, PortReader());
  if (!error)
    error = readObjects(object, "mounts", &job.mounts, Reader<Mount>());
  if (!error)
    error = readObjects(object, "config", &job.config, Reader<JobConfig>());
  if (!error)
    error = readObjects(object, "resourceLimits", &job.resourceLimits, Reader<ResourceLimit>());
  if (!error)
    error = readStrings(object, "tags", &job.tags);
  if (!error) {
    json::Object metadata;
    error = json::readObject(object, "metadata", json::Object(), metadata);
    if (!error)
      job.metadata = metadata;  // copies are deep: the job never shares the caller's document
  }
  if (!error)
    error = readOptionalText(object, "resourceProfile", &job.resourceProfile);
  if (!error)
    error = json::readObject(object, "systemJob", false, job.systemJob);
  if (!error)
    error = readOptionalText(object, "instanceId", &job.instanceId);
  return error;
}

namespace {

namespace compact = plugins::compact_json;

// What fromJsonText does with each member of a job's text.
enum class TextMember {
  Name,
  User,
  Group,
  Id,
  Cluster,
  ExitCode,
  Status,
  StatusMessage,
  StatusCode,
  Pid,
  Command,
  Exe,
  Container,
  InitContainers,
  StdoutFile,
  StderrFile,
  LastUpdateTime,
  SubmissionTime,
  Stdin,
  Args,
  Environment,
  PlacementConstraints,
  WorkingDirectory,
  Host,
  Queues,
  ExposedPorts,
  Mounts,
  Config,
  ResourceLimits,
  Tags,
  Metadata,
  ResourceProfile,
  SystemJob,
  InstanceId,
  // Has to stay last: its value is the number of members above it and sizes the array in
  // fromJsonText that records which ones were seen.
  Count
};

// Built once, on the first call, and shared after that. The keys are views of string literals,
// which live as long as the program, so no key text is copied.
const std::map<std::string_view, TextMember>& textMembers() {
  static const std::map<std::string_view, TextMember> members = {
      {"name", TextMember::Name},
      {"user", TextMember::User},
      {"group", TextMember::Group},
      {"id", TextMember::Id},
      {"cluster", TextMember::Cluster},
      {"exitCode", TextMember::ExitCode},
      {"status", TextMember::Status},
      {"statusMessage", TextMember::StatusMessage},
      {"statusCode", TextMember::StatusCode},
      {"pid", TextMember::Pid},
      {"command", TextMember::Command},
      {"exe", TextMember::Exe},
      {"container", TextMember::Container},
      {"initContainers", TextMember::InitContainers},
      {"stdoutFile", TextMember::StdoutFile},
      {"stderrFile", TextMember::StderrFile},
      {"lastUpdateTime", TextMember::LastUpdateTime},
      {"submissionTime", TextMember::SubmissionTime},
      {"stdin", TextMember::Stdin},
      {"args", TextMember::Args},
      {"environment", TextMember::Environment},
      {"placementConstraints", TextMember::PlacementConstraints},
      {"workingDirectory", TextMember::WorkingDirectory},
      {"host", TextMember::Host},
      {"queues", TextMember::Queues},
      {"exposedPorts", TextMember::ExposedPorts},
      {"mounts", TextMember::Mounts},
      {"config", TextMember::Config},
      {"resourceLimits", TextMember::ResourceLimits},
      {"tags", TextMember::Tags},
      {"metadata", TextMember::Metadata},
      {"resourceProfile", TextMember::ResourceProfile},
      {"systemJob", TextMember::SystemJob},
      {"instanceId", TextMember::InstanceId},
  };
  return members;
}

// A member's value as a document of its own, in an object under its name, for the readers of
// fromJson; only for the nested records, which most jobs leave empty.
bool memberObject(std::string_view name, std::string_view value, json::Object* object) {
  json::Value parsed;
  if (parsed.parse(std::string(value)))
    return false;
  object->insert(std::string(name), parsed);
  return true;
}

// A whole number of the writer's form that fits an int.
bool readInt(std::string_view value, int* number) {
  const auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), *number);
  return code == std::errc() && end == value.data() + value.size();
}

// Null succeeds and leaves *text as it was, so a field keeps its default. A value that does not
// start with a quote, such as a number, is refused instead of converted.
bool readTextValue(std::string_view value, std::string* text) {
  if (value == "null")
    return true;
  if (value.front() != '"')
    return false;
  *text = compact::decodeString(value);
  return true;
}

bool readTextList(std::string_view value, std::vector<std::string>* texts) {
  if (value == "null" || value == "[]")
    return true;
  if (value.front() != '[')
    return false;
  const char* at = value.data() + 1;
  const char* const end = value.data() + value.size();
  // For ["a","b"], `at` starts on the first quote and `stop` lands just past the closing one, on
  // the comma; the next round stops on the bracket and ends. An element that is not a string
  // returns false, with the earlier texts already appended.
  for (;;) {
    if (*at != '"')
      return false;
    const char* const stop = compact::skipString(at, end);
    texts->push_back(
        compact::decodeString(std::string_view(at, static_cast<std::size_t>(stop - at))));
    if (*stop == ']')
      return true;
    at = stop + 1;
  }
}

// A member fromJson reads with one of its record readers: through that very reader, from a
// document of the member alone. Null and an empty list leave the records as they are.
template <typename Read>
bool readNestedMember(std::string_view name, std::string_view value, char open, Read read) {
  if (value == "null" || value == (open == '[' ? "[]" : "{}"))
    return true;
  if (value.front() != open)
    return false;
  json::Object object;
  return memberObject(name, value, &object) && !read(static_cast<const json::Object&>(object));
}

}  // namespace

// Walks the text once and fills the fields directly, parsing a document only for nested records.
// False gives no reason and leaves a partly filled job in *pJob; a caller that needs the error
// gets it from fromJson. The names are matched as they stand in the text. Members the table does
// not know go to `other` if it is set and are skipped if not; when `other` returns false, the
// whole read fails.
bool Job::fromJsonText(std::string_view text, JobPtr* pJob, bool strict, const OtherMember& other) {
  *pJob = std::make_shared<Job>();
  Job& job = **pJob;
  bool seen[static_cast<int>(TextMember::Count)] = {};
  const char* const end = text.data() + text.size();
  // The callback returns where the value ends so that the walk can go on from there; a null
  // pointer ends the walk and makes the read fail.
  const char* const walked = compact::forEachMember(
      text.data(), end,
      [&](std::string_view name, const char*, const char* valueBegin) -> const char* {
        const char* const valueEnd = compact::skipValue(valueBegin, end);
        if (valueEnd == nullptr)
          return nullptr;
        const std::string_view value(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
        const auto found = textMembers().find(name);
        if (found == textMembers().end()) {
          if (!other)
            return valueEnd;
          // The name as the document holds it; an escape never makes one of the job's names.
          const bool escaped = name.find('\\') != std::string_view::npos;
          // The name view lies between its quotes, while decodeString takes a text with them, so
          // the view is widened by one character on each side: a name of 7 characters becomes 9.
          // Only names with an escape pay for the decoding.
          const std::string decoded =
              escaped ? compact::decodeString(std::string_view(name.data() - 1, name.size() + 2))
                      : std::string();
          // The views point into the text or into the local `decoded`, so `other` has to copy
          // whatever it wants to keep after it returns.
          return other(escaped ? std::string_view(decoded) : name, value) ? valueEnd : nullptr;
        }
        const TextMember member = found->second;
        // A member that occurs twice is refused rather than letting one of the two values win.
        if (seen[static_cast<int>(member)])
          return nullptr;
        seen[static_cast<int>(member)] = true;
        bool read = false;
        switch (member) {
          case TextMember::Name:
            // In strict mode a null name is refused here, since readTextValue would accept it and
            // leave the name empty. A missing name is caught after the walk.
            read = !(strict && value == "null") && readTextValue(value, &job.name);
            break;
          case TextMember::User:
            read = readTextValue(value, &job.user);
            break;
          case TextMember::Group:
            read = readTextValue(value, &job.group);
            break;
          case TextMember::Id:
            read = readTextValue(value, &job.id);
            break;
          case TextMember::Cluster:
            read = readTextValue(value, &job.cluster);
            break;
          case TextMember::ExitCode: {
            // Null stands for an exit code that could not be determined.
            int code = -1;
            // As in fromJson, null sets the exit code to -1 while a text without the member leaves
            // it unset, because this case is then never entered.
            read = value == "null" || readInt(value, &code);
            if (read)
              job.exitCode = code;
            break;
          }
          case TextMember::Status:
            read = readTextValue(value, &job.status);
            break;
          case TextMember::StatusMessage:
            read = readTextValue(value, &job.statusMessage);
            break;
          case TextMember::StatusCode:
            read = readTextValue(value, &job.statusCode);
            break;
          case TextMember::Pid: {
            int pid = -1;
            read = value == "null" || readInt(value, &pid);
            // Null leaves `pid` at -1, so null and negative numbers both succeed without setting
            // job.pid.
            if (read && pid >= 0)
              job.pid = pid;
            break;
          }
          case TextMember::Command:
            read = readTextValue(value, &job.command);
            break;
          case TextMember::Exe:
            read = readTextValue(value, &job.exe);
            break;
          case TextMember::Container:
            // The value is wrapped in an object under its own name, so the lambda can fetch it
            // exactly as fromJson does. "{}" and null never reach the lambda and leave
            // job.container unset.
            read = readNestedMember(name, value, '{', [&](const json::Object& object) {
              json::Object containerObject;
              core::Error error =
                  json::readObject(object, "container", json::Object(), containerObject);
              Container container;
              if (!error)
                error = Container::fromJson(containerObject, &container);
              if (!error)
                job.container = container;
              return error;
            });
            break;
          case TextMember::InitContainers:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              return readObjects(object, "initContainers", &job.initContainers,
                                 Reader<InitContainer>());
            });
            break;
          case TextMember::StdoutFile:
            read = readTextValue(value, &job.stdoutFile);
            break;
          case TextMember::StderrFile:
            read = readTextValue(value, &job.stderrFile);
            break;
          // The two times differ only in the field they fill. Null and an empty string leave the
          // time unset; other text must parse or the whole read fails.
          case TextMember::LastUpdateTime:
          case TextMember::SubmissionTime: {
            std::string time;
            read = readTextValue(value, &time);
            if (read && !time.empty())
              read = parseJobTime(time, member == TextMember::LastUpdateTime ? &job.lastUpdateTime
                                                                             : &job.submissionTime);
            break;
          }
          case TextMember::Stdin:
            read = readTextValue(value, &job.stdin);
            break;
          case TextMember::Args:
            read = readTextList(value, &job.args);
            break;
          case TextMember::Environment:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              json::Array environment;
              core::Error error =
                  json::readObject(object, "environment", json::Array(), environment);
              if (!error)
                error = readEnvironment(environment, &job.environment);
              return error;
            });
            break;
          case TextMember::PlacementConstraints:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              return readObjects(object, "placementConstraints", &job.placementConstraints,
                                 Reader<PlacementConstraint>());
            });
            break;
          case TextMember::WorkingDirectory:
            read = readTextValue(value, &job.workingDirectory);
            break;
          case TextMember::Host:
            read = readTextValue(value, &job.host);
            break;
          case TextMember::Queues:
            read = readTextList(value, &job.queues);
            break;
          case TextMember::ExposedPorts:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              return readObjects(object, "exposedPorts", &job.exposedPorts, PortReader());
            });
            break;
          case TextMember::Mounts:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              return readObjects(object, "mounts", &job.mounts, Reader<Mount>());
            });
            break;
          case TextMember::Config:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              return readObjects(object, "config", &job.config, Reader<JobConfig>());
            });
            break;
          case TextMember::ResourceLimits:
            read = readNestedMember(name, value, '[', [&](const json::Object& object) {
              return readObjects(object, "resourceLimits", &job.resourceLimits,
                                 Reader<ResourceLimit>());
            });
            break;
          case TextMember::Tags:
            read = readTextList(value, &job.tags);
            break;
          case TextMember::Metadata:
            read = readNestedMember(name, value, '{', [&](const json::Object& object) {
              json::Object metadata;
              core::Error error = json::readObject(object, "metadata", json::Object(), metadata);
              if (!error)
                job.metadata = metadata;
              return error;
            });
            break;
          case TextMember::ResourceProfile:
            read = readTextValue(value, &job.resourceProfile);
            break;
          case TextMember::SystemJob:
            // Null counts as false, the default fromJson uses. Another value also assigns false,
            // but `read` is then false and the job is refused.
            read = value == "true" || value == "false" || value == "null";
            job.systemJob = value == "true";
            break;
          case TextMember::InstanceId:
            read = readTextValue(value, &job.instanceId);
            break;
          // No name in the table maps to Count; the case completes the switch, and `read` would
          // stay false for it.
          case TextMember::Count:
            break;
        }
        return read ? valueEnd : nullptr;
      });
  // Reaching exactly the end of the text is the only success; a refused member or a walk that
  // broke off gives something else.
  if (walked != end)
    return false;
  // The refusals of fromJson, whose errors it gives itself.
  if (strict && !seen[static_cast<int>(TextMember::Name)])
    return false;
  // These tests must wait until the walk is over, since members may come in any order and the exe
  // can follow the command. They have to be kept in step with the ones in fromJson.
  if (!job.command.empty() && !job.exe.empty())
    return false;
  if (strict && job.command.empty() && job.exe.empty() &&
      (!job.container || job.container->image.empty()))
    return false;
  return true;
}

namespace {

// The members of a job's JSON form, in order, sent to a sink: the same steps build the object
// (toJson) and write its text straight from the fields (toJsonText).
template <typename Sink>
void emitJob(const Job& job, Sink& sink) {
  sink.text("id", job.id);
  if (!job.cluster.empty())
    sink.text("cluster", job.cluster);
  sink.text("name", job.name);
  if (!job.group.empty())
    sink.text("group", job.group);
  sink.text("user", job.user);
  sink.strings("queues", job.queues);
  sink.text("workingDirectory", job.workingDirectory);
  if (job.container)
    sink.value("container", [&] { return job.container->toJson(); });
  if (!job.initContainers.empty())
    sink.value("initContainers", [&] { return toArray(job.initContainers); });
  sink.text("host", job.host);
  sink.text("status", job.status);
  if (!job.statusMessage.empty())
    sink.text("statusMessage", job.statusMessage);
  if (!job.statusCode.empty())
    sink.text("statusCode", job.statusCode);
  if (job.pid)
    sink.integer("pid", *job.pid);
  if (job.exitCode)
    sink.integer("exitCode", *job.exitCode);
  sink.text("command", job.command);
  sink.text("exe", job.exe);
  sink.text("stdoutFile", job.stdoutFile);
  sink.text("stderrFile", job.stderrFile);
  sink.text("stdin", job.stdin);
  sink.strings("args", job.args);
  sink.list("environment", job.environment.empty(),
            [&] { return environmentToJson(job.environment); });
  sink.list("placementConstraints", job.placementConstraints.empty(),
            [&] { return toArray(job.placementConstraints); });
  // A time that was never set is a special ptime value, not a real date, so it is left out instead
  // of being formatted.
  if (!job.lastUpdateTime.is_special())
    sink.text("lastUpdateTime", formatJobTime(job.lastUpdateTime));
  if (!job.submissionTime.is_special())
    sink.text("submissionTime", formatJobTime(job.submissionTime));
  sink.list("exposedPorts", job.exposedPorts.empty(), [&] { return toArray(job.exposedPorts); });
  sink.list("mounts", job.mounts.empty(), [&] { return toArray(job.mounts); });
  sink.list("config", job.config.empty(), [&] { return toArray(job.config); });
  sink.list("resourceLimits", job.resourceLimits.empty(),
            [&] { return toArray(job.resourceLimits); });
  sink.strings("tags", job.tags);
  sink.object("metadata", job.metadata);
  sink.text("resourceProfile", job.resourceProfile);
  sink.boolean("systemJob", job.systemJob);
  sink.text("instanceId", job.instanceId);
}

// Builds the object.
class ObjectSink {
 public:
  explicit ObjectSink(json::Object* object) : object_(*object) {}

  void text(const char* name, const std::string& value) { object_.insert(name, value); }
  void integer(const char* name, int value) { object_.insert(name, value); }
  void boolean(const char* name, bool value) { object_.insert(name, value); }
  void strings(const char* name, const std::vector<std::string>& values) {
    object_.insert(name, json::toJsonArray(values));
  }
  template <typename Make>
  void value(const char* name, Make make) {
    object_.insert(name, make());
  }
  template <typename Make>
  void list(const char* name, bool, Make make) {
    object_.insert(name, make());
  }
  void object(const char* name, const json::Object& value) { object_.insert(name, value); }

 private:
  json::Object& object_;
};

// Writes the compact text that the object's write() gives, member by member, leaving out the
// members a field list does not name ("id" always stays).
class TextSink {
 public:
  using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

  // Both the writer and the field set are borrowed and have to outlive the sink. A null set means
  // that no member is filtered out.
  TextSink(Writer* writer, const std::set<std::string>* fields)
      : writer_(*writer), fields_(fields) {}

  void text(const char* name, const std::string& value) {
    if (key(name))
      string(value);
  }
  void integer(const char* name, int value) {
    if (key(name))
      writer_.Int(value);
  }
  void boolean(const char* name, bool value) {
    if (key(name))
      writer_.Bool(value);
  }
  void strings(const char* name, const std::vector<std::string>& values) {
    if (!key(name))
      return;
    writer_.StartArray();
    for (const std::string& value : values)
      string(value);
    writer_.EndArray();
  }
  template <typename Make>
  void value(const char* name, Make make) {
    if (key(name))
      raw(make());
  }
  template <typename Make>
  void list(const char* name, bool empty, Make make) {
    if (!key(name))
      return;
    if (empty) {
      writer_.StartArray();
      writer_.EndArray();
    } else {
      raw(make());
    }
  }
  void object(const char* name, const json::Object& value) {
    if (!key(name))
      return;
    if (value.isObject() && value.isEmpty()) {
      writer_.StartObject();
      writer_.EndObject();
    } else {
      raw(value);
    }
  }

 private:
  // Decides whether a member is kept and, if so, writes its name. After true the caller must write
  // exactly one value, and after false none, or names and values would no longer pair up. With
  // fields {"status"} it lets through "id" and "status" and nothing else.
  bool key(const char* name) {
    if (fields_ != nullptr && std::strcmp(name, "id") != 0 && fields_->count(name) == 0)
      return false;
    writer_.Key(name);
    return true;
  }
  // Texts are written whole, NUL bytes included, as the object keeps them.
  void string(const std::string& value) {
    writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
  // A nested value's own compact text is what the writer would have written for it.
  void raw(const json::Value& value) {
    const std::string text = value.write();
    // The type argument serves the writer's check that a name is a string. A value follows its key
    // here, so kObjectType does for arrays as well.
    writer_.RawValue(text.data(), text.size(), rapidjson::kObjectType);
  }

  Writer& writer_;
  const std::set<std::string>* fields_;
};

}  // namespace

json::Object Job::toJson() const {
  json::Object object;
  ObjectSink sink(&object);
  emitJob(*this, sink);
  return object;
}

// Appends to *text and keeps what it already holds. With a read lock on this job it serves the
// kept text, building it on first use; a field list is then cut out of that text instead of being
// written from the fields.
void Job::appendJsonText(const JobLock& lock, std::string* text,
                         const std::set<std::string>* fields) {
  // The kept text may be touched only while this very job's mutex is held for reading. A lock on
  // another job, a lock already released or one taken for writing gets a text written fresh from
  // the fields.
  if (lock.mutex() != &mutex_ || !lock.owns_lock() || !mutex_.readOnly_) {
    text->append(toJsonText(fields));
    return;
  }
  // The kept text is always the full one, without a field list, so that later calls with different
  // lists can all be served from it.
  if (!mutex_.textCurrent_) {
    text_ = toJsonText();
    mutex_.textCurrent_ = true;
  }
  if (fields == nullptr) {
    text->append(text_);
    return;
  }
  // The members toJsonText(fields) keeps, in the same order and with the same text: "id"
  // and those the fields name. A text the walk does not take (bytes that are not UTF-8, which
  // the communicator replaces later) is written anew.
  const std::size_t mark = text->size();
  text->push_back('{');
  const std::size_t open = text->size();
  std::string name;
  const char* const end = text_.data() + text_.size();
  const char* const walked = plugins::compact_json::forEachMember(
      text_.data(), end,
      [&](std::string_view member, const char* memberBegin, const char* valueBegin) {
        const char* const valueEnd = plugins::compact_json::skipValue(valueBegin, end);
        name.assign(member);
        // Copies from the start of the member to the end of its value, so name, colon and value go
        // over unchanged. The comma is added only if something already follows the brace, which
        // gives {"id":"5","status":"Failed"} with no stray comma when leading members are skipped.
        if (valueEnd != nullptr && (name == "id" || fields->count(name) != 0)) {
          if (text->size() != open)
            text->push_back(',');
          text->append(memberBegin, valueEnd);
        }
        return valueEnd;
      });
  // The walk may fail after some members were copied, so the text is first cut back to its length
  // at entry; otherwise the fresh text would follow a half-written object.
  if (walked != end) {
    text->resize(mark);
    text->append(toJsonText(fields));
    return;
  }
  text->push_back('}');
}

// emitJob sends members only, so the enclosing braces are written here. A null `fields` gives the
// whole job. The buffer, writer and sink refer to each other in that order, so they must be
// declared in it.
std::string Job::toJsonText(const std::set<std::string>* fields) const {
  rapidjson::StringBuffer buffer;
  TextSink::Writer writer(buffer);
  TextSink sink(&writer, fields);
  writer.StartObject();
  emitJob(*this, sink);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace job_launcher::impls
