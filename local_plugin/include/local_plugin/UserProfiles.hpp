// The user-profiles file of the Local plugin (launcher.local.profiles.conf): per-user, per-group
// ("@group") and all-user ("*") limits and defaults for jobs, the resource profiles a user may
// pick and the placement constraints a user may use. Loaded once, then only read: queries from
// any thread need no lock; a reload builds a new object.

#ifndef LOCAL_PLUGIN_USER_PROFILES_HPP
#define LOCAL_PLUGIN_USER_PROFILES_HPP

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <core/ConfigProfile.hpp>
#include <plugin_sdk/JobRecords.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/system/User.hpp>

#include <local_plugin/Options.hpp>

namespace job_launcher::impls::local {

class IUserProfiles {
 public:
  // A missing file (or an empty path) is success and leaves the defaults.
  virtual core::Error load(const std::string& path) = 0;
  // The user's "placement-constraints", ordered and without repeats.
  virtual std::set<PlacementConstraint> placementConstraints(
      const core::system::User& user) const = 0;
  // The most specific "default-cpus" / "default-mem-mb".
  virtual double defaultCpuCount(const core::system::User& user) const = 0;
  virtual double defaultMemory(const core::system::User& user) const = 0;
  virtual bool isCpuCountNegative(const core::system::User& user) const = 0;
  virtual bool isMemoryMbNegative(const core::system::User& user) const = 0;
  // "max-cpus" / "max-mem-mb" over every matching section, resolved by the resource-limit
  // mode of the options; 0 means no limit.
  virtual double cpuCount(const core::system::User& user) const = 0;
  virtual double memoryMb(const core::system::User& user) const = 0;
  // "custom" follows "allow-custom-resources"; any other name "resource-profiles" (empty: all).
  virtual bool hasResourceProfile(const core::system::User& user,
                                  const std::string& profile) const = 0;
  // The loaded resource profiles the user may use, then the custom entry when allowed.
  virtual core::json::Array resourceProfiles(const core::system::User& user,
                                             const ResourceProfiles& profiles) const = 0;
  virtual ~IUserProfiles() = default;
};

class UserProfiles : public IUserProfiles {
 public:
  UserProfiles();

  core::Error load(const std::string& path) override;
  std::set<PlacementConstraint> placementConstraints(const core::system::User& user) const override;
  double defaultCpuCount(const core::system::User& user) const override;
  double defaultMemory(const core::system::User& user) const override;
  bool isCpuCountNegative(const core::system::User& user) const override;
  bool isMemoryMbNegative(const core::system::User& user) const override;
  double cpuCount(const core::system::User& user) const override;
  double memoryMb(const core::system::User& user) const override;
  bool hasResourceProfile(const core::system::User& user,
                          const std::string& profile) const override;
  core::json::Array resourceProfiles(const core::system::User& user,
                                     const ResourceProfiles& profiles) const override;

 private:
  core::ConfigProfile::LevelList levelsFor(const core::system::User& user) const;
  double resolvedLimit(const std::string& name, const core::system::User& user) const;
  template <typename T>
  T singleValue(const std::string& name, const core::ConfigProfile::LevelList& levels) const;

  core::ConfigProfile profile_;
};

// One value per matching section in section order (empty where the section does not set the
// key), combined by `mode`; see ResourceLimitMode. A list with no value resolves to 0.
double resolveResourceLimit(ResourceLimitMode mode,
                            const std::vector<boost::optional<double>>& values);

// Both profile files, loaded together. When either fails, one error (EINVAL, "errorType"
// "Load") whose message holds a line per failed file; neither object is returned then.
// `cgroupsEnabled` does not change what is loaded.
core::Result<std::pair<std::shared_ptr<ResourceProfiles>, std::shared_ptr<UserProfiles>>>
loadAndValidateProfiles(const std::string& resourceProfilesPath,
                        const std::string& userProfilesPath, bool cgroupsEnabled);

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_USER_PROFILES_HPP
