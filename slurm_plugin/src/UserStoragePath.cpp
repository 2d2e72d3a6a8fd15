/*
 * Turns the storage option into a path for one user. formatUserStoragePath fills in the home
 * directory and the placeholders; resolveUserStorageDirectory builds on it and hangs a relative
 * result below the working directory, or below the home directory if there is none. When either
 * returns an error, its output has not been written.
 */
#include <slurm_plugin/UserStoragePath.hpp>

#include <boost/algorithm/string/replace.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/system/Xdg.hpp>

#include <slurm_plugin/ICommandUtils.hpp>

namespace job_launcher::impls::slurm {

core::Error formatUserStoragePath(const std::string& user, const std::string& option,
                                  const ICommandUtils& commandUtils, std::string* storagePath) {
  core::FilePath home;
  // Looked up before the option is examined, so a failure here ends the call even for an option
  // that does not mention the home directory.
  core::Error error = commandUtils.getUserHomeDir(user, &home);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return error;
  }

  if (option.empty()) {
    // The data directory as the user would see it, but never created here: the plugin must
    // not make folders in a user's home under its own identity.
    const core::FilePath dataDir = core::system::xdg::resolveXdgDirectory(
        "VEXMOOR_DATA_HOME", "XDG_DATA_HOME", "~/.local/share", user, home, std::nullopt, "",
        false);
    *storagePath = dataDir.completePath("launcher").getPath();
    return core::Success();
  }

  // For vx-bob with home /home/vx-bob, "~/jobs/{USER}" becomes "/home/vx-bob/jobs/vx-bob". {HOME}
  // is replaced only in texts that do not start with '~'.
  std::string path = boost::algorithm::replace_all_copy(option, "{USER}", user);
  if (!path.empty() && path.front() == '~')
    path.replace(0, 1, home.getPath());
  else
    boost::algorithm::replace_all(path, "{HOME}", home.getPath());
  *storagePath = std::move(path);
  return core::Success();
}

core::Error resolveUserStorageDirectory(const std::string& user,
                                        const std::string& workingDirectory,
                                        const std::string& option,
                                        const ICommandUtils& commandUtils,
                                        core::FilePath* directory) {
  std::string text;
  core::Error error = formatUserStoragePath(user, option, commandUtils, &text);
  if (error)
    return error;
  const core::FilePath path(text);
  if (path.isAbsolute()) {
    *directory = path;
    return core::Success();
  }
  core::FilePath base(workingDirectory);
  if (workingDirectory.empty()) {
    error = commandUtils.getUserHomeDir(user, &base);
    if (error) {
      core::log::logError(error, ERROR_LOCATION);
      return error;
    }
  }
  *directory = base.completeChildPath(text);
  return core::Success();
}

}  // namespace job_launcher::impls::slurm
