/*
 * Checks how schemas, resource types and service provider configurations are read from JSON,
 * looked up and written back. Schemas() gives access to one registry per process: tests register
 * schemas in it, and ResourceType finds its main schema, extensions and core attributes there by
 * id, so registration has to come before a resource type is parsed. Tests that run in one process
 * share that registry, so they look for ids of their own and don't count its entries. Written JSON
 * is compared as exact text, which fixes key order and spacing as well as values.
 */
#include <scim/schema/Schema.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/schema/ResourceType.hpp>
#include <scim/schema/ServiceProviderConfig.hpp>

#include "ScimTestSupport.hpp"

namespace scim::spec {
namespace {

using scim::testing::annotationNames;
using scim::testing::fixture;
using scim::testing::loadSchema;
using scim::testing::registerFixtureSchemas;

// An error converts to true, so EXPECT_FALSE states that the walk succeeded. The callback returns
// success to keep the walk going, and the names come back in visiting order, which callers compare
// with schema order.
std::vector<std::string> subAttributeNames(const Attribute& attribute) {
  std::vector<std::string> names;
  EXPECT_FALSE(attribute.ForEachSubAttribute([&names](const AttributePtr& sub) {
    names.push_back(sub->Name());
    return core::Success();
  }));
  return names;
}

// The schemas named in the fixture must be registered first, because parsing stops the process on
// an unknown one. The check is an EXPECT since ASSERT macros can't be used in a function that
// returns a value; after a failed parse the caller still receives the type.
ResourceType loadResourceType(const std::string& name) {
  ResourceType type;
  core::Error error = type.UnmarshalJSON(fixture(name));
  EXPECT_FALSE(error) << error;
  return type;
}

TEST(SchemaRegistry, LookupIsExactAndALaterRegistrationReplaces) {
  registerFixtureSchemas();
  ASSERT_TRUE(Schemas().Get("core"));
  // Letter case counts: the second id differs from the registered User URN only in its last word,
  // "user" for "User", and still finds nothing.
  EXPECT_EQ(Schemas().Get("CORE"), nullptr);
  EXPECT_EQ(Schemas().Get("urn:ietf:params:scim:schemas:core:2.0:user"), nullptr);

  // Both documents carry the same id but are separate objects. The lookup below compares pointers,
  // so it passes only if the second instance itself took the place of the first.
  auto first = std::make_shared<Schema>();
  ASSERT_FALSE(first->UnmarshalJSON(R"({"id": "urn:test:replaced", "name": "first"})"));
  auto second = std::make_shared<Schema>();
  ASSERT_FALSE(second->UnmarshalJSON(R"({"id": "urn:test:replaced", "name": "second"})"));
  Schemas().Register(first);
  Schemas().Register(second);
  EXPECT_EQ(Schemas().Get("urn:test:replaced"), second);

  // Every schema is visited once; the first error stops the walk.
  int seen = 0;
  // The registry also holds the fixture schemas, so only the test's own id is counted. A total of
  // 1 shows that the replaced schema left no second entry behind.
  EXPECT_FALSE(Schemas().ForEachSchema([&seen](const SchemaPtr& schema) {
    seen += schema->ID() == "urn:test:replaced" ? 1 : 0;
    return core::Success();
  }));
  EXPECT_EQ(seen, 1);
  int calls = 0;
  // Several schemas are registered by now, so a count of one call proves that the walk ended at
  // the error and didn't just run out of entries. The same error must come back to the caller.
  core::Error stop("test", 1, "stop", ERROR_LOCATION);
  EXPECT_EQ(Schemas().ForEachSchema([&](const SchemaPtr&) {
    ++calls;
    return stop;
  }),
            stop);
  EXPECT_EQ(calls, 1);
}

TEST(Schema, JsonForms) {
  SchemaPtr group = loadSchema("group.json");
  EXPECT_EQ(group->ResourceTypeName(), "Schema");
  EXPECT_EQ(group->ResourceLocation(), "/Schemas/urn:ietf:params:scim:schemas:core:2.0:Group");
  EXPECT_EQ(group->MarshalJSON(),
            R"({"id":"urn:ietf:params:scim:schemas:core:2.0:Group","name":"Group",)"
            R"("description":"Group","attributes":[{"name":"displayName","type":"string",)"
            R"("multiValued":false,"required":true,"caseExact":false,"mutability":"readWrite",)"
            R"("returned":"default","uniqueness":"none"}]})");

  // An unknown key is ignored, and missing ones are still written, as empty strings or an empty
  // array.
  Schema bare;
  ASSERT_FALSE(bare.UnmarshalJSON(R"({"id": "urn:x", "unknown": 1})"));
  EXPECT_EQ(bare.MarshalJSON(), R"({"id":"urn:x","name":"","description":"","attributes":[]})");

  Schema kept;
  ASSERT_FALSE(kept.UnmarshalJSON(fixture("group.json")));
  // A failed parse must leave the earlier content in place. The inputs are cut-off JSON, an object
  // where a list belongs, a list where a string belongs, and a list whose second attribute is
  // wrong after a valid first one. The schema still has its single attribute after each.
  for (const char* bad : {"{", R"({"attributes": {}})", R"({"name": []})",
                          R"({"attributes": [{"name": "a"}, {"_index": "1"}]})"}) {
    EXPECT_TRUE(kept.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(kept.ID(), "urn:ietf:params:scim:schemas:core:2.0:Group") << bad;
    EXPECT_EQ(kept.Attributes().size(), 1u) << bad;
  }
}

TEST(ResourceType, ReadsAndWritesItsDocument) {
  registerFixtureSchemas();
  ResourceType user = loadResourceType("user_resource_type.json");
  EXPECT_EQ(user.ID(), "User");
  EXPECT_EQ(user.Endpoint(), "/Users");
  // This compares pointers: the resource type refers to the registered schema object, not to an
  // equal copy.
  EXPECT_EQ(user.Schema(), Schemas().Get("urn:ietf:params:scim:schemas:core:2.0:User"));
  EXPECT_EQ(user.CountExtensions(), 1u);
  EXPECT_EQ(user.ResourceTypeName(), "ResourceType");
  EXPECT_EQ(user.ResourceLocation(), "/ResourceTypes/User");
  EXPECT_EQ(user.MarshalJSON(),
            R"({"id":"User","name":"User","description":"User Account","endpoint":"/Users",)"
            R"("schema":"urn:ietf:params:scim:schemas:core:2.0:User","schemaExtensions":[)"
            R"({"schema":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User",)"
            R"("required":true}]})");

  // With no extensions the "schemaExtensions" key is left out altogether, while an empty
  // description is still written as "".
  ResourceType group = loadResourceType("group_resource_type.json");
  EXPECT_EQ(group.CountExtensions(), 0u);
  EXPECT_EQ(group.MarshalJSON(),
            R"({"id":"Group","name":"Group","description":"","endpoint":"/Groups",)"
            R"("schema":"urn:ietf:params:scim:schemas:core:2.0:Group"})");

  // An extension without "required" counts as not required.
  ResourceType optional;
  ASSERT_FALSE(optional.UnmarshalJSON(R"({"id": "U",
      "schema": "urn:ietf:params:scim:schemas:core:2.0:User",
      "schemaExtensions": [{"schema": "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"}]})"));
  // Recording one flag per visit checks two things at once: the callback ran exactly once, and it
  // received false.
  std::vector<bool> required;
  EXPECT_FALSE(optional.ForEachExtension([&required](const SchemaPtr&, bool r) {
    required.push_back(r);
    return core::Success();
  }));
  EXPECT_EQ(required, std::vector<bool>{false});

  // None of these documents has an id, so the check after the loop shows that a failed parse
  // doesn't clear what was read earlier.
  for (const char* bad : {"{", "[]", R"({"schemaExtensions": {}})", R"({"endpoint": 1})"})
    EXPECT_TRUE(group.UnmarshalJSON(bad)) << bad;
  EXPECT_EQ(group.ID(), "Group");
}

TEST(ResourceType, SuperAttributeWithCore) {
  registerFixtureSchemas();
  ResourceType user = loadResourceType("user_resource_type.json");
  // The root is a complex attribute built to hold everything a resource of this type can contain.
  // It takes its id from the main schema but has an empty name and path, so it adds nothing to the
  // paths of its children.
  AttributePtr root = user.SuperAttribute(true);
  EXPECT_EQ(root->ID(), "urn:ietf:params:scim:schemas:core:2.0:User");
  EXPECT_EQ(root->Type(), TypeComplex);
  EXPECT_EQ(root->Name(), "");
  EXPECT_EQ(root->Path(), "");
  EXPECT_EQ(root->Index(), 0);
  EXPECT_EQ(annotationNames(*root), (std::vector<std::string>{"@Root", "@SyncSchema"}));
  EXPECT_EQ(
      subAttributeNames(*root),
      (std::vector<std::string>{"schemas", "id", "externalId", "meta", "userName", "name", "emails",
                                "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"}));

  // The core and main attributes are the registered instances, in schema order.
  SchemaPtr core = Schemas().Get("core");
  // Equal pointers show that the tree reuses the core schema's own attribute. "externalId" is
  // third in that schema, hence position 2.
  EXPECT_EQ(root->SubAttributeForName("externalId"), core->Attributes()[2]);

  AttributePtr container =
      root->SubAttributeForName("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User");
  ASSERT_TRUE(container);
  // The container comes last: four core attributes take 0 to 3, userName, name and emails take 4
  // to 6, and the extension gets 7.
  EXPECT_EQ(container->Index(), 7);
  EXPECT_EQ(container->ID(), container->Name());
  EXPECT_EQ(container->Path(), container->Name());
  EXPECT_EQ(container->Description(), "Enterprise User");
  // The flag comes from the "required" entry in the resource type's extension list, which is true
  // in this fixture.
  EXPECT_TRUE(container->Required());
  EXPECT_FALSE(container->MultiValued());
  EXPECT_EQ(annotationNames(*container),
            (std::vector<std::string>{"@SchemaExtensionRoot", "@StateSummary"}));
  EXPECT_EQ(
      container->SubAttributeForName("employeeNumber"),
      Schemas().Get("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User")->Attributes()[0]);

  // A new root on every call.
  EXPECT_NE(user.SuperAttribute(true), root);
}

// The resource type of the specification's example: main attributes userName and name, core
// schemas, id, externalId and meta, and one extension.
TEST(ResourceType, SuperAttributeRowsOfTheExample) {
  auto core = loadSchema("core.json");
  Schemas().Register(core);
  auto main = std::make_shared<Schema>();
  ASSERT_FALSE(main->UnmarshalJSON(R"({"id": "urn:test:example", "attributes": [
      {"id": "urn:test:example:userName", "name": "userName", "_index": 0},
      {"id": "urn:test:example:name", "name": "name", "type": "complex", "_index": 1}]})"));
  Schemas().Register(main);
  auto extension = std::make_shared<Schema>();
  ASSERT_FALSE(extension->UnmarshalJSON(R"({"id": "urn:test:example:ext"})"));
  Schemas().Register(extension);
  ResourceType type;
  ASSERT_FALSE(type.UnmarshalJSON(R"({"id": "Example", "schema": "urn:test:example",
      "schemaExtensions": [{"schema": "urn:test:example:ext"}]})"));

  // The core schema gives four children, the main schema two and the extension one. With core that
  // makes 4 + 2 + 1 = 7 children and container index 6; without it 2 + 1 = 3 children and index 2.
  // "@SyncSchema" is present only when the core attributes are.
  struct Case {
    bool includeCore;
    std::size_t children;
    std::int64_t containerIndex;
    std::vector<std::string> annotations;
  } cases[] = {
      {true, 7, 6, {"@Root", "@SyncSchema"}},
      {false, 3, 2, {"@Root"}},
  };
  for (const auto& c : cases) {
    AttributePtr root = type.SuperAttribute(c.includeCore);
    EXPECT_EQ(root->CountSubAttributes(), c.children) << c.includeCore;
    AttributePtr container = root->SubAttributeForName("urn:test:example:ext");
    ASSERT_TRUE(container);
    EXPECT_EQ(container->Index(), c.containerIndex) << c.includeCore;
    EXPECT_FALSE(container->Required());
    EXPECT_EQ(annotationNames(*root), c.annotations) << c.includeCore;
  }
}

// The "threadsafe" style starts the test program anew for each death check and runs only this test
// there, so schemas registered by other tests can't hide a missing one.
TEST(ResourceTypeDeathTest, UnregisteredSchemasStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the main schema is registered here: a fresh process has no "core".
  auto main = std::make_shared<Schema>();
  ASSERT_FALSE(main->UnmarshalJSON(R"({"id": "urn:test:lonely"})"));
  Schemas().Register(main);
  ResourceType type;
  ASSERT_FALSE(type.UnmarshalJSON(R"({"id": "Lonely", "schema": "urn:test:lonely"})"));
  // The core schema is looked up only when SuperAttribute is asked to include it, so the same type
  // works with false and yields no children, as its schema has no attributes. Main and extension
  // schemas are looked up earlier, during parsing, as the next checks show.
  EXPECT_DEATH(type.SuperAttribute(true), "^schema core was not registered\n");
  EXPECT_EQ(type.SuperAttribute(false)->CountSubAttributes(), 0u);

  EXPECT_DEATH(type.UnmarshalJSON(R"({"id": "X", "schema": "urn:test:missing"})"),
               "^schema urn:test:missing was not registered\n");
  // The main schema is a registered one here, so the process can only stop at the extension.
  EXPECT_DEATH(type.UnmarshalJSON(R"({"id": "X", "schema": "urn:test:lonely",
                                      "schemaExtensions": [{"schema": "urn:test:gone"}]})"),
               "^schema urn:test:gone was not registered\n");
}

TEST(ServiceProviderConfig, WritesAllNineKeysInOrder) {
  ServiceProviderConfig config;
  ASSERT_FALSE(config.UnmarshalJSON(fixture("service_provider_config.json")));
  EXPECT_TRUE(config.Patch.Supported);
  EXPECT_EQ(config.Filter.MaxResults, 200);
  EXPECT_EQ(config.MarshalJSON(),
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],)"
            R"("documentationUri":"","patch":{"supported":true},)"
            R"("bulk":{"supported":false,"maxOperations":0,"maxPayloadSize":0},)"
            R"("filter":{"supported":true,"maxResults":200},)"
            R"("changePassword":{"supported":false},"sort":{"supported":false},)"
            R"("etag":{"supported":true},"authenticationSchemes":[{"type":"oauthbearertoken",)"
            R"("name":"OAuth Bearer Token","description":"","specUri":"https://example.test/spec",)"
            R"("documentationUri":""}]})");

  // Read back, it gives the same text.
  ServiceProviderConfig again;
  // Feeding the output back in shows that the reader accepts every key the writer produces,
  // including the empty strings.
  ASSERT_FALSE(again.UnmarshalJSON(config.MarshalJSON()));
  EXPECT_EQ(again.MarshalJSON(), config.MarshalJSON());

  EXPECT_EQ(ServiceProviderConfig().MarshalJSON(),
            R"({"schemas":[],"documentationUri":"","patch":{"supported":false},)"
            R"("bulk":{"supported":false,"maxOperations":0,"maxPayloadSize":0},)"
            R"("filter":{"supported":false,"maxResults":0},"changePassword":{"supported":false},)"
            R"("sort":{"supported":false},"etag":{"supported":false},"authenticationSchemes":[]})");

  // The wrong type may sit at the top level or inside a nested object or list. In each case the
  // values read before, such as the limit of 200, must survive.
  for (const char* bad : {"{", R"({"bulk": {"maxOperations": "10"}})", R"({"patch": true})",
                          R"({"authenticationSchemes": [{"type": 1}]})"}) {
    EXPECT_TRUE(config.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(config.Filter.MaxResults, 200) << bad;
  }
}

}  // namespace
}  // namespace scim::spec
