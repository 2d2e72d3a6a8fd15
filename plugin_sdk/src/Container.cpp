#include <plugin_sdk/Container.hpp>

#include "JobJson.hpp"

#include <plugin_sdk/JobRecords.hpp>

#include <core/json/JsonRpcErrors.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

namespace job_launcher::impls {
namespace {

namespace json = core::json;

// The run-as ids are JSON integers: a number with a fraction or an exponent is refused.
bool isInteger(const json::Value& value) {
  return value.isInt();
}

core::Error readCapabilities(const json::Object& object, const std::string& name,
                             std::vector<std::string>* values) {
  if (!object.hasMember(name))
    return core::Success();
  json::Array array;
  core::Error error = json::readObject(object, name, array);
  if (error)
    return error;
  for (const json::Value& element : array) {
    if (!element.isString())
      return paramTypeMismatch("container " + name + " entries must be strings", ERROR_LOCATION);
    const std::string text = element.getString();
    if (text.empty())
      return paramTypeMismatch("container " + name + " entries must not be empty", ERROR_LOCATION);
    values->push_back(text);
  }
  return core::Success();
}

}  // namespace

core::Error paramTypeMismatch(const std::string& description, const core::ErrorLocation& location) {
  core::Error error(json::JsonRpcErrorCode::ParamTypeMismatch, location);
  if (!description.empty())
    error.addProperty("description", description);
  return error;
}

core::Error readStringArray(const json::Array& array, std::vector<std::string>* values) {
  for (const json::Value& element : array) {
    if (!element.isString())
      return paramTypeMismatch(std::string(), ERROR_LOCATION);
    values->push_back(element.getString());
  }
  return core::Success();
}

core::Error readEnvironment(const json::Array& array,
                            std::vector<std::pair<std::string, std::string>>* environment) {
  for (const json::Value& element : array) {
    if (!element.isObject())
      return paramTypeMismatch(std::string(), ERROR_LOCATION);
    const json::Object entry = element.getObject();
    std::string name;
    std::string value;
    core::Error error = json::readObject(entry, "name", name);
    if (!error)
      error = json::readObject(entry, "value", value);
    if (error)
      return error;
    environment->emplace_back(name, value);
  }
  return core::Success();
}

json::Array environmentToJson(const std::vector<std::pair<std::string, std::string>>& environment) {
  json::Array array;
  for (const auto& [name, value] : environment) {
    json::Object entry;
    entry.insert("name", name);
    entry.insert("value", value);
    array.push_back(entry);
  }
  return array;
}

core::Error Container::fromJson(const json::Object& object, Container* container) {
  int userId = 0;
  int groupId = 0;
  json::Array groupIds;
  core::Error error = json::readObject(object, "image", container->image);
  if (!error)
    error = json::readObject(object, "runAsUserId", 0, userId);
  if (!error)
    error = json::readObject(object, "runAsGroupId", 0, groupId);
  if (!error)
    error = json::readObject(object, "supplementalGroupIds", json::Array(), groupIds);
  if (!error) {
    if (userId != 0)
      container->runAsUserId = userId;
    if (groupId != 0)
      container->runAsGroupId = groupId;
    for (const json::Value& element : groupIds) {
      if (!isInteger(element)) {
        error = paramTypeMismatch("Invalid supplementalGroupIds array", ERROR_LOCATION);
        break;
      }
      container->supplementalGroupIds.push_back(element.getInt());
    }
  }
  if (!error)
    error = readCapabilities(object, "capabilitiesAdd", &container->capabilitiesAdd);
  if (!error)
    error = readCapabilities(object, "capabilitiesDrop", &container->capabilitiesDrop);
  return annotateError(error, "container", object);
}

json::Object Container::toJson() const {
  json::Object object;
  object.insert("image", image);
  if (runAsUserId)
    object.insert("runAsUserId", *runAsUserId);
  if (runAsGroupId)
    object.insert("runAsGroupId", *runAsGroupId);
  if (!supplementalGroupIds.empty()) {
    json::Array ids;
    for (int id : supplementalGroupIds)
      ids.push_back(id);
    object.insert("supplementalGroupIds", ids);
  }
  if (!capabilitiesAdd.empty())
    object.insert("capabilitiesAdd", json::toJsonArray(capabilitiesAdd));
  if (!capabilitiesDrop.empty())
    object.insert("capabilitiesDrop", json::toJsonArray(capabilitiesDrop));
  return object;
}

core::Error InitContainer::fromJson(const json::Object& object, InitContainer* container) {
  core::Error error = json::readObject(object, "image", container->image);
  if (!error)
    error = json::readObject(object, "name", container->name);
  if (!error)
    error = json::readObject(object, "command", std::string(), container->command);
  if (!error)
    error = json::readObject(object, "exe", std::string(), container->exe);
  if (error)
    return annotateError(error, "initContainer", object);

  json::Array array;
  if ((error = json::readObject(object, "args", json::Array(), array)))
    return error;
  if ((error = readStringArray(array, &container->args)))
    return error;

  json::Array environment;
  if ((error = json::readObject(object, "environment", json::Array(), environment)))
    return error;
  if ((error = readEnvironment(environment, &container->environment)))
    return error;

  json::Array mounts;
  if ((error = json::readObject(object, "mounts", json::Array(), mounts)))
    return annotateError(error, "initContainer", object);
  for (const json::Value& element : mounts) {
    if (!element.isObject())
      return paramTypeMismatch(std::string(), ERROR_LOCATION);
    Mount mount;
    if ((error = Mount::fromJson(element.getObject(), &mount)))
      return error;
    container->mounts.push_back(mount);
  }

  for (const auto& [name, id] : {std::pair{"runAsUserId", &container->runAsUserId},
                                 std::pair{"runAsGroupId", &container->runAsGroupId}}) {
    if (!object.hasMember(name))
      continue;
    int value = 0;
    if ((error = json::readObject(object, name, value)))
      return annotateError(error, "initContainer", object);
    *id = value;
  }
  return core::Success();
}

json::Object InitContainer::toJson() const {
  json::Object object;
  object.insert("image", image);
  object.insert("name", name);
  insertIfNotEmpty(&object, "command", command);
  insertIfNotEmpty(&object, "exe", exe);
  if (!environment.empty())
    object.insert("environment", environmentToJson(environment));
  if (!args.empty())
    object.insert("args", json::toJsonArray(args));
  json::Array mountArray;
  for (const Mount& mount : mounts)
    mountArray.push_back(mount.toJson());
  object.insert("mounts", mountArray);
  if (runAsUserId)
    object.insert("runAsUserId", *runAsUserId);
  if (runAsGroupId)
    object.insert("runAsGroupId", *runAsGroupId);
  return object;
}

}  // namespace job_launcher::impls
