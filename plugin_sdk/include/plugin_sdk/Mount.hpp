// A job's mounts: a path in the job's file-system view and the source mounted there. The
// source's JSON object is kept as it came; the six known kinds are also read into typed
// records, so a plugin can act on what it knows and pass anything else through unchanged.

#ifndef PLUGIN_SDK_MOUNT_HPP
#define PLUGIN_SDK_MOUNT_HPP

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace job_launcher::impls {

struct HostMount {
  std::string path;
  static core::Error fromJson(const core::json::Object& json, HostMount* mount);
  core::json::Object toJson() const;
};

struct NfsMount {
  std::string host;
  std::string path;
  static core::Error fromJson(const core::json::Object& json, NfsMount* mount);
  core::json::Object toJson() const;
};

struct CephFsMount {
  std::vector<std::string> monitors;
  std::string path;
  std::string user;
  std::string secretFile;
  std::string secretRef;
  static core::Error fromJson(const core::json::Object& json, CephFsMount* mount);
  core::json::Object toJson() const;
};

struct GlusterFsMount {
  std::string endpoints;
  std::string path;
  static core::Error fromJson(const core::json::Object& json, GlusterFsMount* mount);
  core::json::Object toJson() const;
};

struct AzureFileMount {
  std::string secretName;
  std::string shareName;
  static core::Error fromJson(const core::json::Object& json, AzureFileMount* mount);
  core::json::Object toJson() const;
};

// Any source object, taken whole.
struct PassthroughMount {
  core::json::Object source;
};

using TypedMountSource = std::variant<HostMount, NfsMount, CephFsMount, GlusterFsMount,
                                      AzureFileMount, PassthroughMount>;

struct MountSource {
  MountSource();
  // Reads the typed record of a known type; never fails, keeping a read error in
  // sourceError. An unknown type (matched case-sensitively) has neither.
  MountSource(const std::string& type, const core::json::Object& source);
  // From a typed record: the type text and source object follow from it.
  explicit MountSource(const TypedMountSource& typed);

  static core::Error fromJson(const core::json::Object& json, MountSource* source);
  core::json::Object toJson() const;

  std::string type;
  core::json::Object source;
  std::optional<core::Error> sourceError;
  std::optional<TypedMountSource> typedSource;
};

struct Mount {
  std::string mountPath;
  std::string name;
  bool readOnly = false;
  MountSource mountSource;

  static core::Error fromJson(const core::json::Object& json, Mount* mount);
  core::json::Object toJson() const;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_MOUNT_HPP
