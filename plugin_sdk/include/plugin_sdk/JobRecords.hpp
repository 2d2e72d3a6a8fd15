// The small records a job carries (exposed ports, placement constraints, configuration
// entries, resource limits) with their JSON forms. Cluster descriptions and resource profiles
// write the same records. Plain values; no shared state.

#ifndef PLUGIN_SDK_JOB_RECORDS_HPP
#define PLUGIN_SDK_JOB_RECORDS_HPP

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace job_launcher::impls {

struct ExposedPort {
  int targetPort = 0;
  std::optional<int> publishedPort;
  std::string protocol;

  // Fills only what it reads: pass a port whose protocol already holds the default ("TCP").
  static core::Error fromJson(const core::json::Object& json, ExposedPort* port);
  core::json::Object toJson() const;
};

struct PlacementConstraint {
  std::string name;
  std::string value;
  std::string defaultValue;

  static core::Error fromJson(const core::json::Object& json, PlacementConstraint* constraint);
  core::json::Object toJson() const;

  // Appends the constraints of "name:value,name,..." to the list. A piece ending in ":" stops
  // with EINVAL; the constraints of earlier pieces stay appended. An empty text adds nothing.
  static core::Error arrayFromStr(const std::string& text,
                                  std::vector<PlacementConstraint>* constraints);

  // Sets order by name, then value; the default value takes no part.
  bool operator<(const PlacementConstraint& other) const;
};

struct JobConfig {
  std::string name;
  std::string valueType;
  std::string value;

  static core::Error fromJson(const core::json::Object& json, JobConfig* config);
  core::json::Object toJson() const;
};

struct ResourceLimit {
  std::string type;
  std::string value;
  std::string maxValue;
  std::string defaultValue;

  // Reads the type and value only: the maximum and default describe a cluster's limits and
  // never come from a job.
  static core::Error fromJson(const core::json::Object& json, ResourceLimit* limit);
  core::json::Object toJson() const;
};

// Appends " on object <kind>: <compact JSON of the object>" to a failure's description, so a
// nested read error shows where it happened. Success passes unchanged.
core::Error annotateError(core::Error error, const std::string& kind,
                          const core::json::Object& object);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_RECORDS_HPP
