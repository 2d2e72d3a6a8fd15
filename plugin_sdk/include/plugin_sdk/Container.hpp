// The container a job may run in, and the init containers run before it, with their JSON
// forms. In a container a run-as id of 0 means "not given"; an init container keeps 0.

#ifndef PLUGIN_SDK_CONTAINER_HPP
#define PLUGIN_SDK_CONTAINER_HPP

#include <plugin_sdk/Mount.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace job_launcher::impls {

struct Container {
  std::string image;
  std::optional<int> runAsUserId;
  std::optional<int> runAsGroupId;
  std::vector<int> supplementalGroupIds;
  std::vector<std::string> capabilitiesAdd;
  std::vector<std::string> capabilitiesDrop;

  static core::Error fromJson(const core::json::Object& json, Container* container);
  core::json::Object toJson() const;
};

struct InitContainer {
  std::string name;
  std::string image;
  std::string command;
  std::string exe;
  std::vector<std::string> args;
  std::vector<Mount> mounts;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<int> runAsUserId;
  std::optional<int> runAsGroupId;

  static core::Error fromJson(const core::json::Object& json, InitContainer* container);
  core::json::Object toJson() const;
};

// A JSON-RPC "Parameter type mismatch" error, with the description when one is given.
core::Error paramTypeMismatch(const std::string& description, const core::ErrorLocation& location);

// Reads an array of {"name", "value"} objects (both required strings) into pairs.
core::Error readEnvironment(const core::json::Array& array,
                            std::vector<std::pair<std::string, std::string>>* environment);
core::json::Array environmentToJson(
    const std::vector<std::pair<std::string, std::string>>& environment);

// Reads an array whose every element must be a string; any other element is a type mismatch.
core::Error readStringArray(const core::json::Array& array, std::vector<std::string>* values);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_CONTAINER_HPP
