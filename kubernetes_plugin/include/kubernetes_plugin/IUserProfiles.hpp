// Per-user settings of Kubernetes jobs: defaults and limits of CPUs, memory and GPUs, request
// ratios, the container images a user may choose, placement constraints, the resource
// profiles a user may use and the job JSON overrides. Filled once by load, then only read, so
// the lookups may run on any thread at once. Lookups never fail towards their caller: a value
// that does not convert is logged at ERROR and the lookup answers with what it holds.

#ifndef KUBERNETES_PLUGIN_I_USER_PROFILES_HPP
#define KUBERNETES_PLUGIN_I_USER_PROFILES_HPP

#include <set>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <plugin_sdk/JobRecords.hpp>

#include <kubernetes_plugin/ContainerImage.hpp>
#include <kubernetes_plugin/JobJsonOverrides.hpp>

namespace core::system {
class User;
}

namespace job_launcher::impls {
class ResourceProfiles;
}

namespace job_launcher::impls::kubernetes {

class IUserProfiles {
 public:
  // Reads the profiles file. An empty path or no file there is success (everyone gets the
  // defaults); a file this process may not read is code 13; a refused value names the key.
  virtual core::Error load(const std::string& path) = 0;

  // The images the user may choose, by the container-images-mode option; empty for none.
  virtual std::set<ContainerImage> containerImages(const core::system::User& user) const = 0;
  virtual std::string defaultContainerImage(const core::system::User& user) const = 0;
  // Whether images outside the list are accepted; true by default.
  virtual bool allowUnknownImages(const core::system::User& user) const = 0;
  // The constraints read before a malformed piece.
  virtual std::set<PlacementConstraint> placementConstraints(
      const core::system::User& user) const = 0;
  virtual double defaultCpuLimit(const core::system::User& user) const = 0;
  virtual double defaultCpuRequest(const core::system::User& user) const = 0;
  virtual double defaultMemoryLimit(const core::system::User& user) const = 0;
  virtual double defaultMemoryRequest(const core::system::User& user) const = 0;
  // The limits below combine every matching section by the resource-limit-mode option;
  // 0 means no limit.
  virtual double cpuLimitMax(const core::system::User& user) const = 0;
  virtual double cpuRequestMax(const core::system::User& user) const = 0;
  virtual double memoryLimitMax(const core::system::User& user) const = 0;
  virtual double memoryRequestMax(const core::system::User& user) const = 0;
  virtual int defaultNvidiaGpu(const core::system::User& user) const = 0;
  virtual int defaultAmdGpu(const core::system::User& user) const = 0;
  virtual int nvidiaGpuLimit(const core::system::User& user) const = 0;
  virtual int amdGpuLimit(const core::system::User& user) const = 0;
  // Pairs in the order written; the value files are read again on every call, and the pairs
  // read before a failing one are returned.
  virtual JobJsonOverrides jobJsonOverrides(const core::system::User& user) const = 0;
  // In (0, 1]; 1 by default.
  virtual double cpuRequestRatio(const core::system::User& user) const = 0;
  virtual double memoryRequestRatio(const core::system::User& user) const = 0;
  // "custom" answers allow-custom-resources; any other name must be a piece of the
  // comma-separated resource-profiles (blanks count), and an empty list allows every name.
  virtual bool hasResourceProfile(const core::system::User& user,
                                  const std::string& name) const = 0;
  // The listing of the user's resource profiles, then the custom entry when allowed.
  virtual core::json::Array resourceProfiles(const core::system::User& user,
                                             const ResourceProfiles& profiles) const = 0;

  virtual ~IUserProfiles() = default;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_I_USER_PROFILES_HPP
