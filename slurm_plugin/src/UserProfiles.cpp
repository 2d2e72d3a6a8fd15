/*
 * Answers, for one user, what the sections of a profiles file grant: limits and defaults,
 * partitions, resource profiles and Singularity images. The constructor registers the keys, load
 * then fills profile_, and the queries read it, so they need that order. A query turns the user
 * into the list of levels that apply and then looks a key up, either as one settled value or, in
 * merge mode, as the values of all applying sections combined. Lookup errors met in these queries
 * are logged and replaced by a fallback. The free functions at the end build and split the section
 * prefix that ties an image name to its directory.
 */
#include <slurm_plugin/UserProfiles.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <sstream>

#include <plugin_sdk/ResourceProfiles.hpp>
#include <plugin_sdk/UserProfileLevels.hpp>
#include <plugin_sdk/UserProfilesFile.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <slurm_plugin/Options.hpp>

namespace job_launcher::impls::slurm {

namespace {

constexpr char kDefaultCpus[] = "default-cpus";
constexpr char kDefaultMemMb[] = "default-mem-mb";
constexpr char kMaxCpus[] = "max-cpus";
constexpr char kMaxMemMb[] = "max-mem-mb";
constexpr char kMaxGpus[] = "max-gpus";
constexpr char kDefaultGpus[] = "default-gpus";
constexpr char kAllowedPartitions[] = "allowed-partitions";
constexpr char kDefaultPartition[] = "default-partition";
constexpr char kAllowCustomResources[] = "allow-custom-resources";
constexpr char kResourceProfiles[] = "resource-profiles";
constexpr char kImageDirectory[] = "singularity-image-directory";
constexpr char kDefaultImage[] = "default-singularity-image";
constexpr char kCustomProfile[] = "custom";

// The numbers run from general to specific. sourcedValues collects sections in this order, and the
// merge-mode readers walk its result backward so that the user's own section comes first.
constexpr std::uint32_t kAllUsersLevel = 0;
constexpr std::uint32_t kGroupLevel = 1;
constexpr std::uint32_t kUserLevel = 2;

// Trims both ends and leaves the inside alone: " ,debug, gpu, " has its first kept character at 2
// and its last at 11, so 10 characters remain, "debug, gpu".
std::string stripBlanksAndCommas(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" ,");
  // An empty text, or one of nothing but blanks and commas, has to leave here: with npos as the
  // start, substr would throw.
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(" ,") - first + 1);
}

// "a/b//" → "a/b"; "/" and "//" → "/".
std::string withoutTrailingSlashes(std::string text) {
  // Stopping at one character keeps the root directory from turning into an empty path, and it
  // also means back() is not called on an empty string.
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// Registered in the constructor as the validator of the image directory key. False means the value
// is refused, and message is written in that case alone.
bool validateImageDirectory(const std::string& value, std::string* message) {
  // Setting the key to nothing names no directory: that section offers none.
  if (value.empty())
    return true;
  // The comparison is made on the lexically normal form, so other spellings of the root such as
  // "/." or "/images/.." are refused as well as "/" itself.
  const core::FilePath directory(withoutTrailingSlashes(value));
  if (directory.getLexicallyNormalPath() == "/") {
    *message = "Invalid Singularity image directory specified. Cannot be root directory. ";
    return false;
  }
  if (!directory.exists()) {
    *message = "Cannot find or access Singularity image directory: " + value;
    return false;
  }
  return true;
}

// True if the options ask for this key's values to be combined over all applying sections. The
// image directories have their own test, isImageDirectoryMergeMode, because a second option can
// switch that on too.
bool isMergeField(const char* key) {
  return Options::getInstance().profileMergeFields().count(key) != 0;
}

// The set is searched with a GpuType of which just the type is filled in. Callers test for the
// empty type first, since that one stands for the untyped key.
bool isConfiguredGpuType(const std::string& type) {
  GpuType wanted;
  wanted.type = type;
  return Options::getInstance().gpuTypes().count(wanted) != 0;
}

// The key of a GPU type; the untyped key for the empty type.
std::string gpuKey(const char* key, const std::string& type) {
  // Registration and lookup both build their keys here and so cannot drift apart: "max-gpus" with
  // type "x" gives "max-gpus-x".
  return type.empty() ? std::string(key) : std::string(key) + "-" + type;
}

// Used by sourcedValues to pick, out of all the sections in the file, those that count for the
// user.
bool levelApplies(const Level& level, const core::ConfigProfile::LevelList& levels) {
  for (const auto& applying : levels) {
    if (applying == level)
      return true;
  }
  return false;
}

// The value passed in is both the fallback and the target of the lookup, so it is what comes back
// if getParam fails without writing to it. Its type also fixes T and thereby the type that is
// read: callers must pass 0.0 for a number, as a plain 0 would ask for an int.
template <typename T>
T resolvedValue(const core::ConfigProfile& profile, const std::string& key,
                const core::ConfigProfile::LevelList& levels, T value) {
  const core::Error error = profile.getParam(key, &value, levels);
  if (error)
    core::log::logError(error, ERROR_LOCATION);
  return value;
}

// Calls `found` with the name, relative to `directory`, of every entry below it at any depth
// that is not a directory (links are followed to see, but directories they name are not
// entered). Stops at the first entry that cannot be listed and answers that error; the names
// found before it have been passed on. The listing gives each entry's type, so only links
// cost a stat: a tree of many images takes about as long as listing it.
core::Error forEachFileBelow(const std::string& directory,
                             const std::function<void(std::string)>& found) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The error_code forms of the constructor and of increment report a failure in error instead of
  // throwing.
  fs::recursive_directory_iterator entry(directory, fs::directory_options::none, error);
  // Names are cut by length, so the separator must be counted once: "/images" has 7 characters and
  // needs 8 cut to turn "/images/a/b.sif" into "a/b.sif", while "/images/" already has 8.
  const std::size_t baseLength =
      directory.size() + (!directory.empty() && directory.back() == '/' ? 0 : 1);
  // An iterator that failed compares equal to the end iterator, so reaching the end does not prove
  // that the listing is complete. The error is therefore kept and decides the answer after the
  // loop.
  while (!error && entry != fs::recursive_directory_iterator()) {
    std::error_code typeError;  // a dangling link is not a directory, as for FilePath
    if (!entry->is_directory(typeError))
      found(entry->path().native().substr(baseLength));
    entry.increment(error);
  }
  if (!error)
    return core::Success();
  core::Error walkError = core::systemError(error.value(), ERROR_LOCATION);
  walkError.addProperty("path", directory);
  return walkError;
}

std::string joinedPaths(const std::vector<SourcedDir>& directories) {
  std::string text;
  for (const SourcedDir& directory : directories) {
    if (!text.empty())
      text += ", ";
    text += directory.path.getPath();
  }
  return text;
}

}  // namespace

UserProfiles::UserProfiles() {
  // The second text is the prefix that marks a section's level: [*] is for all users, [@name] for
  // a group, and a plain [name] for a user.
  profile_.addSections({{kAllUsersLevel, "*"}, {kGroupLevel, "@"}, {kUserLevel, ""}});
  // The type of each default is the type of the key, so it has to match what the queries read:
  // double for the numbers, bool for allow-custom-resources, string for the rest. An image default
  // exists even if no section sets one, which defaultSingularityImage relies on for its last
  // fallback.
  profile_.addParams(kDefaultCpus, 0.0, kDefaultMemMb, 0.0, kMaxCpus, 0.0, kMaxMemMb, 0.0,
                     kAllowedPartitions, std::string(), kDefaultPartition, std::string(),
                     kAllowCustomResources, true, kResourceProfiles, std::string(), kImageDirectory,
                     std::string(), kDefaultImage, std::string("default.simg"));
  profile_.addValidator(kImageDirectory, validateImageDirectory);

  const Options& options = Options::getInstance();
  // Without GPUs no GPU key is registered, which is why gpuLimit and defaultGpu must return before
  // they look one up.
  if (!options.enableGpus())
    return;
  // Either the untyped pair of keys is registered or one pair per type, not both. With types "x"
  // and "y" the keys are max-gpus-x, default-gpus-x, max-gpus-y and default-gpus-y.
  if (options.gpuTypes().empty()) {
    profile_.addParams(kMaxGpus, 0.0, kDefaultGpus, 0.0);
    return;
  }
  for (const GpuType& gpuType : options.gpuTypes())
    profile_.addParams(gpuKey(kMaxGpus, gpuType.type), 0.0, gpuKey(kDefaultGpus, gpuType.type),
                       0.0);
}

core::Error UserProfiles::load(const std::string& path) {
  return loadUserProfilesFile(profile_, path);
}

// The groups are worked out with the help of profile_, so the result depends on load having run.
// Nothing is cached here: a query that makes several lookups keeps the list and passes it on.
core::ConfigProfile::LevelList UserProfiles::levelsFor(const core::system::User& user) const {
  return getProfileLevels(getUserGroups(profile_, user), user.getUsername());
}

// ---- limits and defaults ---------------------------------------------------------------

double UserProfiles::resolvedLimit(const std::string& key, const core::system::User& user) const {
  // Limits take their own route with the configured limit mode, while the defaults below use the
  // plain lookup of resolvedValue.
  return resolveProfileLimit(profile_, key, levelsFor(user), user.getUsername(),
                             Options::getInstance().resourceLimitMode());
}

double UserProfiles::cpuLimit(const core::system::User& user) const {
  return resolvedLimit(kMaxCpus, user);
}

double UserProfiles::memoryLimit(const core::system::User& user) const {
  return resolvedLimit(kMaxMemMb, user);
}

// Zero is the answer both when GPUs are switched off and when the type is not a configured one.
// The second case is logged, as it comes from the request.
double UserProfiles::gpuLimit(const core::system::User& user, const std::string& gpuType) const {
  if (!Options::getInstance().enableGpus())
    return 0;
  if (!gpuType.empty() && !isConfiguredGpuType(gpuType)) {
    core::log::logWarningMessage(
        "Unexpected GPU Type (" + gpuType + ") requested for user " + user.getUsername(),
        ERROR_LOCATION);
    return 0;
  }
  // With GPU types configured the untyped key is not registered: the empty type is then a
  // logged lookup failure and no limit.
  return resolvedLimit(gpuKey(kMaxGpus, gpuType), user);
}

// A negative limit means that the limit is switched off. Zero does not count as disabled, so a
// caller must tell the two apart: -1 gives true here, 0 gives false.
bool UserProfiles::isCpuLimitDisabled(const core::system::User& user) const {
  return cpuLimit(user) < 0;
}

bool UserProfiles::isMemoryLimitDisabled(const core::system::User& user) const {
  return memoryLimit(user) < 0;
}

double UserProfiles::defaultCpu(const core::system::User& user) const {
  return resolvedValue(profile_, kDefaultCpus, levelsFor(user), 0.0);
}

double UserProfiles::defaultMemory(const core::system::User& user) const {
  return resolvedValue(profile_, kDefaultMemMb, levelsFor(user), 0.0);
}

// Answers -1 where no default can be given: GPUs switched off, an unknown type, or a failed lookup
// that leaves the fallback in place. gpuLimit answers 0 in the first two cases, so the two results
// are not interchangeable.
double UserProfiles::defaultGpu(const core::system::User& user, const std::string& gpuType) const {
  if (!Options::getInstance().enableGpus())
    return -1;
  if (!gpuType.empty() && !isConfiguredGpuType(gpuType)) {
    core::log::logWarningMessage(
        "Unexpected GPU Type (" + gpuType + ") requested for user " + user.getUsername(),
        ERROR_LOCATION);
    return -1;
  }
  return resolvedValue(profile_, gpuKey(kDefaultGpus, gpuType), levelsFor(user), -1.0);
}

std::string UserProfiles::defaultPartition(const core::system::User& user) const {
  return resolvedValue(profile_, kDefaultPartition, levelsFor(user), std::string());
}

// ---- partitions and resource profiles --------------------------------------------------

std::vector<std::string> UserProfiles::allowedPartitions(const core::system::User& user) const {
  const core::ConfigProfile::LevelList levels = levelsFor(user);
  if (isMergeField(kAllowedPartitions))
    return unionCsvLevels(kAllowedPartitions, levels, true);

  std::string value;
  const core::Error error = profile_.getParam(kAllowedPartitions, &value, levels);
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    return {};
  }
  // The ends are trimmed before splitting, as the merged form above does by passing true. Resource
  // profile names are split as they stand in both of their forms.
  return splitProfileList(stripBlanksAndCommas(value));
}

// Joins the lists of all applying sections, keeping the order of first appearance: "debug,gpu"
// followed by "gpu,long" gives debug, gpu, long. An empty result means unrestricted, not that
// nothing is allowed.
std::vector<std::string> UserProfiles::unionCsvLevels(const std::string& key,
                                                      const core::ConfigProfile::LevelList& levels,
                                                      bool trim) const {
  std::vector<boost::optional<std::string>> values;
  const core::Error error = profile_.getAllLevelValues(key, &values, levels);
  if (error) {
    core::log::logErrorMessage(
        "Failed to resolve merged '" + key + "' values; treating as unrestricted.", ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return {};
  }

  std::vector<std::string> merged;
  std::set<std::string> seen;
  for (const boost::optional<std::string>& entry : values) {
    // A section that does not set the key has no say in the result. That differs from a section
    // that sets it to nothing, handled next.
    if (!entry)
      continue;
    const std::string value = trim ? stripBlanksAndCommas(*entry) : *entry;
    // One section with an empty list lifts the restriction for the whole union, whatever the
    // others name: "debug" together with "" gives the empty list. With trim, a value such as " , "
    // counts as empty too.
    if (value.empty())
      return {};
    for (std::string& piece : splitProfileList(value)) {
      // The set takes its own copy first; after that the piece can be moved into the result.
      if (seen.insert(piece).second)
        merged.push_back(std::move(piece));
    }
  }
  return merged;
}

std::vector<std::string> UserProfiles::allowedProfileNames(
    const core::ConfigProfile::LevelList& levels) const {
  if (isMergeField(kResourceProfiles))
    return unionCsvLevels(kResourceProfiles, levels, false);
  return splitProfileList(resolvedValue(profile_, kResourceProfiles, levels, std::string()));
}

// The name "custom" is not looked for in the list of profiles but decided by its own key. Any
// other name must be in the list, unless the list is empty, which allows every name.
bool UserProfiles::hasResourceProfile(const core::system::User& user,
                                      const std::string& profile) const {
  const core::ConfigProfile::LevelList levels = levelsFor(user);
  if (profile == kCustomProfile)
    return resolvedValue(profile_, kAllowCustomResources, levels, true);
  const std::vector<std::string> allowed = allowedProfileNames(levels);
  if (allowed.empty())
    return true;
  return std::find(allowed.begin(), allowed.end(), profile) != allowed.end();
}

core::json::Array UserProfiles::resourceProfiles(const core::system::User& user,
                                                 const ResourceProfiles& profiles) const {
  const core::ConfigProfile::LevelList levels = levelsFor(user);
  // These are the same two settings that hasResourceProfile consults, so what is offered and what
  // is accepted change together.
  const bool allowCustom = resolvedValue(profile_, kAllowCustomResources, levels, true);
  const std::vector<std::string> allowed = allowedProfileNames(levels);
  return profiles.toJson(std::set<std::string>(allowed.begin(), allowed.end()), allowCustom);
}

// ---- image directories -------------------------------------------------------------------

bool UserProfiles::hasSingularityImageDirectory() const {
  // Takes no user and no levels: the question is about the key as a whole, so a true answer does
  // not mean that a given user has a directory.
  return profile_.isParamSet(kImageDirectory);
}

// Appends one entry per applying section to sourced, from general to specific, with no value where
// the section leaves the key unset. On false nothing has been appended and the reason is logged;
// treatedAs just completes those log texts.
bool UserProfiles::sourcedValues(
    const std::string& key, const core::system::User& user, const char* treatedAs,
    std::vector<std::pair<Level, std::optional<std::string>>>* sourced) const {
  const core::ConfigProfile::LevelList levels = levelsFor(user);
  // The sections are stored by level, each level in file order: the same order in which
  // the all-level lookup answers, so the two lists pair up entry by entry.
  std::vector<Level> sources;
  for (const std::uint32_t level : {kAllUsersLevel, kGroupLevel, kUserLevel}) {
    for (const std::string& name : profile_.namesForLevel(level)) {
      if (levelApplies(Level(level, name), levels))
        sources.emplace_back(level, name);
    }
  }

  std::vector<boost::optional<std::string>> values;
  const core::Error error = profile_.getAllLevelValues(key, &values, levels);
  if (error) {
    core::log::logErrorMessage("Failed to retrieve " + key + " in merge mode for user " +
                                   user.getUsername() + ". Treating as " + treatedAs + ".",
                               ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  // The lists are joined by position alone. With unequal lengths a value could be credited to the
  // wrong section, or read past the end, so nothing is paired at all.
  if (sources.size() != values.size()) {
    core::log::logErrorMessage(
        "Internal invariant violated: " + key + " source/value zip length mismatch (" +
            std::to_string(sources.size()) + " sources vs " + std::to_string(values.size()) +
            " values) for user " + user.getUsername() + ". Treating as " + treatedAs + ".",
        ERROR_LOCATION);
    return false;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sourced->emplace_back(sources[i], values[i] ? std::optional<std::string>(*values[i])
                                                : std::optional<std::string>());
  }
  return true;
}

// In merge mode the user's own directory comes first, then the groups', then the one for everyone.
// findImageInDirectories takes the first hit, so this order decides which of two images with the
// same name is used.
std::vector<SourcedDir> UserProfiles::singularityImageDirectories(
    const core::system::User& user) const {
  if (!isImageDirectoryMergeMode()) {
    std::string value;
    const core::Error error = profile_.getParam(kImageDirectory, &value, levelsFor(user));
    if (error) {
      core::log::logErrorMessage(
          "Failed to retrieve singularity-image-directory in last-match "
          "mode for user " +
              user.getUsername() + ". Treating as unconfigured.",
          ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
      return {};
    }
    if (value.empty())
      return {};
    // Whichever section set it, the one directory is offered as the user's own.
    return {SourcedDir{Level(kUserLevel, user.getUsername()),
                       core::FilePath(withoutTrailingSlashes(value))}};
  }

  std::vector<std::pair<Level, std::optional<std::string>>> sourced;
  if (!sourcedValues(kImageDirectory, user, "unconfigured", &sourced))
    return {};
  std::vector<SourcedDir> directories;
  std::set<std::string> seen;
  // Walking backward means that a directory named twice is kept for the most specific section: if
  // [*] has "/images/" and [vx-alice] has "/images", one entry remains and its qualifier is
  // "[vx-alice]". The slashes must go before the comparison for the two to match.
  for (auto entry = sourced.rbegin(); entry != sourced.rend(); ++entry) {
    // An empty value just drops this section's directory. It does not clear the others, unlike an
    // empty list in unionCsvLevels.
    if (!entry->second || entry->second->empty())
      continue;
    std::string path = withoutTrailingSlashes(*entry->second);
    if (seen.insert(path).second)
      directories.push_back(SourcedDir{entry->first, core::FilePath(path)});
  }
  return directories;
}

std::set<std::string> UserProfiles::containerImages(const core::system::User& user) const {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<SourcedDir> directories = singularityImageDirectories(user);
  const bool merge = isImageDirectoryMergeMode();
  std::set<std::string> images;
  // Each directory adds to exactly one of the two counters. One that fails halfway counts as
  // skipped, although the names found before the failure stay in images.
  std::size_t scanned = 0;
  std::size_t skipped = 0;

  for (const SourcedDir& directory : directories) {
    // A directory can vanish after the profiles were read, so it is tested at each listing, and
    // the others are still scanned.
    if (!directory.path.exists()) {
      core::log::logWarningMessage(
          "Singularity image directory does not exist, skipping: " + directory.path.getPath(),
          ERROR_LOCATION);
      ++skipped;
      continue;
    }
    // In merge mode names carry their section, as in "[vx-alice]/tools/a.sif", so equal file names
    // from two directories stay apart. Otherwise the plain "tools/a.sif" is listed.
    const std::string prefix = merge ? qualifierFor(directory) + "/" : std::string();
    core::Error error = forEachFileBelow(directory.path.getPath(), [&](std::string name) {
      images.insert(prefix + std::move(name));
    });
    if (error) {
      error.addProperty(
          "Details",
          "List of Singularity images may be incomplete due to an error encountered while "
          "iterating over singularity-image-directory (" +
              directory.path.getPath() +
              "). Please ensure all images and subdirectories are accessible by user: " +
              user.getUsername());
      core::log::logError(error, ERROR_LOCATION);
      ++skipped;
    } else {
      ++scanned;
    }
  }

  if (!directories.empty()) {
    const std::string paths = joinedPaths(directories);
    if (skipped == directories.size()) {
      core::log::logErrorMessage(
          "All " + std::to_string(skipped) +
              " configured singularity-image-directory paths are missing for user " +
              user.getUsername() + ": [" + paths +
              "]. Container options will be unavailable until the paths are restored.",
          ERROR_LOCATION);
    } else if (images.empty()) {
      core::log::logWarningMessage(
          "No Singularity images found in [" + paths + "] for user " + user.getUsername() + " (" +
              std::to_string(directories.size()) + " configured, " + std::to_string(scanned) +
              " scanned, " + std::to_string(skipped) + " skipped due to errors)",
          ERROR_LOCATION);
    }
    // The marker is searched for in the whole name, so a subdirectory called "old_deprecated"
    // hides everything below it.
    for (auto image = images.begin(); image != images.end();) {
      if (image->find("_deprecated") == std::string::npos) {
        ++image;
        continue;
      }
      // The name is copied because erase destroys the element; erase then hands back the next
      // position, which keeps the loop valid.
      const std::string name = *image;
      core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
        return "Excluding deprecated Singularity image from the dropdown list: " + name;
      });
      image = images.erase(image);
    }
  }

  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (took.count() > 60) {
    std::ostringstream message;
    message << std::fixed << std::setprecision(6) << "Took " << took.count()
            << " seconds to retrieve list of singularity images from [" << joinedPaths(directories)
            << "]";
    core::log::logWarningMessage(message.str(), ERROR_LOCATION);
  }
  return images;
}

std::string UserProfiles::defaultSingularityImage(const core::system::User& user) const {
  if (isImageDirectoryMergeMode()) {
    std::vector<std::pair<Level, std::optional<std::string>>> sourced;
    if (!sourcedValues(kDefaultImage, user, "unset", &sourced))
      return std::string();
    // The most specific non-empty default wins and is qualified by the section that set it:
    // "r.sif" in [@vx-staff] gives "@vx-staff/r.sif". If no section sets one, control falls
    // through to the plain lookup and its unqualified registered default.
    for (auto entry = sourced.rbegin(); entry != sourced.rend(); ++entry) {
      if (entry->second && !entry->second->empty())
        return qualifierFor(entry->first) + "/" + *entry->second;
    }
  }

  std::string value;
  const core::Error error = profile_.getParam(kDefaultImage, &value, levelsFor(user));
  if (error) {
    core::log::logErrorMessage(
        isImageDirectoryMergeMode()
            ? "Fallback to registered default-singularity-image failed for user " +
                  user.getUsername() + ". Treating as unset."
            : "Failed to retrieve default-singularity-image in last-match mode for user " +
                  user.getUsername() + ". Treating as unset.",
        ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return std::string();
  }
  return value;
}

// ---- image names ---------------------------------------------------------------------------

std::string qualifierFor(const Level& level) {
  switch (level.first) {
    case kAllUsersLevel:
      return "*";
    case kGroupLevel:
      return "@" + level.second;
    case kUserLevel:
      return "[" + level.second + "]";
    default:
      break;
  }
  const std::string index = std::to_string(level.first);
  core::log::logErrorMessage("Unexpected profile level index " + index +
                                 " in qualifierFor(); configuration appears corrupted.",
                             ERROR_LOCATION);
  // The leading '!' is a form that parseQualifiedImagePath refuses, so this text cannot be used to
  // pick a directory.
  return "!INVALID_LEVEL:" + index + "!";
}

std::string qualifierFor(const SourcedDir& directory) {
  return qualifierFor(directory.source);
}

// Splits at the first slash, so the image may lie in subdirectories: "[vx-alice]/tools/a.sif"
// gives "[vx-alice]" and "tools/a.sif". A plain "tools/a.sif" gives nothing, because "tools" has
// none of the three accepted forms.
std::optional<std::pair<std::string, std::string>> parseQualifiedImagePath(
    const std::string& name) {
  const std::size_t slash = name.find('/');
  // Rules out an empty qualifier and an empty image name. The first of these also makes
  // qualifier[0] and back() valid below.
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size())
    return std::nullopt;
  std::string qualifier = name.substr(0, slash);
  const bool accepted = qualifier == "*" || (qualifier[0] == '@' && qualifier.size() >= 2) ||
                        (qualifier[0] == '[' && qualifier.back() == ']' && qualifier.size() >= 3);
  if (!accepted)
    return std::nullopt;
  return std::make_pair(std::move(qualifier), name.substr(slash + 1));
}

core::FilePath findImageInDirectories(const std::vector<core::FilePath>& directories,
                                      const std::string& image) {
  for (const core::FilePath& directory : directories) {
    const core::FilePath candidate = directory.completeChildPath(image);
    if (!candidate.isEmpty() && candidate.exists())
      return candidate;
  }
  return core::FilePath();
}

core::FilePath findQualifiedImage(const std::vector<SourcedDir>& directories,
                                  const std::string& qualifiedName) {
  const auto parsed = parseQualifiedImagePath(qualifiedName);
  if (!parsed)
    return core::FilePath();
  for (const SourcedDir& directory : directories) {
    if (qualifierFor(directory) != parsed->first)
      continue;
    const core::FilePath candidate = directory.path.completeChildPath(parsed->second);
    if (!candidate.isEmpty() && candidate.exists())
      return candidate;
    // The section that matches settles the answer. The search does not move on, as the name asked
    // for that section's directory and no other.
    return core::FilePath();
  }
  return core::FilePath();
}

bool isImageDirectoryMergeMode() {
  const Options& options = Options::getInstance();
  return options.singularityImageDirectoryMerge() ||
         options.profileMergeFields().count(kImageDirectory) != 0;
}

}  // namespace job_launcher::impls::slurm
