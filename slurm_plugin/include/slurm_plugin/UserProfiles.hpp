// The Slurm plugin's per-user profiles file (launcher.slurm.profiles.conf): all-user ("*"),
// group ("@group") and user sections giving CPU, memory and GPU limits and defaults, the
// partitions and resource profiles a user may use, and the Singularity image directories and
// default image. Loaded once, then only read: getters from any thread need no lock, and a
// reload builds a new object. Getters never fail: a failed lookup is logged and answered with
// the default, with no limit (0) or with no restriction.

#ifndef SLURM_PLUGIN_USER_PROFILES_HPP
#define SLURM_PLUGIN_USER_PROFILES_HPP

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <core/ConfigProfile.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/json/Json.hpp>

namespace core::system {
class User;
}

namespace job_launcher::impls {
class ResourceProfiles;
}

namespace job_launcher::impls::slurm {

// A profile section's level and name: (0, "") all users, (1, group), (2, user name).
using Level = std::pair<std::uint32_t, std::string>;

// One Singularity image directory and the section that named it.
struct SourcedDir {
  Level source;
  core::FilePath path;  // trailing "/" removed, except for "/" itself
};

class UserProfiles {
 public:
  // Registers the keys; the GPU keys follow enable-gpus and gpu-types of the options, which
  // must have been read already.
  UserProfiles();
  virtual ~UserProfiles() = default;

  // No file there (or an empty path) is success and leaves every default; a file this
  // process may not read is code 13 naming the path; an unknown key or a bad value names the
  // key and the file.
  core::Error load(const std::string& path);

  // Limits over every applying section, combined by resource-limit-mode; 0 is no limit and a
  // negative limit is passed through.
  double cpuLimit(const core::system::User& user) const;
  double memoryLimit(const core::system::User& user) const;
  // 0 when GPUs are off or the type is not configured; an empty type reads the untyped key.
  double gpuLimit(const core::system::User& user, const std::string& gpuType) const;
  bool isCpuLimitDisabled(const core::system::User& user) const;
  bool isMemoryLimitDisabled(const core::system::User& user) const;

  // The most specific value; resource-limit-mode does not apply to defaults.
  double defaultCpu(const core::system::User& user) const;
  double defaultMemory(const core::system::User& user) const;
  // -1 when GPUs are off, the type is not configured or its key is not registered.
  double defaultGpu(const core::system::User& user, const std::string& gpuType) const;
  std::string defaultPartition(const core::system::User& user) const;
  // Empty: no restriction.
  std::vector<std::string> allowedPartitions(const core::system::User& user) const;

  // "custom" follows allow-custom-resources; any other name resource-profiles (empty: all).
  bool hasResourceProfile(const core::system::User& user, const std::string& profile) const;
  // The loaded resource profiles the user may use, then the custom entry when allowed.
  core::json::Array resourceProfiles(const core::system::User& user,
                                     const ResourceProfiles& profiles) const;

  // Whether any section, whoever it applies to, names an image directory.
  bool hasSingularityImageDirectory() const;

  // The comma-separated values of `key` over `levels`, in order of first appearance. With
  // `trim`, blanks and commas at both ends of a value are dropped. A value that is (then)
  // empty lifts the restriction: the answer is the empty list.
  std::vector<std::string> unionCsvLevels(const std::string& key,
                                          const core::ConfigProfile::LevelList& levels,
                                          bool trim) const;

  // The user's image directories, most specific first; empty when none is configured.
  std::vector<SourcedDir> singularityImageDirectories(const core::system::User& user) const;
  // Every file below the user's image directories, by its name relative to its directory
  // (qualified in merge mode), without names holding "_deprecated". Walks the trees on every
  // call with this process's rights; missing and unreadable directories are logged and
  // skipped.
  std::set<std::string> containerImages(const core::system::User& user) const;
  // Qualified by its section in merge mode when a section sets it; empty only when the
  // lookup fails.
  std::string defaultSingularityImage(const core::system::User& user) const;

 private:
  core::ConfigProfile::LevelList levelsFor(const core::system::User& user) const;
  double resolvedLimit(const std::string& key, const core::system::User& user) const;
  // The applying sections in the profile's order with the values they give `key` (empty
  // where unset); false, after logging, when the lookup fails.
  bool sourcedValues(const std::string& key, const core::system::User& user, const char* treatedAs,
                     std::vector<std::pair<Level, std::optional<std::string>>>* values) const;
  std::vector<std::string> allowedProfileNames(const core::ConfigProfile::LevelList& levels) const;

  core::ConfigProfile profile_;
};

// "*", "@group" or "[user]"; anything else is logged as a corrupted level.
std::string qualifierFor(const Level& level);
std::string qualifierFor(const SourcedDir& directory);

// "qualifier/relative path" split in two; nothing when the name is not in that form.
std::optional<std::pair<std::string, std::string>> parseQualifiedImagePath(const std::string& name);

// The first directory holding `image` (a path relative to it); empty when none does or the
// name leaves the directory.
core::FilePath findImageInDirectories(const std::vector<core::FilePath>& directories,
                                      const std::string& image);

// The image a qualified name points at, in the first directory with that qualifier; empty
// when the name is not qualified, no directory has the qualifier, the name leaves the
// directory or the file is not there.
core::FilePath findQualifiedImage(const std::vector<SourcedDir>& directories,
                                  const std::string& qualifiedName);

// Merge when singularity-image-directory-mode is merge or profile-merge-fields holds
// singularity-image-directory.
bool isImageDirectoryMergeMode();

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_USER_PROFILES_HPP
