#include <plugin_sdk/JobRecords.hpp>

#include <shared_core/json/JsonReadObject.hpp>

#include <cerrno>
#include <tuple>

namespace job_launcher::impls {

core::Error annotateError(core::Error error, const std::string& kind,
                          const core::json::Object& object) {
  if (!error)
    return error;
  const std::string description =
      error.getProperty("description") + " on object " + kind + ": " + object.write();
  error.addOrUpdateProperty("description", description);
  return error;
}

core::Error ExposedPort::fromJson(const core::json::Object& json, ExposedPort* port) {
  core::Error error = core::json::readObject(json, "targetPort", port->targetPort);
  std::string protocol = port->protocol;
  if (!error)
    error = core::json::readObject(json, "protocol", protocol, port->protocol);
  int published = 0;
  if (!error)
    error = core::json::readObject(json, "publishedPort", 0, published);
  if (!error && published != 0)
    port->publishedPort = published;
  return annotateError(error, "exposedPort", json);
}

core::json::Object ExposedPort::toJson() const {
  core::json::Object json;
  json.insert("targetPort", targetPort);
  if (publishedPort)
    json.insert("publishedPort", *publishedPort);
  json.insert("protocol", protocol);
  return json;
}

core::Error PlacementConstraint::fromJson(const core::json::Object& json,
                                          PlacementConstraint* constraint) {
  core::Error error = core::json::readObject(json, "name", constraint->name);
  if (!error)
    error = core::json::readObject(json, "value", std::string(), constraint->value);
  if (!error)
    error = core::json::readObject(json, "defaultValue", std::string(), constraint->defaultValue);
  return annotateError(error, "placementConstraint", json);
}

core::json::Object PlacementConstraint::toJson() const {
  core::json::Object json;
  json.insert("name", name);
  if (!value.empty())
    json.insert("value", value);
  if (!defaultValue.empty())
    json.insert("defaultValue", defaultValue);
  return json;
}

core::Error PlacementConstraint::arrayFromStr(const std::string& text,
                                              std::vector<PlacementConstraint>* constraints) {
  if (text.empty())
    return core::Success();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma - start);
    const std::size_t colon = piece.find(':');
    if (colon == std::string::npos) {
      constraints->push_back({piece, std::string(), std::string()});
    } else if (colon + 1 == piece.size()) {
      return core::systemError(EINVAL, "Constraint " + piece + " missing value", ERROR_LOCATION);
    } else {
      constraints->push_back({piece.substr(0, colon), piece.substr(colon + 1), std::string()});
    }
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return core::Success();
}

bool PlacementConstraint::operator<(const PlacementConstraint& other) const {
  return std::tie(name, value) < std::tie(other.name, other.value);
}

core::Error JobConfig::fromJson(const core::json::Object& json, JobConfig* config) {
  core::Error error = core::json::readObject(json, "name", config->name);
  if (!error)
    error = core::json::readObject(json, "value", config->value);
  if (!error)
    error = core::json::readObject(json, "valueType", std::string(), config->valueType);
  return annotateError(error, "jobConfig", json);
}

core::json::Object JobConfig::toJson() const {
  core::json::Object json;
  json.insert("name", name);
  if (!valueType.empty())
    json.insert("valueType", valueType);
  if (!value.empty())
    json.insert("value", value);
  return json;
}

core::Error ResourceLimit::fromJson(const core::json::Object& json, ResourceLimit* limit) {
  core::Error error = core::json::readObject(json, "type", limit->type);
  if (!error)
    error = core::json::readObject(json, "value", limit->value);
  return annotateError(error, "resourceLimit", json);
}

core::json::Object ResourceLimit::toJson() const {
  core::json::Object json;
  json.insert("type", type);
  if (!value.empty())
    json.insert("value", value);
  if (!defaultValue.empty())
    json.insert("defaultValue", defaultValue);
  if (!maxValue.empty())
    json.insert("maxValue", maxValue);
  return json;
}

}  // namespace job_launcher::impls
