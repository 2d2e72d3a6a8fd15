#include <plugin_sdk/Job.hpp>

#include "JobJson.hpp"

#include <core/json/JsonRpcErrors.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

#include <algorithm>

namespace job_launcher::impls {
namespace {

namespace json = core::json;

core::Error rpcError(json::JsonRpcErrorCode code, const std::string& description,
                     const core::ErrorLocation& location) {
  core::Error error(code, location);
  if (!description.empty())
    error.addProperty("description", description);
  return error;
}

core::Error readTime(const json::Object& object, const char* name, boost::posix_time::ptime* time) {
  std::string text;
  core::Error error = json::readObject(object, name, std::string(), text);
  if (error || text.empty())
    return error;
  if (!parseJobTime(text, time))
    return rpcError(json::JsonRpcErrorCode::InvalidJson, std::string(), ERROR_LOCATION);
  return core::Success();
}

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
  json::Array array;
  core::Error error = json::readObject(object, name, json::Array(), array);
  if (error)
    return error;
  for (const json::Value& element : array) {
    if (!element.isObject())
      return paramTypeMismatch(std::string(), ERROR_LOCATION);
    Record record = read.initial();
    if ((error = read(element.getObject(), &record)))
      return error;
    values->push_back(std::move(record));
  }
  return core::Success();
}

template <typename Record>
struct Reader {
  Record initial() const { return Record(); }
  core::Error operator()(const json::Object& object, Record* record) const {
    return Record::fromJson(object, record);
  }
};

struct PortReader : Reader<ExposedPort> {
  ExposedPort initial() const {
    ExposedPort port;
    port.protocol = "TCP";
    return port;
  }
};

template <typename Record>
json::Array toArray(const std::vector<Record>& records) {
  json::Array array;
  for (const Record& record : records)
    array.push_back(record.toJson());
  return array;
}

std::string formatJobTime(const boost::posix_time::ptime& time) {
  return core::date_time::formatTime(time, kJobTimeFormat);
}

}  // namespace

bool isFinalJobStatus(const std::string& status) {
  return status == "Failed" || status == "Finished" || status == "Killed" || status == "Canceled";
}

bool parseJobTime(const std::string& text, boost::posix_time::ptime* time) {
  return core::date_time::parseTime(text, kJobTimeFormat, time);
}

Job::Job() : metadata() {}

JobLock Job::acquireLock() {
  return JobLock(mutex_);
}

bool Job::matchesUser(const std::string& name) const {
  return name == "*" || name == user;
}

bool Job::matchesTags(const std::vector<std::string>& wanted) const {
  if (wanted.empty())
    return true;
  if (wanted.size() > tags.size())
    return false;
  return std::all_of(wanted.begin(), wanted.end(), [this](const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  });
}

bool Job::getJobConfigValue(const std::string& configName, std::string* value) const {
  for (const JobConfig& entry : config) {
    if (entry.name == configName) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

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

  if (!job.command.empty() && !job.exe.empty()) {
    return rpcError(json::JsonRpcErrorCode::ParamValueInvalid,
                    "Cannot specify both command and exe", ERROR_LOCATION);
  }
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

json::Object Job::toJson() const {
  json::Object object;
  object.insert("id", id);
  insertIfNotEmpty(&object, "cluster", cluster);
  object.insert("name", name);
  insertIfNotEmpty(&object, "group", group);
  object.insert("user", user);
  object.insert("queues", json::toJsonArray(queues));
  object.insert("workingDirectory", workingDirectory);
  if (container)
    object.insert("container", container->toJson());
  if (!initContainers.empty())
    object.insert("initContainers", toArray(initContainers));
  object.insert("host", host);
  object.insert("status", status);
  insertIfNotEmpty(&object, "statusMessage", statusMessage);
  insertIfNotEmpty(&object, "statusCode", statusCode);
  if (pid)
    object.insert("pid", *pid);
  if (exitCode)
    object.insert("exitCode", *exitCode);
  object.insert("command", command);
  object.insert("exe", exe);
  object.insert("stdoutFile", stdoutFile);
  object.insert("stderrFile", stderrFile);
  object.insert("stdin", stdin);
  object.insert("args", json::toJsonArray(args));
  object.insert("environment", environmentToJson(environment));
  object.insert("placementConstraints", toArray(placementConstraints));
  if (!lastUpdateTime.is_special())
    object.insert("lastUpdateTime", formatJobTime(lastUpdateTime));
  if (!submissionTime.is_special())
    object.insert("submissionTime", formatJobTime(submissionTime));
  object.insert("exposedPorts", toArray(exposedPorts));
  object.insert("mounts", toArray(mounts));
  object.insert("config", toArray(config));
  object.insert("resourceLimits", toArray(resourceLimits));
  object.insert("tags", json::toJsonArray(tags));
  object.insert("metadata", metadata);
  object.insert("resourceProfile", resourceProfile);
  object.insert("systemJob", systemJob);
  object.insert("instanceId", instanceId);
  return object;
}

}  // namespace job_launcher::impls
