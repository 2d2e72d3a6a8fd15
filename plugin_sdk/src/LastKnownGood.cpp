#include <plugin_sdk/LastKnownGood.hpp>

#include <plugin_sdk/PluginSdkConstants.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <cerrno>

#include <unistd.h>

namespace job_launcher::impls {
namespace {

// The error type a configuration reload reports for a failed save.
constexpr char kSaveErrorType[] = "Save";

core::FilePath lastKnownGoodPath(const core::FilePath& source) {
  // Appended rather than a literal + a temporary: GCC 12 warns falsely (-Wrestrict) on that.
  std::string name = ".";
  name += source.getFilename();
  name += kLastKnownGoodSuffix;
  const core::FilePath parent = source.getParent();
  return parent.getPath().empty() ? core::FilePath(name) : parent.completeChildPath(name);
}

std::string describeFailure(const std::string& what, const core::Error& error) {
  return "Error writing backup of " + what + " (" + error.getProperty("target-path") +
         "): " + error.getSummary() + "\n";
}

}  // namespace

core::Error writeLastKnownGoodFileCopy(const std::string& path) {
  const core::FilePath source(path);
  if (!source.exists()) {
    core::log::logDebugMessage("Source file does not exist to create a copy of: " + path,
                               ERROR_LOCATION);
    return core::Success();
  }
  const core::FilePath copy = lastKnownGoodPath(source);
  core::log::logDebugMessage(
      "Creating last known good file copy of: " + path + " to: " + copy.getPath(), ERROR_LOCATION);

  // Copy beside the target and rename over it, so the previous copy stays whole until the
  // new one is complete.
  const core::FilePath temporary(copy.getPath() + ".tmp" + std::to_string(::getpid()));
  core::Error error = source.copy(temporary, true);
  if (!error)
    error = temporary.move(copy, core::FilePath::RenameOnly, true);
  if (error) {
    if (temporary.exists())
      core::ignore(temporary.remove(),
                   "the copy's own failure is the one reported; a temporary that stays is "
                   "overwritten by this process's next copy");
    error.addOrUpdateProperty("target-path", copy.getPath());
  }
  return error;
}

core::Error writeLastKnownGoodFilesCopy(const std::string& resourceProfilesPath,
                                        const std::string& userProfilesPath) {
  std::string text;
  if (core::Error error = writeLastKnownGoodFileCopy(resourceProfilesPath)) {
    core::log::logErrorAsDebug(error);
    text += describeFailure("resource profiles", error);
  }
  if (core::Error error = writeLastKnownGoodFileCopy(userProfilesPath)) {
    core::log::logErrorAsDebug(error);
    text += describeFailure("user profiles", error);
  }
  if (text.empty())
    return core::Success();
  core::Error error = core::systemError(EINVAL, text, ERROR_LOCATION);
  error.addProperty("errorType", kSaveErrorType);
  return error;
}

void keepLastKnownGoodFilesCopy(const std::string& resourceProfilesPath,
                                const std::string& userProfilesPath) {
  const core::Error error = writeLastKnownGoodFilesCopy(resourceProfilesPath, userProfilesPath);
  if (!error)
    return;
  std::string text = error.getProperty("description");
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  core::log::logWarningMessage(
      "The profiles are in force, but their last known good copy could not be kept: " + text,
      ERROR_LOCATION);
}

}  // namespace job_launcher::impls
