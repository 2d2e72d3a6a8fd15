#include <kubernetes_client/PodContainers.hpp>

#include <cerrno>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::impls::kubernetes {

core::Error getContainerFromKubernetesPod(const core::json::Object& pod,
                                          core::json::Object& container) {
  core::json::Object spec;
  core::json::Array containers;
  core::Error error = core::json::readObject(pod, "spec", spec);
  if (!error)
    error = core::json::readObject(spec, "containers", containers);
  if (error)
    return error;
  if (containers.isEmpty())
    return core::systemError(EPROTO, "No containers found", ERROR_LOCATION);
  if (containers.getSize() == 1) {
    container = containers[0].isObject() ? containers[0].getObject() : core::json::Object();
    return core::Success();
  }
  for (const core::json::Value& element : containers) {
    if (!element.isObject())
      continue;
    std::string name;
    error = core::json::readObject(element.getObject(), "name", name);
    if (error) {
      core::log::logError(error);
      continue;
    }
    if (name == kLauncherContainerName) {
      container = element.getObject();
      return core::Success();
    }
  }
  if (containers[0].isObject())
    container = containers[0].getObject();
  return core::Success();
}

std::string getContainerNameFromKubernetesPod(const core::json::Object& pod) {
  core::json::Object container;
  std::string name;
  core::Error error = getContainerFromKubernetesPod(pod, container);
  if (!error)
    error = core::json::readObject(container, "name", name);
  if (error) {
    core::log::logError(error);
    return std::string();
  }
  return name;
}

}  // namespace job_launcher::impls::kubernetes
