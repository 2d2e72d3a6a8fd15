#include "JobObjectCheck.hpp"

#include <span>

#include <shared_core/json/Json.hpp>

namespace job_launcher::api {

namespace {

using core::json::Type;
using core::json::Value;

enum class Kind { Text, Integer, Boolean, Object, TextList, IntegerList, ObjectList };

struct Member {
  const char* name;
  Kind kind;
  bool required = false;
  // The members of the object, or of each object of the list.
  std::span<const Member> members = {};
};

// As the job record reads them: an integer must fit 32 bits.
bool isInteger(const Value& value) {
  return value.getType() == Type::INTEGER && value.isInt();
}

const char* describe(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Object:
      return "an object";
    case Kind::TextList:
      return "an array of strings";
    case Kind::IntegerList:
      return "an array of integers";
    case Kind::ObjectList:
      return "an array of objects";
  }
  return "";
}

const Member kEnvironmentEntry[] = {
    {"name", Kind::Text, true},
    {"value", Kind::Text, true},
};
const Member kPlacementConstraint[] = {
    {"name", Kind::Text, true},
    {"value", Kind::Text},
    {"defaultValue", Kind::Text},
};
const Member kExposedPort[] = {
    {"targetPort", Kind::Integer, true},
    {"protocol", Kind::Text},
    {"publishedPort", Kind::Integer},
};
const Member kJobConfig[] = {
    {"name", Kind::Text, true},
    {"value", Kind::Text, true},
    {"valueType", Kind::Text},
};
const Member kResourceLimit[] = {
    {"type", Kind::Text, true},
    {"value", Kind::Text, true},
};
const Member kMountSource[] = {
    {"type", Kind::Text, true},
    {"source", Kind::Object, true},
};
const Member kMount[] = {
    {"mountPath", Kind::Text, true},
    {"mountSource", Kind::Object, true, kMountSource},
    {"name", Kind::Text},
    {"readOnly", Kind::Boolean},
};
const Member kContainer[] = {
    {"image", Kind::Text, true},         {"runAsUserId", Kind::Integer},
    {"runAsGroupId", Kind::Integer},     {"supplementalGroupIds", Kind::IntegerList},
    {"capabilitiesAdd", Kind::TextList}, {"capabilitiesDrop", Kind::TextList},
};
const Member kInitContainer[] = {
    {"image", Kind::Text, true},
    {"name", Kind::Text, true},
    {"command", Kind::Text},
    {"exe", Kind::Text},
    {"args", Kind::TextList},
    {"environment", Kind::ObjectList, false, kEnvironmentEntry},
    {"mounts", Kind::ObjectList, false, kMount},
    {"runAsUserId", Kind::Integer},
    {"runAsGroupId", Kind::Integer},
};
const Member kJob[] = {
    {"name", Kind::Text, true},
    {"user", Kind::Text},
    {"group", Kind::Text},
    {"id", Kind::Text},
    {"cluster", Kind::Text},
    {"exitCode", Kind::Integer},
    {"status", Kind::Text},
    {"statusMessage", Kind::Text},
    {"statusCode", Kind::Text},
    {"pid", Kind::Integer},
    {"command", Kind::Text},
    {"exe", Kind::Text},
    {"container", Kind::Object, false, kContainer},
    {"initContainers", Kind::ObjectList, false, kInitContainer},
    {"stdoutFile", Kind::Text},
    {"stderrFile", Kind::Text},
    {"lastUpdateTime", Kind::Text},
    {"submissionTime", Kind::Text},
    {"stdin", Kind::Text},
    {"args", Kind::TextList},
    {"environment", Kind::ObjectList, false, kEnvironmentEntry},
    {"placementConstraints", Kind::ObjectList, false, kPlacementConstraint},
    {"workingDirectory", Kind::Text},
    {"host", Kind::Text},
    {"queues", Kind::TextList},
    {"exposedPorts", Kind::ObjectList, false, kExposedPort},
    {"mounts", Kind::ObjectList, false, kMount},
    {"config", Kind::ObjectList, false, kJobConfig},
    {"resourceLimits", Kind::ObjectList, false, kResourceLimit},
    {"tags", Kind::TextList},
    {"metadata", Kind::Object},
    {"resourceProfile", Kind::Text},
    {"systemJob", Kind::Boolean},
    {"instanceId", Kind::Text},
};

std::optional<std::string> checkObject(const core::json::Object& object,
                                       std::span<const Member> members, const std::string& prefix);

std::string wrongKind(const std::string& path, Kind kind) {
  return "value for key '" + path + "' must be " + describe(kind);
}

bool isList(Kind kind) {
  return kind == Kind::TextList || kind == Kind::IntegerList || kind == Kind::ObjectList;
}

// What each element of a list must be.
Kind elementOf(Kind kind) {
  switch (kind) {
    case Kind::TextList:
      return Kind::Text;
    case Kind::IntegerList:
      return Kind::Integer;
    case Kind::ObjectList:
      return Kind::Object;
    default:
      return kind;
  }
}

bool accepts(Kind kind, const Value& value) {
  switch (kind) {
    case Kind::Text:
      return value.isString();
    case Kind::Integer:
      return isInteger(value);
    case Kind::Boolean:
      return value.isBool();
    case Kind::Object:
      return value.isObject();
    default:
      return value.isArray();
  }
}

std::optional<std::string> checkValue(const Value& value, const Member& member,
                                      const std::string& path) {
  if (!accepts(member.kind, value))
    return wrongKind(path, member.kind);
  if (isList(member.kind)) {
    const Kind kind = elementOf(member.kind);
    std::size_t index = 0;
    for (const Value& element : value.getArray()) {
      const std::string at = path + "[" + std::to_string(index++) + "]";
      if (!accepts(kind, element))
        return wrongKind(at, kind);
      if (kind == Kind::Object) {
        if (std::optional<std::string> found =
                checkObject(element.getObject(), member.members, at + "."))
          return found;
      }
    }
    return std::nullopt;
  }
  // An empty object stands for none, as the job record reads it.
  if (member.kind == Kind::Object && !member.members.empty() && !value.getObject().isEmpty())
    return checkObject(value.getObject(), member.members, path + ".");
  return std::nullopt;
}

std::optional<std::string> checkObject(const core::json::Object& object,
                                       std::span<const Member> members, const std::string& prefix) {
  for (const Member& member : members) {
    const std::string path = prefix + member.name;
    auto found = object.find(member.name);
    if (found == object.end() || (*found).getValue().isNull()) {
      if (member.required)
        return "key '" + path + "' is missing; it must be " + describe(member.kind);
      continue;
    }
    if (std::optional<std::string> wrong = checkValue((*found).getValue(), member, path))
      return wrong;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findInvalidJobMember(const core::json::Object& job) {
  return checkObject(job, kJob, std::string());
}

}  // namespace job_launcher::api
