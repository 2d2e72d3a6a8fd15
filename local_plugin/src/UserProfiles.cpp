/*
 * Answers what a user may ask for, from a profiles file with sections for everyone, for groups and
 * for single users. A query first turns the user into a list of levels and then looks up one
 * parameter through them. Default values are returned as configured, while the maximums pass
 * through a further resolving step that depends on a global option. The free function at the end
 * loads the resource and user profiles together and hands out both or neither.
 */
#include <local_plugin/UserProfiles.hpp>

#include <local_plugin/Names.hpp>

#include <plugin_sdk/UserProfileLevels.hpp>
#include <plugin_sdk/UserProfilesFile.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace job_launcher::impls::local {

namespace {

constexpr char kPlacementConstraints[] = "placement-constraints";
constexpr char kDefaultCpus[] = "default-cpus";
constexpr char kDefaultMemMb[] = "default-mem-mb";
constexpr char kMaxCpus[] = "max-cpus";
constexpr char kMaxMemMb[] = "max-mem-mb";
constexpr char kAllowCustomResources[] = "allow-custom-resources";
constexpr char kResourceProfiles[] = "resource-profiles";

// The names of a comma-separated list, as a set.
std::set<std::string> splitProfileNames(const std::string& text) {
  const std::vector<std::string> names = splitProfileList(text);
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

UserProfiles::UserProfiles() {
  // A section [*] applies to everyone, one starting with @ to a group, and a bare name to a single
  // user.
  profile_.addSections({{0, "*"}, {1, "@"}, {2, ""}});
  // The defaults are written as 0.0, true and std::string so that their types match the double,
  // bool and string that the getters ask for. With no setting, custom resources are allowed and
  // the list of resource profiles is empty.
  profile_.addParams(kPlacementConstraints, std::string(), kDefaultCpus, 0.0, kDefaultMemMb, 0.0,
                     kMaxCpus, 0.0, kMaxMemMb, 0.0, kAllowCustomResources, true, kResourceProfiles,
                     std::string());
  profile_.addValidator(kPlacementConstraints, validateUserPlacementConstraints);
}

core::Error UserProfiles::load(const std::string& path) {
  return loadUserProfilesFile(profile_, path);
}

core::ConfigProfile::LevelList UserProfiles::levelsFor(const core::system::User& user) const {
  return getProfileLevels(getUserGroups(profile_, user), user.getUsername());
}

// The value starts out as 0, false or an empty string, so a lookup that fails without setting it
// still returns something defined, and the error goes to the log only.
template <typename T>
T UserProfiles::singleValue(const std::string& name,
                            const core::ConfigProfile::LevelList& levels) const {
  T value{};
  core::Error error = profile_.getParam(name, &value, levels);
  if (error)
    core::log::logError(error, ERROR_LOCATION);
  return value;
}

std::set<PlacementConstraint> UserProfiles::placementConstraints(
    const core::system::User& user) const {
  std::string text;
  core::Error error = profile_.getParam(kPlacementConstraints, &text, levelsFor(user));
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    // A failed lookup ends here with no constraints, whereas a parse error further down is logged
    // and the constraints parsed so far are kept.
    return {};
  }
  std::vector<PlacementConstraint> parsed;
  error = PlacementConstraint::arrayFromStr(text, &parsed);
  if (error)
    core::log::logError(error, ERROR_LOCATION);
  // The set drops duplicates and replaces the order of the file with its own.
  return std::set<PlacementConstraint>(parsed.begin(), parsed.end());
}

double UserProfiles::defaultCpuCount(const core::system::User& user) const {
  return singleValue<double>(kDefaultCpus, levelsFor(user));
}

double UserProfiles::defaultMemory(const core::system::User& user) const {
  return singleValue<double>(kDefaultMemMb, levelsFor(user));
}

// The username and the limit mode go in besides the levels, so a maximum can differ from the plain
// configured number. A negative result is a case of its own, which the two negative checks below
// report.
double UserProfiles::resolvedLimit(const std::string& name, const core::system::User& user) const {
  return resolveProfileLimit(profile_, name, levelsFor(user), user.getUsername(),
                             Options::getInstance().resourceLimitMode());
}

double UserProfiles::cpuCount(const core::system::User& user) const {
  return resolvedLimit(kMaxCpus, user);
}

double UserProfiles::memoryMb(const core::system::User& user) const {
  return resolvedLimit(kMaxMemMb, user);
}

bool UserProfiles::isCpuCountNegative(const core::system::User& user) const {
  return cpuCount(user) < 0;
}

bool UserProfiles::isMemoryMbNegative(const core::system::User& user) const {
  return memoryMb(user) < 0;
}

bool UserProfiles::hasResourceProfile(const core::system::User& user,
                                      const std::string& profile) const {
  const core::ConfigProfile::LevelList levels = levelsFor(user);
  // The custom profile is governed by its own switch alone; naming it in the list of resource
  // profiles has no effect on this answer.
  if (profile == kCustomProfile)
    return singleValue<bool>(kAllowCustomResources, levels);
  const std::string allowed = singleValue<std::string>(kResourceProfiles, levels);
  // An empty list means no restriction. With "small,large" the profile small is accepted and
  // medium is refused.
  if (allowed.empty())
    return true;
  return splitProfileNames(allowed).count(profile) != 0;
}

core::json::Array UserProfiles::resourceProfiles(const core::system::User& user,
                                                 const ResourceProfiles& profiles) const {
  const core::ConfigProfile::LevelList levels = levelsFor(user);
  const bool allowCustom = singleValue<bool>(kAllowCustomResources, levels);
  const std::string allowed = singleValue<std::string>(kResourceProfiles, levels);
  // An unrestricted user is passed on as an empty set, the same convention as in
  // hasResourceProfile.
  return profiles.toJson(splitProfileNames(allowed), allowCustom);
}

core::Result<std::pair<std::shared_ptr<ResourceProfiles>, std::shared_ptr<UserProfiles>>>
loadAndValidateProfiles(const std::string& resourceProfilesPath,
                        const std::string& userProfilesPath, bool /*cgroupsEnabled*/) {
  auto resourceProfiles = std::make_shared<ResourceProfiles>();
  auto userProfiles = std::make_shared<UserProfiles>();
  std::string messages;

  // A failure here does not stop the second load, so a single answer can report the problems of
  // both files, one line for each, with the resource profiles first.
  core::Error error = resourceProfiles->load(core::FilePath(resourceProfilesPath));
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    messages += "Error loading resource profiles: " + error.getProperty("description") + "\n";
  }
  error = userProfiles->load(userProfilesPath);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    messages += "Error loading user profiles: " + error.getProperty("description") + "\n";
  }
  if (!messages.empty()) {
    // The reload reports the description, as for its other errors; the message is the same.
    core::Error loadError(boost::system::error_code(EINVAL, boost::system::system_category()),
                          messages, ERROR_LOCATION);
    loadError.addProperty("description", messages);
    loadError.addProperty("errorType", "Load");
    return core::unexpected(loadError);
  }
  // The resource profiles come first in the pair and the user profiles second; callers depend on
  // that order.
  return std::make_pair(resourceProfiles, userProfiles);
}

}  // namespace job_launcher::impls::local
