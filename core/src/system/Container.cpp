/*
 * Reports whether the process runs in a container, by marker files below a root directory and by
 * marker variables in the environment; one hit of either kind is enough. A root other than "/"
 * moves the file checks only, since the variables come from the process's own environment.
 */
#include <core/system/Container.hpp>

#include <string>

#include <shared_core/Logger.hpp>
#include <shared_core/system/Environment.hpp>

namespace core::system::container {

namespace detail {

bool isRunningInContainer(const FilePath& root) {
  static const char* const kMarkerFiles[] = {"/.dockerenv", "/run/.containerenv",
                                             "/.singularity.d"};
  static const char* const kMarkerVariables[] = {"KUBERNETES_SERVICE_HOST", "APPTAINER_CONTAINER"};

  // Every marker is tested even after a hit, so that the log shows all of them.
  bool found = false;
  // The root "/" becomes an empty prefix, so that a marker gives "/.dockerenv" and not
  // "//.dockerenv".
  const std::string prefix = root.getPath() == "/" ? std::string() : root.getPath();
  for (const char* marker : kMarkerFiles) {
    const std::string path = prefix + marker;
    if (FilePath::exists(path)) {
      found = true;
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage("Detected container environment using file: " + path, ERROR_LOCATION);
    }
  }
  for (const char* variable : kMarkerVariables) {
    // A variable set to an empty value counts as absent.
    if (!core::system::getenv(variable).empty()) {
      found = true;
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage(
            std::string("Detected container environment using environment variable: ") + variable,
            ERROR_LOCATION);
    }
  }
  return found;
}

}  // namespace detail

bool isRunningInContainer() {
  return detail::isRunningInContainer(FilePath("/"));
}

}  // namespace core::system::container
