#include <plugin_sdk/ResourceProfiles.hpp>

#include <core/ConfigProfile.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/SafeConvert.hpp>

#include <boost/algorithm/string/join.hpp>

#include <cerrno>

namespace job_launcher::impls {
namespace {

constexpr char kPlacementConstraintsKey[] = "placement-constraints";

struct KnownGpuType {
  const char* type;
  const char* key;
};
constexpr KnownGpuType kKnownGpuTypes[] = {
    {"AMD GPUs", "amd-gpus"}, {"NVIDIA GPUs", "nvidia-gpus"}, {"GPUs", "gpus"}};

const KnownGpuType* knownGpuType(const std::string& gpuType) {
  for (const KnownGpuType& known : kKnownGpuTypes) {
    if (gpuType == known.type)
      return &known;
  }
  return nullptr;
}

std::string joinQuoted(const std::set<std::string>& names) {
  // Appended rather than a literal + a temporary: GCC 12 warns falsely (-Wrestrict) on that.
  std::string text = "'";
  text += boost::algorithm::join(names, "', '");
  text += '\'';
  return text;
}

}  // namespace

std::string gpuKeyForType(const std::string& gpuType) {
  const KnownGpuType* known = knownGpuType(gpuType);
  return known ? known->key : gpuType + "-gpus";
}

std::string gpuDisplayNameForType(const std::string& gpuType) {
  return knownGpuType(gpuType) ? gpuType : "GPUs (" + gpuType + ")";
}

std::string formatLimitValue(double value) {
  return util::trimTrailingZeros(core::safe_convert::numberToString(value));
}

bool validatePlacementConstraints(const std::string& value, std::string* message) {
  std::vector<PlacementConstraint> constraints;
  if (PlacementConstraint::arrayFromStr(value, &constraints)) {
    *message = "must be in the form key1:value1,key2:value2";
    return false;
  }
  std::set<std::string> seen;
  std::set<std::string> duplicates;
  std::set<std::string> emptyValues;
  for (const PlacementConstraint& constraint : constraints) {
    if (constraint.value.empty())
      emptyValues.insert(constraint.name);
    if (!seen.insert(constraint.name).second)
      duplicates.insert(constraint.name);
  }
  std::string text;
  if (!duplicates.empty())
    text = "duplicate keys: " + joinQuoted(duplicates);
  if (!emptyValues.empty())
    text += (text.empty() ? "" : " and ") + std::string("keys with empty values: ") +
            joinQuoted(emptyValues);
  *message = text;
  return text.empty();
}

std::vector<ResourceLimit> ResourceProfile::toResourceLimits() const {
  std::vector<ResourceLimit> limits;
  if (cpus)
    limits.push_back({"cpuCount", formatLimitValue(*cpus), "", ""});
  if (memMb)
    limits.push_back({"memory", formatLimitValue(*memMb), "", ""});
  for (const auto& [gpuType, count] : gpus)
    limits.push_back({gpuDisplayNameForType(gpuType), formatLimitValue(count), "", ""});
  for (const auto& [limitType, value] : customValues) {
    if (value != 0)
      limits.push_back({limitType, formatLimitValue(value), "", ""});
  }
  return limits;
}

core::Error ResourceProfiles::load(const core::FilePath& path) {
  profiles.clear();
  profileOrder.clear();

  core::Error accessError;
  switch (util::checkFileAccess(path, &accessError)) {
    case util::FileAccessMissing:
      return core::Success();
    case util::FileAccessNotReadable:
      return core::systemError(
          EACCES,
          "Resource profiles configuration file exists but is not accessible to the launcher "
          "process: " +
              path.getPath(),
          ERROR_LOCATION);
    case util::FileAccessError:
      return accessError;
    case util::FileAccessReadable:
      break;
  }

  core::ConfigProfile profile;
  profile.addSections({{0, ""}});
  profile.addParams("name", std::string(), "cpus", 0.0, "mem-mb", 0.0, "queue", std::string(),
                    "partition", std::string(), kPlacementConstraintsKey, std::string());
  for (const std::string& gpuType : gpuTypes)
    profile.addParams(gpuKeyForType(gpuType), 0.0);
  for (const auto& [limitType, key] : customResources)
    profile.addParams(key, 0.0);
  profile.addValidator(kPlacementConstraintsKey, validatePlacementConstraints);

  core::Error error = profile.parseFile(path);
  if (error)
    return error;

  // A value that cannot be read as its registered type is treated as not given; the rest of
  // the profile still loads.
  for (const std::string& section : profile.namesForLevel(0)) {
    const core::ConfigProfile::LevelList levels{{0, section}};
    auto read = [&](const std::string& key, auto* value) {
      auto fallback = *value;
      if (profile.getParam(key, value, levels))
        *value = fallback;
    };

    // Only a value the section gives makes a limit: a profile without "cpus" or "mem-mb"
    // would otherwise carry a limit of 0, which every submission with it refuses.
    auto readGiven = [&](const std::string& key, std::optional<double>* value) {
      std::vector<boost::optional<double>> given;
      if (!profile.getAllLevelValues(key, &given, levels) && !given.empty() && given.back())
        *value = *given.back();
    };

    ResourceProfile resource;
    readGiven("cpus", &resource.cpus);
    readGiven("mem-mb", &resource.memMb);
    read("name", &resource.displayName);
    read("queue", &resource.queue);
    if (resource.queue.empty())
      read("partition", &resource.queue);
    if (resource.displayName.empty())
      resource.displayName = section;
    for (const std::string& gpuType : gpuTypes) {
      double count = 0;
      read(gpuKeyForType(gpuType), &count);
      resource.gpus[gpuType] = count;
    }
    for (const auto& [limitType, key] : customResources) {
      double value = 0;
      read(key, &value);
      resource.customValues[limitType] = value;
    }
    std::string constraintText;
    read(kPlacementConstraintsKey, &constraintText);
    std::vector<PlacementConstraint> constraints;
    core::ignore(PlacementConstraint::arrayFromStr(constraintText, &constraints),
                 "parseFile's validator has already refused text that does not read");
    resource.placementConstraints.insert(constraints.begin(), constraints.end());

    profiles[section] = resource;
    profileOrder.push_back(section);
  }
  return core::Success();
}

core::json::Array ResourceProfiles::toJson(const std::set<std::string>& allowedNames,
                                           bool includeCustom) const {
  core::json::Array result;
  for (const std::string& name : profileOrder) {
    if (!allowedNames.empty() && allowedNames.count(name) == 0)
      continue;
    auto it = profiles.find(name);
    if (it == profiles.end())
      continue;
    const ResourceProfile& profile = it->second;
    core::json::Object entry;
    entry.insert("name", name);
    entry.insert("displayName", profile.displayName);
    core::json::Array limits;
    for (const ResourceLimit& limit : profile.toResourceLimits())
      limits.push_back(limit.toJson());
    entry.insert("limits", limits);
    if (!profile.queue.empty())
      entry.insert("queue", profile.queue);
    if (!profile.placementConstraints.empty()) {
      core::json::Array constraints;
      for (const PlacementConstraint& constraint : profile.placementConstraints)
        constraints.push_back(constraint.toJson());
      entry.insert("placementConstraints", constraints);
    }
    result.push_back(entry);
  }
  if (includeCustom) {
    core::json::Object custom;
    custom.insert("name", "custom");
    custom.insert("displayName", "Custom");
    result.push_back(custom);
  }
  return result;
}

}  // namespace job_launcher::impls
