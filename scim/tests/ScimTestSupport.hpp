// Fixtures of the SCIM tests: the schema documents under tests/fixtures and a canonical text
// form of compiled filters and paths.

#ifndef SCIM_TESTS_SCIM_TEST_SUPPORT_HPP
#define SCIM_TESTS_SCIM_TEST_SUPPORT_HPP

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/expr/Expression.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/schema/Schema.hpp>
#include <testing/TestSupport.hpp>

namespace scim::testing {

// tests/fixtures of this checkout.
std::string fixtureDirectory();

inline std::string fixture(const std::string& name) {
  const std::string text = testing_support::readFile(fixtureDirectory() + "/" + name);
  EXPECT_FALSE(text.empty()) << "fixture " << name;
  return text;
}

inline spec::SchemaPtr loadSchema(const std::string& name) {
  auto schema = std::make_shared<spec::Schema>();
  core::Error error = schema->UnmarshalJSON(fixture(name));
  EXPECT_FALSE(error) << name << ": " << error;
  return schema;
}

// Registers the schemas of the fixtures (core, User, enterprise User, Group).
inline void registerFixtureSchemas() {
  for (const char* name : {"core.json", "user.json", "enterprise.json", "group.json"})
    spec::Schemas().Register(loadSchema(name));
}

// Every test program registers the same URNs, so that the order in which tests run does not
// change what a path means: the core User and enterprise URNs, and two nested ones.
inline void registerTestUrns() {
  for (const char* urn :
       {"urn:ietf:params:scim:schemas:core:2.0:User",
        "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User", "urn:a:b", "urn:a:b:c"})
    crud::expr::RegisterURN(urn);
}

// The names of an attribute's annotations, sorted.
inline std::vector<std::string> annotationNames(const spec::Attribute& attribute) {
  std::vector<std::string> names;
  attribute.ForEachAnnotation(
      [&names](const std::string& name, const core::json::Object&) { names.push_back(name); });
  std::sort(names.begin(), names.end());
  return names;
}

std::string showTree(const crud::expr::Expression& node);

// A chain: its nodes joined by " / ", filter roots in brackets.
inline std::string showChain(const crud::expr::Expression& head) {
  std::string out;
  for (const crud::expr::Expression* node = &head; node != nullptr; node = node->Next()) {
    if (!out.empty())
      out += " / ";
    out += node->IsPath() ? node->Token() : "[" + showTree(*node) + "]";
  }
  return out;
}

// An operator as token(operands), a path operand as its chain, a literal as its token.
inline std::string showTree(const crud::expr::Expression& node) {
  if (node.IsPath())
    return showChain(node);
  if (!node.IsOperator())
    return node.Token();
  std::string out = node.Token() + "(";
  if (node.Left())
    out += showTree(*node.Left());
  if (node.Right())
    out += ", " + showTree(*node.Right());
  return out + ")";
}

}  // namespace scim::testing

#endif  // SCIM_TESTS_SCIM_TEST_SUPPORT_HPP
