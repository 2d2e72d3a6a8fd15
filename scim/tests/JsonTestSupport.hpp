// Fixtures of the JSON reader and writer tests: a User type with every attribute kind (the
// enterprise extension's attributes carry their URN in their paths, as the service's own
// documents write them), a Group type without extensions, and the golden files.

#ifndef SCIM_TESTS_JSON_TEST_SUPPORT_HPP
#define SCIM_TESTS_JSON_TEST_SUPPORT_HPP

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <scim/crud/Operations.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/json/Serialize.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/ResourceType.hpp>

#include "ResourceTestSupport.hpp"

namespace scim::testing {

// testing/scim-check of this checkout.
std::string scimCheckDirectory();

inline const std::string kGroupUrn = "urn:ietf:params:scim:schemas:core:2.0:Group";

// The type of the named fixture, loaded with the named schemas registered (the registry holds
// the other fixtures again afterwards).
inline spec::ResourceTypePtr loadJsonType(std::initializer_list<const char*> schemas,
                                          const char* typeFile) {
  registerTestUrns();
  for (const char* name : schemas)
    spec::Schemas().Register(loadSchema(name));
  auto loaded = std::make_shared<spec::ResourceType>();
  core::Error error = loaded->UnmarshalJSON(fixture(typeFile));
  EXPECT_FALSE(error) << error;
  crud::Register(*loaded);
  registerFixtureSchemas();
  return loaded;
}

inline const spec::ResourceTypePtr& jsonUserType() {
  static const spec::ResourceTypePtr type =
      loadJsonType({"core.json", "json_user.json", "json_enterprise.json"}, "json_user_type.json");
  return type;
}

inline const spec::ResourceTypePtr& jsonGroupType() {
  static const spec::ResourceTypePtr type =
      loadJsonType({"core.json", "json_group.json"}, "json_group_type.json");
  return type;
}

inline std::string golden(const std::string& name) {
  std::string text = fixture("golden/" + name);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// A resource of the type read from the body; the reader must accept it.
inline prop::Resource read(const spec::ResourceTypePtr& type, const std::string& body) {
  prop::Resource resource = prop::NewResource(type);
  core::Error error = json::Deserialize(body, resource);
  EXPECT_FALSE(error) << body << ": " << textOf(error);
  return resource;
}

// The serialised text, or "error: <text>".
inline std::string write(const prop::Resource& resource,
                         const std::vector<json::Options>& options = {}) {
  auto written = json::Serialize(resource, options);
  return written ? *written : "error: " + textOf(written.error());
}

}  // namespace scim::testing

#endif  // SCIM_TESTS_JSON_TEST_SUPPORT_HPP
