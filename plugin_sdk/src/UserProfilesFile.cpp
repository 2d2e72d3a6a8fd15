/*
 * Reads a user profile configuration and turns its values into something usable: a placement
 * check, a list of names and a numeric limit. Loading hands its errors to the caller, while the
 * limit lookup logs its error and still returns a number.
 */
#include <plugin_sdk/UserProfilesFile.hpp>

#include <cerrno>
#include <vector>

#include <launcher_protocol/LauncherUtils.hpp>
#include <plugin_sdk/JobRecords.hpp>
#include <plugin_sdk/ResourceLimitResolution.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls {

core::Error loadUserProfilesFile(core::ConfigProfile& profile, const std::string& path) {
  const core::FilePath file(path);
  core::Error accessError;
  switch (util::checkFileAccess(file, &accessError)) {
    case util::FileAccessMissing:
      // The file is optional: when it is missing, the profile stays as it was passed in and the
      // load succeeds.
      return core::Success();
    case util::FileAccessNotReadable:
      return core::systemError(
          EACCES,
          "User profiles configuration file exists but is not accessible to the launcher "
          "process: " +
              path,
          ERROR_LOCATION);
    case util::FileAccessError:
      return accessError;
    case util::FileAccessReadable:
      break;
  }
  return profile.parseFile(file);
}

bool validateUserPlacementConstraints(const std::string& value, std::string* message) {
  std::vector<PlacementConstraint> constraints;
  core::Error error = PlacementConstraint::arrayFromStr(value, &constraints);
  if (!error)
    return true;
  core::log::logError(error, ERROR_LOCATION);
  *message =
      "Placement constraints must be in the form key1[:value1],key2[:value2],... where missing "
      "values represent a constraint with an open-ended value.";
  return false;
}

std::vector<std::string> splitProfileList(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // For "a,,b" `start` goes 0, 2, 3 and the result is a and b, since the empty piece at 2 is
  // dropped. After a trailing comma `start` equals the size, which the <= still admits; that last
  // piece is empty too.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start)
      names.push_back(text.substr(start, end - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return names;
}

double resolveProfileLimit(const core::ConfigProfile& profile, const std::string& key,
                           const core::ConfigProfile::LevelList& levels,
                           const std::string& username, ResourceLimitMode mode) {
  std::vector<boost::optional<double>> values;
  core::Error error = profile.getAllLevelValues(key, &values, levels);
  if (error) {
    error.addProperty("User", username);
    core::log::logError(error, ERROR_LOCATION);
  }
  // Reached after a failed lookup as well, with whatever `values` holds by then.
  return resolveResourceLimit(values, mode);
}

}  // namespace job_launcher::impls
