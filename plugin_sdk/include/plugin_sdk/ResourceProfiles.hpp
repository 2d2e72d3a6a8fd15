// Resource profiles: named bundles of job resources an administrator defines once (one INI
// section each) and users pick by name. Filled before the plugin shares the object and only
// read afterwards; a reload builds a new object. No lock.

#ifndef PLUGIN_SDK_RESOURCE_PROFILES_HPP
#define PLUGIN_SDK_RESOURCE_PROFILES_HPP

#include <plugin_sdk/JobRecords.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace core {
class FilePath;
}

namespace job_launcher::impls {

struct ResourceProfile {
  std::string displayName;
  // Unset when the profile does not give "cpus" or "mem-mb": the profile then sets no such
  // limit, and the job's own or the plugin's default applies.
  std::optional<double> cpus;
  std::optional<double> memMb;
  std::map<std::string, double> gpus;  // every registered GPU type, 0 when not given
  std::set<PlacementConstraint> placementConstraints;
  std::string queue;
  std::map<std::string, double> customValues;  // limit type -> value

  // "cpuCount" and "memory" when the profile gives them, each GPU type (0 included), then the
  // custom values that are not 0.
  std::vector<ResourceLimit> toResourceLimits() const;
};

class ResourceProfiles {
 public:
  virtual ~ResourceProfiles() = default;

  // Replaces the profiles with the file's. A missing file is no error and leaves none.
  core::Error load(const core::FilePath& path);

  // The profiles in file order, limited to `allowedNames` unless it is empty; with
  // `includeCustom` the entry {"name":"custom","displayName":"Custom"} ends the list.
  core::json::Array toJson(const std::set<std::string>& allowedNames, bool includeCustom) const;

  std::set<std::string> gpuTypes;                      // registered before load
  std::map<std::string, ResourceProfile> profiles;     // by section name
  std::map<std::string, std::string> customResources;  // limit type -> configuration key
  std::vector<std::string> profileOrder;               // section names in file order
};

// The configuration key and the display name of a GPU type.
std::string gpuKeyForType(const std::string& gpuType);
std::string gpuDisplayNameForType(const std::string& gpuType);

// Fixed notation with six decimals, trailing zeros and point removed: 0.1234567 -> 0.123457.
std::string formatLimitValue(double value);

// The profile reader's validator for "placement-constraints".
bool validatePlacementConstraints(const std::string& value, std::string* message);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_RESOURCE_PROFILES_HPP
