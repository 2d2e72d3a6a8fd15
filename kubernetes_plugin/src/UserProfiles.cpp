/*
 * Answers which images, defaults, limits and overrides apply to a user, from a profile file with
 * sections for everyone, for groups and for single users. The constructor declares the sections,
 * the keys with their defaults and the validators, and load() then reads a file against these
 * declarations. Lookups go through two helpers: single() for one resolved value, and limit() for
 * maxima, where the values of the levels are collected and the configured mode decides. Container
 * images in merge mode collect the levels themselves. A lookup logs its errors and does not return
 * them, so a caller gets a value even then.
 */
#include <kubernetes_plugin/UserProfiles.hpp>

#include <vector>

#include <boost/lexical_cast.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/StringUtils.hpp>

#include <plugin_sdk/ResourceLimitResolution.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>
#include <plugin_sdk/UserProfileLevels.hpp>
#include <plugin_sdk/UserProfilesFile.hpp>

#include <kubernetes_plugin/Options.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// Keys as they are written in the profile file. Declaration, validator and lookup share one
// constant, so a changed spelling reaches all three.
const char* const kContainerImages = "container-images";
const char* const kDefaultContainerImage = "default-container-image";
const char* const kAllowUnknownImages = "allow-unknown-images";
const char* const kPlacementConstraints = "placement-constraints";
// A CPU or memory key without "request" in its name concerns the limit, as defaultCpuLimit and
// cpuLimitMax show; its "-request" partner concerns the amount requested.
const char* const kDefaultCpus = "default-cpus";
const char* const kDefaultMemMb = "default-mem-mb";
const char* const kDefaultCpusRequest = "default-cpus-request";
const char* const kDefaultMemMbRequest = "default-mem-mb-request";
const char* const kMaxCpus = "max-cpus";
const char* const kMaxCpusRequest = "max-cpus-request";
const char* const kMaxMemMb = "max-mem-mb";
const char* const kMaxMemMbRequest = "max-mem-mb-request";
const char* const kJobJsonOverrides = "job-json-overrides";
const char* const kCpuRequestRatio = "cpu-request-ratio";
const char* const kMemoryRequestRatio = "memory-request-ratio";
const char* const kDefaultNvidiaGpus = "default-nvidia-gpus";
const char* const kMaxNvidiaGpus = "max-nvidia-gpus";
const char* const kDefaultAmdGpus = "default-amd-gpus";
const char* const kMaxAmdGpus = "max-amd-gpus";
const char* const kAllowCustomResources = "allow-custom-resources";
const char* const kResourceProfiles = "resource-profiles";

// A reserved name: allow-custom-resources decides about it, not the list in resource-profiles.
const char* const kCustomProfile = "custom";

// The same conversion the lookups make, so that a value a lookup could not read is refused
// when the file is loaded instead of being ignored at every lookup.
template <typename T>
bool converts(const std::string& text, T* value) {
  // The whole text has to convert: for an int "4" does, "4.5" or "4" followed by a blank does not.
  // A failure comes back as false instead of an exception.
  return boost::conversion::try_lexical_convert(text, *value);
}

// Parses to find errors and drops the result; jobJsonOverrides parses the text again at each
// lookup. The exact error goes to the log, while *message explains the expected form.
bool validateJobJsonOverrides(const std::string& value, std::string* message) {
  JobJsonOverrides overrides;
  if (core::Error error = parseJobJsonOverrides(value, &overrides)) {
    core::log::logError(error, ERROR_LOCATION);
    *message =
        "Job JSON overrides must be in the form \"{json path}\":\"{json value}\",\"{json path "
        "2}\":\"{json value 2}\",... See docs for more info";
    return false;
  }
  // Reads the process-wide options, so they must be complete before a profile file is loaded. With
  // templating on, the value is still accepted and only a warning is logged.
  if (Options::getInstance().getUseTemplating()) {
    core::log::logWarningMessage(
        "job-json-overrides are defined but use-templating is set - job-json-overrides will be "
        "ignored completely",
        ERROR_LOCATION);
  }
  return true;
}

// "0.5" and "1" pass; "0", "1.5" and "abc" are refused with the same message.
bool validateRequestRatio(const std::string& value, std::string* message) {
  double ratio = 0;
  // Written so that not-a-number fails too.
  if (converts(value, &ratio) && ratio > 0.0 && ratio <= 1.0)
    return true;
  *message = "Specified request ratio " + value + " is not a valid double in the range (0.0, 1.0]";
  return false;
}

// "2" passes; "1.5" fails, and so does a number too large for an int. The message speaks of GPUs,
// so it fits only the four GPU keys this is registered for.
bool validateWholeNumber(const std::string& value, std::string* message) {
  int number = 0;
  if (converts(value, &number))
    return true;
  *message = "GPU values may only be whole/integer numbers";
  return false;
}

bool validateNumber(const std::string& value, std::string* message) {
  double number = 0;
  if (converts(value, &number))
    return true;
  *message = "Specified value " + value + " is not a valid number";
  return false;
}

// The conversion to bool does not know the words "true" and "false", which is why the message asks
// for 1 or 0.
bool validateBoolean(const std::string& value, std::string* message) {
  bool flag = false;
  if (converts(value, &flag))
    return true;
  *message = "Specified value " + value + " is not a valid boolean - use 1 or 0";
  return false;
}

std::set<std::string> splitNames(const std::string& text) {
  std::set<std::string> names;
  // Handled apart, so that no text gives an empty set and not, depending on the split, a set
  // holding one empty name. Repeated names collapse: "a,b,a" gives a and b.
  if (text.empty())
    return names;
  for (const std::string& piece : core::string_utils::split(text, ","))
    names.insert(piece);
  return names;
}

}  // namespace

UserProfiles::UserProfiles() {
  // Level 0 is the section for everyone, level 1 holds the group sections, marked with "@", and
  // level 2 those that carry a plain user name.
  profile_.addSections({{0, "*"}, {1, "@"}, {2, ""}});
  // Keys and defaults alternate. Each default is written in the type its lookup asks for: 0.0 for
  // the double questions, 0 for the int ones, and std::string() because a literal would be a const
  // char pointer. A new key needs the same care, or its declaration and its lookup disagree about
  // the type.
  profile_.addParams(kContainerImages, std::string(), kDefaultContainerImage, std::string(),
                     kAllowUnknownImages, true, kPlacementConstraints, std::string(), kDefaultCpus,
                     0.0, kDefaultMemMb, 0.0, kDefaultCpusRequest, 0.0, kDefaultMemMbRequest, 0.0,
                     kMaxCpus, 0.0, kMaxCpusRequest, 0.0, kMaxMemMb, 0.0, kMaxMemMbRequest, 0.0,
                     kJobJsonOverrides, std::string(), kCpuRequestRatio, 1.0, kMemoryRequestRatio,
                     1.0, kDefaultNvidiaGpus, 0, kMaxNvidiaGpus, 0, kDefaultAmdGpus, 0, kMaxAmdGpus,
                     0, kAllowCustomResources, true, kResourceProfiles, std::string());

  // container-images, default-container-image and resource-profiles get no validator here.
  profile_.addValidator(kPlacementConstraints, validateUserPlacementConstraints);
  profile_.addValidator(kJobJsonOverrides, validateJobJsonOverrides);
  profile_.addValidator(kCpuRequestRatio, validateRequestRatio);
  profile_.addValidator(kMemoryRequestRatio, validateRequestRatio);
  for (const char* key : {kDefaultNvidiaGpus, kMaxNvidiaGpus, kDefaultAmdGpus, kMaxAmdGpus})
    profile_.addValidator(key, validateWholeNumber);
  for (const char* key : {kDefaultCpus, kDefaultMemMb, kDefaultCpusRequest, kDefaultMemMbRequest,
                          kMaxCpus, kMaxCpusRequest, kMaxMemMb, kMaxMemMbRequest})
    profile_.addValidator(key, validateNumber);
  for (const char* key : {kAllowUnknownImages, kAllowCustomResources})
    profile_.addValidator(key, validateBoolean);
}

// Unlike the lookups, this returns its error, so the caller decides what a bad file means for
// start-up.
core::Error UserProfiles::load(const std::string& path) {
  return loadUserProfilesFile(profile_, path);
}

// The user's groups and name pick the group and user sections that apply. Both helpers and the
// merge of images use this, so they agree on the sections.
core::ConfigProfile::LevelList UserProfiles::levels(const core::system::User& user) const {
  return getProfileLevels(getUserGroups(profile_, user), user.getUsername());
}

// `location` is that of the calling method, so a logged error points to the question that was
// asked and not to this helper.
template <typename T>
T UserProfiles::single(const std::string& key, const core::system::User& user,
                       const core::ErrorLocation& location) const {
  // The braces give 0, false or an empty string, so the answer is defined even if the lookup fails
  // before it writes anything.
  T value{};
  // On a value that does not convert, `value` keeps the default or an earlier section's value.
  if (core::Error error = profile_.getParam(key, &value, levels(user)))
    core::log::logError(error, location);
  return value;
}

// Gathers the value of each matching level, where an empty optional stands for a level without
// one, and lets resource-limit-mode choose. With 4 for everyone, 8 for a group and 6 for the user,
// last-match gives 6, min 4 and max 8.
template <typename T>
T UserProfiles::limit(const std::string& key, const core::system::User& user,
                      const core::ErrorLocation& location) const {
  std::vector<boost::optional<T>> values;
  if (core::Error error = profile_.getAllLevelValues(key, &values, levels(user))) {
    error.addProperty("User", user.getUsername());
    core::log::logError(error, location);
  }
  // What was gathered before a failing section still counts.
  return resolveResourceLimit(values, Options::getInstance().getResourceLimitMode());
}

std::set<ContainerImage> UserProfiles::containerImages(const core::system::User& user) const {
  // Outside merge mode one list is resolved like any other single value, so a more specific
  // section replaces the images of a broader one and does not add to them.
  if (Options::getInstance().getContainerImagesMode() != ContainerImagesMode::Merge)
    return parseImagesString(single<std::string>(kContainerImages, user, ERROR_LOCATION));

  std::vector<boost::optional<std::string>> values;
  if (core::Error error = profile_.getAllLevelValues(kContainerImages, &values, levels(user))) {
    error.addProperty("User", user.getUsername());
    core::log::logError(error, ERROR_LOCATION);
    // Lists gathered before the error are dropped, in contrast to limit(), which goes on with what
    // it has.
    return {};
  }
  return mergeContainerImages(values);
}

std::string UserProfiles::defaultContainerImage(const core::system::User& user) const {
  return single<std::string>(kDefaultContainerImage, user, ERROR_LOCATION);
}

bool UserProfiles::allowUnknownImages(const core::system::User& user) const {
  return single<bool>(kAllowUnknownImages, user, ERROR_LOCATION);
}

std::set<PlacementConstraint> UserProfiles::placementConstraints(
    const core::system::User& user) const {
  std::vector<PlacementConstraint> constraints;
  const std::string text = single<std::string>(kPlacementConstraints, user, ERROR_LOCATION);
  if (core::Error error = PlacementConstraint::arrayFromStr(text, &constraints))
    core::log::logError(error, ERROR_LOCATION);
  // Going through a set sorts the constraints and drops those that compare equal. After a parse
  // error it holds whatever was stored up to then.
  return std::set<PlacementConstraint>(constraints.begin(), constraints.end());
}

// This and the three defaults after it go through single(), so resource-limit-mode has no bearing
// on them. With nothing set the answer is 0.0.
double UserProfiles::defaultCpuLimit(const core::system::User& user) const {
  return single<double>(kDefaultCpus, user, ERROR_LOCATION);
}

double UserProfiles::defaultCpuRequest(const core::system::User& user) const {
  return single<double>(kDefaultCpusRequest, user, ERROR_LOCATION);
}

double UserProfiles::defaultMemoryLimit(const core::system::User& user) const {
  return single<double>(kDefaultMemMb, user, ERROR_LOCATION);
}

double UserProfiles::defaultMemoryRequest(const core::system::User& user) const {
  return single<double>(kDefaultMemMbRequest, user, ERROR_LOCATION);
}

// The four maxima from here on go through limit(), so the same file can give other numbers under
// another resource-limit-mode.
double UserProfiles::cpuLimitMax(const core::system::User& user) const {
  return limit<double>(kMaxCpus, user, ERROR_LOCATION);
}

double UserProfiles::cpuRequestMax(const core::system::User& user) const {
  return limit<double>(kMaxCpusRequest, user, ERROR_LOCATION);
}

double UserProfiles::memoryLimitMax(const core::system::User& user) const {
  return limit<double>(kMaxMemMb, user, ERROR_LOCATION);
}

double UserProfiles::memoryRequestMax(const core::system::User& user) const {
  return limit<double>(kMaxMemMbRequest, user, ERROR_LOCATION);
}

// GPU counts follow the same split as CPU and memory, defaults through single() and maxima through
// limit(), but as int, to match their declared defaults and validateWholeNumber.
int UserProfiles::defaultNvidiaGpu(const core::system::User& user) const {
  return single<int>(kDefaultNvidiaGpus, user, ERROR_LOCATION);
}

int UserProfiles::defaultAmdGpu(const core::system::User& user) const {
  return single<int>(kDefaultAmdGpus, user, ERROR_LOCATION);
}

int UserProfiles::nvidiaGpuLimit(const core::system::User& user) const {
  return limit<int>(kMaxNvidiaGpus, user, ERROR_LOCATION);
}

int UserProfiles::amdGpuLimit(const core::system::User& user) const {
  return limit<int>(kMaxAmdGpus, user, ERROR_LOCATION);
}

JobJsonOverrides UserProfiles::jobJsonOverrides(const core::system::User& user) const {
  JobJsonOverrides overrides;
  const std::string text = single<std::string>(kJobJsonOverrides, user, ERROR_LOCATION);
  // A value file may have gone or changed since the load; the pairs before it still apply.
  if (core::Error error = parseJobJsonOverrides(text, &overrides))
    core::log::logError(error, ERROR_LOCATION);
  return overrides;
}

// With nothing set the ratio is 1.0, the upper end of what validateRequestRatio accepts.
double UserProfiles::cpuRequestRatio(const core::system::User& user) const {
  return single<double>(kCpuRequestRatio, user, ERROR_LOCATION);
}

double UserProfiles::memoryRequestRatio(const core::system::User& user) const {
  return single<double>(kMemoryRequestRatio, user, ERROR_LOCATION);
}

// The name "custom" is settled first, so listing it in resource-profiles changes nothing here. For
// other names an empty list sets no restriction, while "small,large" admits small and refuses
// medium. Whether a profile of that name is defined is not checked.
bool UserProfiles::hasResourceProfile(const core::system::User& user,
                                      const std::string& name) const {
  if (name == kCustomProfile)
    return single<bool>(kAllowCustomResources, user, ERROR_LOCATION);
  const std::string allowed = single<std::string>(kResourceProfiles, user, ERROR_LOCATION);
  if (allowed.empty())
    return true;
  return splitNames(allowed).count(name) != 0;
}

core::json::Array UserProfiles::resourceProfiles(const core::system::User& user,
                                                 const ResourceProfiles& profiles) const {
  const bool allowCustom = single<bool>(kAllowCustomResources, user, ERROR_LOCATION);
  const std::string allowed = single<std::string>(kResourceProfiles, user, ERROR_LOCATION);
  // A user without a list passes an empty set, which has to mean "no restriction" to toJson as
  // well, or the profiles shown would disagree with what hasResourceProfile accepts.
  return profiles.toJson(splitNames(allowed), allowCustom);
}

}  // namespace job_launcher::impls::kubernetes
