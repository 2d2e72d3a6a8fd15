// Fixtures of the property, navigator and operation tests: definitions written in the loading
// form, the User resource type of tests/fixtures, and a text form of raw values.

#ifndef SCIM_TESTS_RESOURCE_TEST_SUPPORT_HPP
#define SCIM_TESTS_RESOURCE_TEST_SUPPORT_HPP

#include <charconv>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <scim/prop/Property.hpp>
#include <scim/prop/RawValue.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/Attribute.hpp>
#include <scim/schema/ResourceType.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

#include "ScimTestSupport.hpp"

namespace scim::prop {

// A compact JSON-like form: texts quoted, unsigned integers suffixed "u", tables in key order.
inline std::string show(const RawValue& value) {
  if (value.isNull())
    return "null";
  if (const bool* flag = value.asBool())
    return *flag ? "true" : "false";
  if (const std::string* text = value.asText())
    return tools::quote(*text);
  if (const std::int64_t* number = value.asInt64())
    return std::to_string(*number);
  if (const std::uint64_t* number = value.asUint64())
    return std::to_string(*number) + "u";
  if (const double* number = value.asDouble()) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *number);
    return std::string(buffer, end);
  }
  std::string out;
  if (const RawValue::List* list = value.asList()) {
    for (const RawValue& item : *list)
      out += (out.empty() ? "" : ",") + show(item);
    return "[" + out + "]";
  }
  for (const auto& [key, item] : *value.asTable())
    out += (out.empty() ? "" : ",") + tools::quote(key) + ":" + show(item);
  return "{" + out + "}";
}

inline void PrintTo(const RawValue& value, std::ostream* os) {
  *os << show(value);
}

}  // namespace scim::prop

namespace scim::testing {

// A definition from its loading form.
inline spec::AttributePtr attributeFrom(const std::string& document) {
  auto attribute = std::make_shared<spec::Attribute>();
  core::Error error = attribute->UnmarshalJSON(document);
  EXPECT_FALSE(error) << document << ": " << error;
  return attribute;
}

// The text of an error as callers see it; empty for success.
inline std::string textOf(const core::Error& error) {
  return error ? tools::errorText(error) : std::string();
}

// The User resource type of the fixtures: core schema ("schemas" auto-compacted), User
// (emails auto-compacted, one primary, elements summarising their state, "value" the
// identity of an email) and the enterprise extension. Its schemas are registered while it is
// loaded; afterwards the registry holds the other fixtures again, as the remaining tests
// expect. The type keeps the schemas it was loaded with.
inline const spec::ResourceTypePtr& userType() {
  static const spec::ResourceTypePtr type = [] {
    registerTestUrns();
    for (const char* name : {"core.json", "resource_user.json", "resource_enterprise.json"})
      spec::Schemas().Register(loadSchema(name));
    auto loaded = std::make_shared<spec::ResourceType>();
    core::Error error = loaded->UnmarshalJSON(fixture("resource_user_type.json"));
    EXPECT_FALSE(error) << error;
    registerFixtureSchemas();
    return spec::ResourceTypePtr(loaded);
  }();
  return type;
}

inline const std::string kUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";
inline const std::string kEnterpriseUrn =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

// A user filled with the table through the root's own Replace (no subscriber sees it).
inline prop::Resource userOf(const prop::RawValue::Table& values) {
  prop::Resource user = prop::NewResource(userType());
  auto result = user.RootProperty()->Replace(prop::RawValue(values));
  EXPECT_TRUE(result) << (result ? std::string() : textOf(result.error()));
  return user;
}

// An email element's table.
inline prop::RawValue email(const std::string& value, const std::string& type = "",
                            bool primary = false) {
  prop::RawValue::Table table{{"value", value}};
  if (!type.empty())
    table["type"] = type;
  if (primary)
    table["primary"] = true;
  return prop::RawValue(std::move(table));
}

}  // namespace scim::testing

#endif  // SCIM_TESTS_RESOURCE_TEST_SUPPORT_HPP
