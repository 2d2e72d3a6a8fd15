#include <kubernetes_client/PodContainers.hpp>

#include <cerrno>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::impls::kubernetes {

namespace json = core::json;

core::Error getContainerFromKubernetesPod(const json::Object& pod, json::Object* container) {
  json::Object spec;
  json::Array containers;
  core::Error error = json::readObject(pod, "spec", spec);
  if (!error)
    error = json::readObject(spec, "containers", containers);
  if (error)
    return error;

  if (containers.isEmpty())
    return core::systemError(EPROTO, "No containers found", ERROR_LOCATION);
  if (containers.getSize() == 1) {
    *container = containers[0].isObject() ? containers[0].getObject() : json::Object();
    return core::Success();
  }
  for (const json::Value& element : containers) {
    if (!element.isObject())
      continue;
    const json::Object candidate = element.getObject();
    std::string name;
    error = json::readObject(candidate, "name", name);
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      continue;
    }
    if (name == kLauncherContainerName) {
      *container = candidate;
      return core::Success();
    }
  }
  *container = containers[0].isObject() ? containers[0].getObject() : json::Object();
  return core::Success();
}

std::string getContainerNameFromKubernetesPod(const json::Object& pod) {
  json::Object container;
  std::string name;
  core::Error error = getContainerFromKubernetesPod(pod, &container);
  if (!error)
    error = json::readObject(container, "name", name);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return std::string();
  }
  return name;
}

}  // namespace job_launcher::impls::kubernetes
