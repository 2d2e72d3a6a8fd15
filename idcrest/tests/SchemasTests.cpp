/*
 * Registers the SCIM schema and resource-type documents and reads them back through the registry,
 * to pin down the names, order, indexes and annotations that other code depends on. The fixture
 * runs RegisterSchemas before each of its tests, and its two static helpers then look up an
 * attribute by path and test its read-only annotation. Later checks go from the set of schema ids,
 * through the resource types and their extensions, to single attributes. The death test stands
 * apart: it passes small in-memory file sets to the registration functions and expects each bad
 * one to end the process.
 */
#include <idcrest/Schemas.hpp>

#include <set>

#include <gtest/gtest.h>

#include <idcrest/QueryOptimizer.hpp>
#include <scim/schema/Schema.hpp>

namespace idcrest {
namespace {

using scim::spec::AttributePtr;

const char* kUserURN = "urn:ietf:params:scim:schemas:core:2.0:User";
const char* kGroupURN = "urn:ietf:params:scim:schemas:core:2.0:Group";
const char* kEnterpriseURN = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

class Schemas : public ::testing::Test {
 protected:
  // Runs once per test, so in one process the same documents are registered repeatedly; the tests
  // rely on that leaving the same six schemas.
  void SetUp() override { RegisterSchemas(); }

  // Finds a top-level attribute or one level of sub-attribute: "meta.version" looks for "meta" in
  // the schema, then asks it for "version". An unknown schema or top-level name gives null, so
  // callers can assert on the result.
  static AttributePtr attribute(const std::string& schema, const std::string& path) {
    // The full qualification is needed: plain Schemas names the fixture class here.
    auto found = scim::spec::Schemas().Get(schema);
    if (!found)
      return nullptr;
    // Without a dot, find gives npos and substr(0, npos) keeps the whole path as the top-level
    // name.
    const std::size_t dot = path.find('.');
    const std::string top = path.substr(0, dot);
    for (const AttributePtr& a : found->Attributes())
      if (a->Name() == top)
        return dot == std::string::npos ? a : a->SubAttributeForName(path.substr(dot + 1));
    return nullptr;
  }

  // Whether the attribute carries "@ReadOnly" with reset and copy both true.
  static bool resetAndCopy(const AttributePtr& a) {
    // A null attribute counts as not annotated, so a failed look-up shows up as a failed
    // expectation instead of a null dereference.
    const core::json::Object* readOnly = a ? a->Annotation("@ReadOnly") : nullptr;
    if (readOnly == nullptr)
      return false;
    // A member that is absent or not a boolean counts as false; the type is tested before getBool
    // reads the value.
    auto flag = [readOnly](const char* name) {
      auto member = readOnly->find(name);
      return member != readOnly->end() && (*member).getValue().isBool() &&
             (*member).getValue().getBool();
    };
    return flag("reset") && flag("copy");
  }
};

TEST_F(Schemas, ExactlyTheSixDocumentsAreRegistered) {
  std::set<std::string> ids;
  // The iteration returns an error that converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(scim::spec::Schemas().ForEachSchema([&](const scim::spec::SchemaPtr& schema) {
    ids.insert(schema->ID());
    return core::Success();
  }));
  // Comparing whole sets catches an extra schema as well as a missing one, while the order of
  // registration does not matter.
  EXPECT_EQ(ids, (std::set<std::string>{"core", kUserURN, kGroupURN, kEnterpriseURN,
                                        kUserExtensionURN, kGroupExtensionURN}));
}

TEST_F(Schemas, ResourceTypesAndTheirExtensionsInOrder) {
  auto extensions = [](const scim::spec::ResourceTypePtr& type) {
    std::vector<std::string> ids;
    (void)type->ForEachExtension([&](const scim::spec::SchemaPtr& schema, bool required) {
      // EXPECT rather than ASSERT, because ASSERT returns void and this lambda must return an
      // error value.
      EXPECT_FALSE(required);
      ids.push_back(schema->ID());
      return core::Success();
    });
    return ids;
  };
  ASSERT_TRUE(UserResourceType());
  EXPECT_EQ(UserResourceType()->ID(), "User");
  EXPECT_EQ(UserResourceType()->Endpoint(), "/Users");
  EXPECT_EQ(UserResourceType()->Schema()->ID(), kUserURN);
  // Vectors compare in order: the enterprise extension has to come before the service's own.
  EXPECT_EQ(extensions(UserResourceType()),
            (std::vector<std::string>{kEnterpriseURN, kUserExtensionURN}));
  EXPECT_EQ(GroupResourceType()->ID(), "Group");
  EXPECT_EQ(GroupResourceType()->Endpoint(), "/Groups");
  EXPECT_EQ(extensions(GroupResourceType()), (std::vector<std::string>{kGroupExtensionURN}));
  // The extension URNs reach the filter compiler as single path steps.
  auto eq = compileEqFilter(std::string(kEnterpriseURN) + ":employeeNumber eq \"7\"");
  ASSERT_TRUE(eq);
  // The URN contains colons and the dot of "2.0", yet none of them splits it: the compiled path
  // equals the text before " eq".
  EXPECT_EQ(eq->path, std::string(kEnterpriseURN) + ":employeeNumber");
  // Past the URN, the dot before a sub-attribute does separate steps, and the compiled path joins
  // them with a colon: "members.posixUserName" becomes "members:posixUserName".
  eq = compileEqFilter(std::string(kGroupExtensionURN) + ":members.posixUserName eq \"a\"");
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->path, std::string(kGroupExtensionURN) + ":members:posixUserName");
}

TEST_F(Schemas, DocumentsCarryWhatTheEngineNeeds) {
  auto schemas = attribute("core", "schemas");
  ASSERT_TRUE(schemas);
  // Annotation gives a pointer, so this tests only that the annotation is present, not what it
  // holds.
  EXPECT_TRUE(schemas->Annotation("@AutoCompact"));
  EXPECT_TRUE(schemas->MultiValued() && schemas->Required() && schemas->CaseExact());
  auto id = attribute("core", "id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(resetAndCopy(id));
  EXPECT_TRUE(id->Annotation("@UUID"));
  EXPECT_EQ(id->Uniqueness(), scim::spec::UniquenessGlobal);
  // Each sub-attribute carries the annotation itself; checking "meta" alone would not show that.
  for (const char* sub : {"resourceType", "created", "lastModified", "location", "version"}) {
    auto meta = attribute("core", std::string("meta.") + sub);
    ASSERT_TRUE(meta) << sub;
    EXPECT_TRUE(resetAndCopy(meta)) << sub;
    EXPECT_EQ(meta->Mutability(), scim::spec::MutabilityReadOnly) << sub;
  }
  EXPECT_TRUE(resetAndCopy(attribute(kUserURN, "groups")));
  EXPECT_TRUE(resetAndCopy(attribute(kUserExtensionURN, "shadowPassword")));

  // Every multi-valued attribute listed needs the whole set: annotations on the list, one on its
  // elements, and one on the "primary" sub-attribute that the exclusive-primary rule concerns.
  for (const char* name : {"emails", "phoneNumbers", "ims", "photos", "addresses", "entitlements",
                           "roles", "x509Certificates"}) {
    auto multi = attribute(kUserURN, name);
    ASSERT_TRUE(multi) << name;
    EXPECT_TRUE(multi->MultiValued()) << name;
    EXPECT_TRUE(multi->Annotation("@AutoCompact")) << name;
    EXPECT_TRUE(multi->Annotation("@ExclusivePrimary")) << name;
    const core::json::Object* element = multi->Annotation("@ElementAnnotations");
    // Fatal, since the next line dereferences the pointer.
    ASSERT_TRUE(element) << name;
    EXPECT_TRUE(element->hasMember("@StateSummary")) << name;
    auto primary = attribute(kUserURN, std::string(name) + ".primary");
    ASSERT_TRUE(primary) << name;
    EXPECT_TRUE(primary->Annotation("@Primary")) << name;
  }
  auto userName = attribute(kUserURN, "userName");
  EXPECT_TRUE(userName->Required());
  EXPECT_EQ(userName->Uniqueness(), scim::spec::UniquenessServer);
  auto password = attribute(kUserURN, "password");
  // Write-only and never returned are separate properties, so both are checked.
  EXPECT_EQ(password->Mutability(), scim::spec::MutabilityWriteOnly);
  EXPECT_EQ(password->Returned(), scim::spec::ReturnedNever);
  EXPECT_EQ(attribute(kGroupURN, "members.value")->Mutability(), scim::spec::MutabilityImmutable);
}

// Compares each attribute's index, id and path with literal values. Indexes are taken as declared,
// not counted: the user extension goes from 4 to 6, the group extension starts at 1, and the
// sub-attributes of "members" number from 0 on their own.
TEST_F(Schemas, ExtensionAttributesAsWritten) {
  struct Row {
    const char* schema;
    const char* path;
    std::int64_t index;
    const char* pathText;
  };
  const std::vector<Row> rows = {
      {kUserExtensionURN, "admin", 0, "admin"},
      {kUserExtensionURN, "posixUserId", 1, "posixUserId"},
      {kUserExtensionURN, "posixUserName", 2, "posixUserName"},
      {kUserExtensionURN, "shadowPassword", 3, "shadowPassword"},
      {kUserExtensionURN, "homeDirectory", 4, "homeDirectory"},
      {kUserExtensionURN, "locked", 6, "locked"},
      {kUserExtensionURN, "lastSignIn", 7, "lastSignIn"},
      {kGroupExtensionURN, "posixGroupId", 1, "posixGroupId"},
      {kGroupExtensionURN, "posixGroupName", 2, "posixGroupName"},
      {kGroupExtensionURN, "members", 3, "members"},
      {kGroupExtensionURN, "members.value", 0, "members.value"},
      {kGroupExtensionURN, "members.display", 1, "members.display"},
      {kGroupExtensionURN, "members.$ref", 2, "members.$ref"},
      {kGroupExtensionURN, "members.posixUserName", 3, "members.posixUserName"},
  };
  for (const Row& row : rows) {
    auto a = attribute(row.schema, row.path);
    ASSERT_TRUE(a) << row.path;
    EXPECT_EQ(a->Index(), row.index) << row.path;
    // For the row "locked" the expected id is the user extension's URN followed by ":locked"; a
    // sub-attribute keeps its dot, as in ":members.value".
    EXPECT_EQ(a->ID(), std::string(row.schema) + ":" + row.pathText);
    // Projections name extension attributes behind their schema's URN, and the serializer
    // matches them by path, so the path is the full name.
    EXPECT_EQ(a->Path(), a->ID());
  }
  EXPECT_EQ(scim::spec::Schemas().Get(kUserExtensionURN)->Name(), "Halvery User");
  EXPECT_EQ(scim::spec::Schemas().Get(kGroupExtensionURN)->Description(),
            "Halvery-specific group attributes");
}

TEST(SchemasDeathTest, BadDocumentStopsTheProgram) {
  // The first document is cut off before its closing brace, so it can be opened but not decoded.
  const FileSystem files = {{"bad.json", "{\"id\": 5"}, {"good.json", "{}"}};
  // The statement runs in a child process and the pattern is matched against its stderr; the
  // leading ^ requires the message to come first there.
  EXPECT_DEATH(mustRegisterSchemaAtPath(files, "bad.json"), "^failed to decode schema file: ");
  EXPECT_DEATH(mustRegisterSchemaAtPath(files, "missing.json"), "^failed to open schema file: ");
  EXPECT_DEATH(mustRegisterResourceType(files, "bad.json"), "^decoding bad.json: ");
}

}  // namespace
}  // namespace idcrest
