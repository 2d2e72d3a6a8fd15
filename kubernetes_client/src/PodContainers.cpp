#include <kubernetes_client/PodContainers.hpp>

#include <cerrno>

#include <kubernetes_client/JsonViews.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The launcher container as a handle sharing the pod's document, so the status of every
// watched pod is read without copying its spec. Every return is a handle made in place (never
// moved from a named one: that would move the container out of the pod). `*found` is false
// where the pod has several containers, none of them named for the launcher and the first not
// an object; the handle is then empty.
core::json::Object launcherContainerView(const core::json::Object& pod, bool* found,
                                         core::Error* error) {
  *found = false;
  const core::json::Object spec = objectView(pod, "spec", error);
  if (*error)
    return core::json::Object();
  const core::json::Array containers = arrayView(spec, "containers", error);
  if (*error)
    return core::json::Object();
  if (containers.isEmpty()) {
    *error = core::systemError(EPROTO, "No containers found", ERROR_LOCATION);
    return core::json::Object();
  }
  if (containers.getSize() == 1) {
    *found = true;
    return containers[0].isObject() ? containers[0].getObject() : core::json::Object();
  }
  for (const core::json::Value& element : containers) {
    if (!element.isObject())
      continue;
    std::string name;
    core::Error nameError = core::json::readObject(element.getObject(), "name", name);
    if (nameError) {
      core::log::logError(nameError);
      continue;
    }
    if (name == kLauncherContainerName) {
      *found = true;
      return element.getObject();
    }
  }
  if (!containers[0].isObject())
    return core::json::Object();
  *found = true;
  return containers[0].getObject();
}

}  // namespace

core::Error getContainerFromKubernetesPod(const core::json::Object& pod,
                                          core::json::Object& container) {
  bool found = false;
  core::Error error;
  const core::json::Object view = launcherContainerView(pod, &found, &error);
  if (error)
    return error;
  // A deep copy: the caller's object must not share the pod's document.
  if (found)
    container = view;
  return core::Success();
}

std::string getContainerNameFromKubernetesPod(const core::json::Object& pod) {
  return std::string(getContainerNameViewFromKubernetesPod(pod));
}

std::string_view getContainerNameViewFromKubernetesPod(const core::json::Object& pod) {
  bool found = false;
  core::Error error;
  const core::json::Object container = launcherContainerView(pod, &found, &error);
  std::string_view name;
  if (!error)
    error = core::json::readObject(container, "name", name);
  if (error) {
    core::log::logError(error);
    return std::string_view();
  }
  return name;
}

}  // namespace job_launcher::impls::kubernetes
