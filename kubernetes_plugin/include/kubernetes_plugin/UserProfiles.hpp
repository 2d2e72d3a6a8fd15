// The user profiles of launcher.kubernetes.profiles.conf: sections for all users ("[*]"),
// for the members of a group ("[@group]") and for one user ("[name]"). A single value comes
// from the last matching section that sets it (the user's beats a group's, a later group's an
// earlier one, any of them all users'); the six limits combine every matching section. Group
// membership is queried again on every lookup; nothing is cached.

#ifndef KUBERNETES_PLUGIN_USER_PROFILES_HPP
#define KUBERNETES_PLUGIN_USER_PROFILES_HPP

#include <core/ConfigProfile.hpp>

#include <kubernetes_plugin/IUserProfiles.hpp>

namespace job_launcher::impls::kubernetes {

class UserProfiles : public IUserProfiles {
 public:
  // Registers the 21 keys with their defaults and the checks their values must pass at load.
  UserProfiles();

  core::Error load(const std::string& path) override;

  std::set<ContainerImage> containerImages(const core::system::User& user) const override;
  std::string defaultContainerImage(const core::system::User& user) const override;
  bool allowUnknownImages(const core::system::User& user) const override;
  std::set<PlacementConstraint> placementConstraints(
      const core::system::User& user) const override;
  double defaultCpuLimit(const core::system::User& user) const override;
  double defaultCpuRequest(const core::system::User& user) const override;
  double defaultMemoryLimit(const core::system::User& user) const override;
  double defaultMemoryRequest(const core::system::User& user) const override;
  double cpuLimitMax(const core::system::User& user) const override;
  double cpuRequestMax(const core::system::User& user) const override;
  double memoryLimitMax(const core::system::User& user) const override;
  double memoryRequestMax(const core::system::User& user) const override;
  int defaultNvidiaGpu(const core::system::User& user) const override;
  int defaultAmdGpu(const core::system::User& user) const override;
  int nvidiaGpuLimit(const core::system::User& user) const override;
  int amdGpuLimit(const core::system::User& user) const override;
  JobJsonOverrides jobJsonOverrides(const core::system::User& user) const override;
  double cpuRequestRatio(const core::system::User& user) const override;
  double memoryRequestRatio(const core::system::User& user) const override;
  bool hasResourceProfile(const core::system::User& user, const std::string& name) const override;
  core::json::Array resourceProfiles(const core::system::User& user,
                                     const ResourceProfiles& profiles) const override;

 private:
  core::ConfigProfile::LevelList levels(const core::system::User& user) const;
  template <typename T>
  T single(const std::string& key, const core::system::User& user,
           const core::ErrorLocation& location) const;
  template <typename T>
  T limit(const std::string& key, const core::system::User& user,
          const core::ErrorLocation& location) const;

  core::ConfigProfile profile_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_USER_PROFILES_HPP
