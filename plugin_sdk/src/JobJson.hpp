// Small JSON steps shared by the readers and writers of the job record and its parts.

#ifndef PLUGIN_SDK_JOB_JSON_HPP
#define PLUGIN_SDK_JOB_JSON_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::impls {

// Optional texts are left out of the written form when empty.
inline void insertIfNotEmpty(core::json::Object* object, const char* name,
                             const std::string& value) {
  if (!value.empty())
    object->insert(name, value);
}

// Reads `name` when it is present and not null; leaves the value otherwise.
inline core::Error readOptionalText(const core::json::Object& object, const char* name,
                                    std::string* value) {
  return core::json::readObject(object, name, std::string(*value), *value);
}

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_JSON_HPP
