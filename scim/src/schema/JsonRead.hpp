// Reads of optional members of the definition documents: an absent or null member leaves the
// output as it is; a member of another kind is the JSON reader's error (code 2), naming it.

#ifndef SCIM_SPEC_JSON_READ_HPP
#define SCIM_SPEC_JSON_READ_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace scim::spec::json_read {

bool isPresent(const core::json::Object& object, const char* name);
core::Error kindError(const std::string& name, const std::string& what);

core::Error text(const core::json::Object& object, const char* name, std::string& out);
core::Error flag(const core::json::Object& object, const char* name, bool& out);
core::Error integer(const core::json::Object& object, const char* name, std::int64_t& out);
core::Error texts(const core::json::Object& object, const char* name,
                  std::vector<std::string>& out);
core::Error objects(const core::json::Object& object, const char* name,
                    std::vector<core::json::Object>& out);
core::Error object(const core::json::Object& object, const char* name, core::json::Object& out);

}  // namespace scim::spec::json_read

#endif  // SCIM_SPEC_JSON_READ_HPP
