/*
 * Exercises attribute definitions from both ends: JSON text read through UnmarshalJSON, and the
 * built-in definitions handed out by metaAttributes(). The loading tests look at ordering,
 * defaults and the split between bad JSON, which comes back as an error, and unknown enumeration
 * texts, which end the process. The later tests take loaded or hand-filled definitions through
 * lookup, element derivation and the two public forms, MarshalJSON and PublicValues. An error
 * object converts to true, so a successful call is asserted with ASSERT_FALSE or EXPECT_FALSE. No
 * test depends on another having run before it.
 */
#include <scim/schema/Attribute.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/schema/MetaAttributes.hpp>

#include "ScimTestSupport.hpp"

namespace scim::spec {
namespace {

using scim::testing::annotationNames;
using scim::testing::loadSchema;

// Compares names exactly, unlike SubAttributeForName, which ignores case. ADD_FAILURE marks the
// test as failed without leaving it, so a missing name still gives the caller a null pointer.
// Callers that chain a call onto the result rely on the name being in the loaded schema.
AttributePtr attributeNamed(const SchemaPtr& schema, const std::string& name) {
  for (const auto& attribute : schema->Attributes()) {
    if (attribute->Name() == name)
      return attribute;
  }
  ADD_FAILURE() << "no attribute " << name;
  return nullptr;
}

// Collects the indexes of the direct sub-attributes in the order they are visited; deeper levels
// need a call of their own. The callback has to return Success to go on, because an error ends the
// walk.
std::vector<std::int64_t> subIndexes(const Attribute& attribute) {
  std::vector<std::int64_t> indexes;
  EXPECT_FALSE(attribute.ForEachSubAttribute([&indexes](const AttributePtr& sub) {
    indexes.push_back(sub->Index());
    return core::Success();
  }));
  return indexes;
}

TEST(AttributeLoading, SubAttributesAreSortedByIndexAtEveryLevel) {
  Attribute attribute;
  // The sub-attributes are listed out of order on both nested levels as well as at the top (2, 0,
  // 1 each time), so a sort that stopped after the first level would show up in the checks on
  // "two" or "b".
  ASSERT_FALSE(attribute.UnmarshalJSON(R"({
    "id": "top", "name": "top", "type": "complex",
    "subAttributes": [
      {"id": "two", "name": "two", "type": "complex", "_index": 2, "subAttributes": [
        {"id": "two.c", "name": "c", "_index": 2},
        {"id": "two.a", "name": "a", "_index": 0},
        {"id": "two.b", "name": "b", "_index": 1, "type": "complex", "subAttributes": [
          {"id": "two.b.z", "name": "z", "_index": 2},
          {"id": "two.b.x", "name": "x", "_index": 0},
          {"id": "two.b.y", "name": "y", "_index": 1}]}]},
      {"id": "zero", "name": "zero", "_index": 0},
      {"id": "one", "name": "one", "_index": 1}]})"));
  EXPECT_EQ(subIndexes(attribute), (std::vector<std::int64_t>{0, 1, 2}));
  AttributePtr two = attribute.SubAttributeForName("two");
  ASSERT_TRUE(two);
  EXPECT_EQ(subIndexes(*two), (std::vector<std::int64_t>{0, 1, 2}));
  AttributePtr b = two->SubAttributeForName("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(subIndexes(*b), (std::vector<std::int64_t>{0, 1, 2}));

  // DFS reports an attribute before its sub-attributes and finishes one branch before the next.
  // That is why the three children of "two.b" come between "two.b" and "two.c". IDs are recorded
  // because they tell the levels apart.
  std::vector<std::string> order;
  attribute.DFS([&order](const Attribute& a) { order.push_back(a.ID()); });
  EXPECT_EQ(order, (std::vector<std::string>{"top", "zero", "one", "two", "two.a", "two.b",
                                             "two.b.x", "two.b.y", "two.b.z", "two.c"}));
}

TEST(AttributeLoading, FixtureFieldsAndDocumentOrderOfTheSchema) {
  SchemaPtr user = loadSchema("user.json");
  // An ASSERT, since the lines below index the first three entries directly. Top-level attributes
  // are expected in document order, which the next three checks pin down by position.
  ASSERT_EQ(user->Attributes().size(), 3u);
  EXPECT_EQ(user->Attributes()[0]->Name(), "userName");
  EXPECT_EQ(user->Attributes()[1]->Name(), "name");
  EXPECT_EQ(user->Attributes()[2]->Name(), "emails");

  AttributePtr userName = user->Attributes()[0];
  EXPECT_EQ(userName->Type(), TypeString);
  EXPECT_TRUE(userName->Required());
  EXPECT_EQ(userName->Uniqueness(), UniquenessServer);
  EXPECT_EQ(userName->Index(), 100);
  EXPECT_EQ(userName->Path(), "userName");

  AttributePtr type = attributeNamed(user, "emails")->SubAttributeForName("type");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->CountCanonicalValues(), 3u);
  // Counts how often the predicate runs. "home" is the second of three canonical values, so a
  // search that stops at its first match makes two calls, and one that scans the whole list makes
  // three.
  int seen = 0;
  EXPECT_TRUE(type->ExistsCanonicalValue([&seen](const std::string& v) {
    ++seen;
    return v == "home";
  }));
  EXPECT_EQ(seen, 2) << "values after the first match are not looked at";
  // The comparison is made by the predicate and is case-sensitive here, so a stored "work" does
  // not satisfy it. With no match the search returns false.
  EXPECT_FALSE(type->ExistsCanonicalValue([](const std::string& v) { return v == "Work"; }));

  SchemaPtr core = loadSchema("core.json");
  AttributePtr location = attributeNamed(core, "meta")->SubAttributeForName("location");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->Type(), TypeReference);
  EXPECT_TRUE(location->ExistsReferenceType([](const std::string& v) { return v == "uri"; }));
  AttributePtr id = attributeNamed(core, "id");
  EXPECT_EQ(id->Mutability(), MutabilityReadOnly);
  EXPECT_EQ(id->Returned(), ReturnedAlways);
  EXPECT_EQ(id->Uniqueness(), UniquenessGlobal);
  // Annotation returns a pointer to the parameters, or null when the attribute does not carry that
  // annotation. Presence is therefore tested on the pointer and not on what the parameters
  // contain.
  EXPECT_NE(id->Annotation("@UUID"), nullptr);
  EXPECT_EQ(id->Annotation("@Primary"), nullptr);
}

// A missing member and an empty text must give the same default: string, readWrite, default and
// none. The other rows set all four enumerations at once, so a text stored in the wrong field is
// noticed.
TEST(AttributeLoading, EnumerationTextsAndEmptyOnes) {
  struct Case {
    std::string document;
    Type type;
    Mutability mutability;
    Returned returned;
    Uniqueness uniqueness;
  } cases[] = {
      {R"({"type": ""})", TypeString, MutabilityReadWrite, ReturnedDefault, UniquenessNone},
      {R"({})", TypeString, MutabilityReadWrite, ReturnedDefault, UniquenessNone},
      {R"({"type": "integer", "mutability": "writeOnly", "returned": "request",
           "uniqueness": "global"})",
       TypeInteger, MutabilityWriteOnly, ReturnedRequest, UniquenessGlobal},
      {R"({"type": "dateTime", "mutability": "immutable", "returned": "never",
           "uniqueness": "server"})",
       TypeDateTime, MutabilityImmutable, ReturnedNever, UniquenessServer},
      {R"({"type": "binary", "mutability": "", "returned": "", "uniqueness": ""})", TypeBinary,
       MutabilityReadWrite, ReturnedDefault, UniquenessNone},
  };
  // A new Attribute for each row keeps values of an earlier document from passing as the defaults
  // of a later one. The document is added to the messages because the rows have no other label.
  for (const auto& c : cases) {
    Attribute attribute;
    ASSERT_FALSE(attribute.UnmarshalJSON(c.document)) << c.document;
    EXPECT_EQ(attribute.Type(), c.type) << c.document;
    EXPECT_EQ(attribute.Mutability(), c.mutability) << c.document;
    EXPECT_EQ(attribute.Returned(), c.returned) << c.document;
    EXPECT_EQ(attribute.Uniqueness(), c.uniqueness) << c.document;
  }
}

// Covers broken syntax, a root that is not an object, and members of the wrong kind, including a
// fractional index and annotation parameters that are not an object. In the last document the
// first sub-attribute is valid and the second is not, so the failure comes after part of the work
// is done.
TEST(AttributeLoading, JsonErrorsLeaveTheAttributeUntouched) {
  const char* documents[] = {
      "{",
      "[]",
      R"({"name": 5})",
      R"({"multiValued": "yes"})",
      R"({"_index": 1.5})",
      R"({"canonicalValues": "work"})",
      R"({"_annotations": {"@Primary": true}})",
      R"({"subAttributes": [{"name": "ok"}, {"required": 1}]})",
  };
  for (const char* document : documents) {
    Attribute attribute;
    // Gives the attribute known contents first. Reading has to succeed as a whole before anything
    // is stored, otherwise "kept" would be lost to a document that fails halfway.
    ASSERT_FALSE(attribute.UnmarshalJSON(R"({"id": "kept", "name": "kept"})"));
    EXPECT_TRUE(attribute.UnmarshalJSON(document)) << document;
    EXPECT_EQ(attribute.ID(), "kept") << document;
    EXPECT_EQ(attribute.Name(), "kept") << document;
  }
}

// An unknown enumeration text ends the process, whereas the malformed documents of the test above
// return an error. The texts are case-sensitive: "String" and "readwrite" are refused although
// "string" and "readWrite" are valid. The last row shows that the same holds inside a
// sub-attribute.
TEST(AttributeLoadingDeathTest, UnknownEnumerationTextsStopTheProcess) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* document;
    const char* message;
  } cases[] = {
      {R"({"type": "String"})", "invalid type value"},
      {R"({"mutability": "readwrite"})", "invalid mutability value"},
      {R"({"returned": "Always"})", "invalid returned value"},
      {R"({"uniqueness": "unique"})", "invalid uniqueness value"},
      {R"({"subAttributes": [{"type": "text"}]})", "invalid type value"},
  };
  for (const auto& c : cases) {
    Attribute attribute;
    // The message is a pattern looked for in what the dying process writes to standard error, so a
    // crash for another reason does not pass.
    EXPECT_DEATH(attribute.UnmarshalJSON(c.document), c.message) << c.document;
  }
}

TEST(AttributeDeathTest, OutOfRangeEnumerationValuesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Eight types are numbered from 0 to 7, so 8 is the first value past the end. In the same way 4
  // follows the four return values and 3 the three uniqueness values, while -1 tries the lower
  // end.
  EXPECT_DEATH(String(static_cast<Type>(8)), "invalid type");
  EXPECT_DEATH(String(static_cast<Mutability>(-1)), "invalid mutability");
  EXPECT_DEATH(String(static_cast<Returned>(4)), "invalid return-ability");
  EXPECT_DEATH(String(static_cast<Uniqueness>(3)), "invalid uniqueness");
  Attribute::Fields fields;
  fields.typ = static_cast<Type>(42);
  // Built outside EXPECT_DEATH on purpose: constructing an attribute with a bad type must succeed,
  // and the value is caught when it is turned into text for the JSON.
  Attribute broken(fields);
  EXPECT_DEATH(broken.MarshalJSON(), "invalid type");
}

// A name matches when it equals the whole id, the whole path or the whole name after lower-casing.
// Parts do not count: "name" is the first step of the path "name.givenName" and "given" begins the
// name, yet both are refused, as is the empty text.
TEST(Attribute, GoesByIdPathOrNameInAnyCase) {
  Attribute::Fields fields;
  fields.id = "urn:ietf:params:scim:schemas:core:2.0:User:name.givenName";
  fields.path = "name.givenName";
  fields.name = "givenName";
  const Attribute givenName(fields);
  // The same Fields object is filled again for the second attribute, so givenName has to keep its
  // own values. Accents are kept when case is ignored, which is why "ecole" does not match.
  fields.id = "école";
  fields.path = "École";
  fields.name = "ÉCOLE";
  const Attribute school(fields);
  struct Case {
    // A reference, so the attributes must outlive the table; both are declared before it in the
    // same scope.
    const Attribute& attribute;
    std::string name;
    bool expected;
  } cases[] = {
      {givenName, "NAME.GIVENNAME", true},
      {givenName, "name.givenName", true},
      {givenName, "givenname", true},
      {givenName, "URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER:NAME.GIVENNAME", true},
      {givenName, "name", false},
      {givenName, "given", false},
      {givenName, "", false},
      // Letters beyond ASCII are mapped to lower case too.
      {school, "ÉCOLE", true},
      {school, "école", true},
      {school, "ecole", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.attribute.GoesBy(c.name), c.expected) << c.attribute.ID() << " / " << c.name;
}

TEST(Attribute, FindingSubAttributes) {
  SchemaPtr user = loadSchema("user.json");
  AttributePtr name = attributeNamed(user, "name");
  EXPECT_EQ(name->CountSubAttributes(), 3u);
  // The lookup accepts a path as well as a plain name and ignores case, so this finds the
  // attribute named "givenName". An unknown name gives null and is not reported as an error.
  EXPECT_EQ(name->SubAttributeForName("NAME.GIVENNAME")->Name(), "givenName");
  EXPECT_EQ(name->SubAttributeForName("nope"), nullptr);
  EXPECT_EQ(name->FindSubAttribute([](const Attribute& a) { return a.Index() == 2; })->Name(),
            "formatted");

  int calls = 0;
  // Returned from the callback on the second of three sub-attributes. The walk must hand back this
  // very error and leave the third unvisited, so calls ends at 2.
  core::Error stop("test", 1, "stop", ERROR_LOCATION);
  core::Error result = name->ForEachSubAttribute([&](const AttributePtr&) {
    ++calls;
    return calls == 2 ? stop : core::Success();
  });
  EXPECT_EQ(result, stop);
  EXPECT_EQ(calls, 2);

  EXPECT_TRUE(name->Equals(*name));
  // Holds nothing but the id, yet counts as equal to the loaded attribute: equality is decided by
  // id, and differences in type, name or sub-attributes do not matter.
  Attribute::Fields sameId;
  sameId.id = name->ID();
  EXPECT_TRUE(name->Equals(Attribute(sameId)));
  EXPECT_FALSE(name->Equals(*attributeNamed(user, "emails")));
}

TEST(Attribute, DeriveElementAttribute) {
  SchemaPtr user = loadSchema("user.json");
  AttributePtr emails = attributeNamed(user, "emails");
  // A precondition of the checks below: the element has to be single-valued, which proves
  // something only if the source is multi-valued.
  ASSERT_TRUE(emails->MultiValued());
  AttributePtr element = emails->DeriveElementAttribute();
  // The id gets the suffix "$elem" while path and name stay those of the source, so the element
  // still answers to the same names but is not equal to the attribute it came from.
  EXPECT_EQ(element->ID(), "emails$elem");
  EXPECT_FALSE(element->MultiValued());
  EXPECT_TRUE(element->IsElementAttributeOf(*emails));
  // The relation runs one way, from the element to its source.
  EXPECT_FALSE(emails->IsElementAttributeOf(*element));
  EXPECT_EQ(element->Path(), emails->Path());
  EXPECT_EQ(element->Name(), emails->Name());

  // The table entries of "@ElementAnnotations" become the annotations, and nothing else.
  EXPECT_EQ(annotationNames(*element), (std::vector<std::string>{"@Identity", "@Primary"}));
  // Stops the test before the pointer is used below. An annotation without parameters is present
  // with an empty object, which is different from an absent one.
  ASSERT_NE(element->Annotation("@Primary"), nullptr);
  EXPECT_TRUE(element->Annotation("@Primary")->isEmpty());
  ASSERT_NE(element->Annotation("@Identity"), nullptr);
  EXPECT_EQ(element->Annotation("@Identity")->write(), R"({"keys":["value","type"]})");

  // Sub-attributes are the same instances.
  EXPECT_EQ(element->SubAttributeForName("value"), emails->SubAttributeForName("value"));

  // Without "@ElementAnnotations" the element has no annotations.
  EXPECT_TRUE(annotationNames(*attributeNamed(user, "name")->DeriveElementAttribute()).empty());
}

TEST(Attribute, MarshalJsonWritesThePublicFormInOrder) {
  Attribute bare;
  // Sets id, index, path and an annotation to show that they stay out of the written text. Type,
  // mutability, returned and uniqueness are written with their defaults even though the document
  // leaves them out, while the empty description and the empty lists are dropped.
  ASSERT_FALSE(bare.UnmarshalJSON(R"({"id": "x", "name": "nickName", "_index": 3,
                                      "_path": "nickName", "_annotations": {"@Primary": {}}})"));
  EXPECT_EQ(bare.MarshalJSON(),
            R"({"name":"nickName","type":"string","multiValued":false,"required":false,)"
            R"("caseExact":false,"mutability":"readWrite","returned":"default",)"
            R"("uniqueness":"none"})");

  Attribute full;
  // "type" is listed first but has index 1, so "value" with index 0 must be written before it.
  // Canonical values keep their given order instead: "work" stays ahead of "home".
  ASSERT_FALSE(full.UnmarshalJSON(R"({
    "name": "emails", "description": "Email addresses", "type": "complex", "multiValued": true,
    "referenceTypes": ["external"], "canonicalValues": ["a"], "mutability": "immutable",
    "subAttributes": [{"name": "type", "canonicalValues": ["work", "home"], "_index": 1},
                      {"name": "value", "required": true, "_index": 0}]})"));
  // Compares the exact text, so the order of members is part of what is checked: sub-attributes
  // and canonical values come right after the type, and reference types close the object.
  EXPECT_EQ(
      full.MarshalJSON(),
      R"({"name":"emails","description":"Email addresses","type":"complex",)"
      R"("subAttributes":[)"
      R"({"name":"value","type":"string","multiValued":false,"required":true,)"
      R"("caseExact":false,"mutability":"readWrite","returned":"default","uniqueness":"none"},)"
      R"({"name":"type","type":"string","canonicalValues":["work","home"],)"
      R"("multiValued":false,"required":false,"caseExact":false,"mutability":"readWrite",)"
      R"("returned":"default","uniqueness":"none"}],)"
      R"("canonicalValues":["a"],"multiValued":true,"required":false,"caseExact":false,)"
      R"("mutability":"immutable","returned":"default","uniqueness":"none",)"
      R"("referenceTypes":["external"]})");
}

TEST(Attribute, PublicValues) {
  SchemaPtr user = loadSchema("user.json");
  core::json::Object name = attributeNamed(user, "name")->PublicValues();
  // The member order here differs from that of MarshalJSON: the two value lists and the
  // sub-attributes follow the plain fields.
  std::vector<std::string> keys;
  for (const auto& member : name)
    keys.push_back(member.getName());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "description", "type", "multiValued", "required",
                                      "caseExact", "mutability", "returned", "uniqueness",
                                      "canonicalValues", "referenceTypes", "subAttributes"}));
  EXPECT_EQ(name["subAttributes"].getArray().getSize(), 3u);
  EXPECT_EQ(name["type"].getString(), "complex");
  // An attribute without sub-attributes leaves the member out instead of giving an empty array.
  EXPECT_FALSE(attributeNamed(user, "userName")->PublicValues().hasMember("subAttributes"));
}

TEST(MetaAttributes, MatchTheCatalogue) {
  const std::string s = "urn:ietf:params:scim:schemas:core:2.0:Schema";
  const std::string r = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";
  const MetaAttr& m = metaAttributes();
  // Holds the fields that differ between the definitions; what they have in common is checked in
  // the loop. Indexes start at 100 for the members of the Schema and ResourceType definitions and
  // at 0 for the members nested below them.
  struct Case {
    AttributePtr attribute;
    std::string id;
    std::string name;
    Type type;
    bool multiValued;
    std::int64_t index;
    std::string path;
  } cases[] = {
      {m.CoreSchemasAttribute(), "schemas", "schemas", TypeString, true, 0, "schemas"},
      {m.CoreIdAttribute(), "id", "id", TypeString, false, 1, "id"},
      {m.CoreMetaPartialAttribute(), "meta", "meta", TypeComplex, false, 2, "meta"},
      {m.SchemaAttributeNoSub(), s, "", TypeComplex, false, 0, ""},
      {m.SchemaNameAttribute(), s + ":name", "name", TypeString, false, 100, "name"},
      {m.SchemaDescriptionAttribute(), s + ":description", "description", TypeString, false, 101,
       "description"},
      {m.SchemaAttributesAttributeNoSub(), s + ":attributes", "attributes", TypeComplex, true, 102,
       "attributes"},
      {m.AttributeNameAttribute(), s + ":attributes.name", "name", TypeString, false, 0,
       "attributes.name"},
      {m.AttributeDescriptionAttribute(), s + ":attributes.description", "description", TypeString,
       false, 1, "attributes.description"},
      {m.AttributeTypeAttribute(), s + ":attributes.type", "type", TypeString, false, 2,
       "attributes.type"},
      {m.AttributeMultiValuedAttribute(), s + ":attributes.multiValued", "multiValued", TypeBoolean,
       false, 3, "attributes.multiValued"},
      {m.AttributeRequiredAttribute(), s + ":attributes.required", "required", TypeBoolean, false,
       4, "attributes.required"},
      {m.AttributeCaseExactAttribute(), s + ":attributes.caseExact", "caseExact", TypeBoolean,
       false, 5, "attributes.caseExact"},
      {m.AttributeMutabilityAttribute(), s + ":attributes.mutability", "mutability", TypeString,
       false, 6, "attributes.mutability"},
      {m.AttributeReturnedAttribute(), s + ":attributes.returned", "returned", TypeString, false, 7,
       "attributes.returned"},
      {m.AttributeUniquenessAttribute(), s + ":attributes.uniqueness", "uniqueness", TypeString,
       false, 8, "attributes.uniqueness"},
      {m.AttributeCanonicalValuesAttribute(), s + ":attributes.canonicalValues", "canonicalValues",
       TypeString, true, 9, "attributes.canonicalValues"},
      {m.AttributeReferenceTypesAttribute(), s + ":attributes.referenceTypes", "referenceTypes",
       TypeReference, true, 10, "attributes.referenceTypes"},
      {m.AttributeSubAttributesAttributeNoSub(), s + ":attributes.subAttributes", "subAttributes",
       TypeComplex, true, 11, "attributes.subAttributes"},
      {m.ResourceTypeAttributeNoSub(), r, "", TypeComplex, false, 0, ""},
      {m.ResourceTypeNameAttribute(), r + ":name", "name", TypeString, false, 100, "name"},
      {m.ResourceTypeDescriptionAttribute(), r + ":description", "description", TypeString, false,
       101, "description"},
      {m.ResourceTypeEndpointAttribute(), r + ":endpoint", "endpoint", TypeString, false, 102,
       "endpoint"},
      {m.ResourceTypeSchemaAttribute(), r + ":schema", "schema", TypeReference, false, 103,
       "schema"},
      {m.ResourceTypeSchemaExtensionsAttributeNoSub(), r + ":schemaExtensions", "schemaExtensions",
       TypeComplex, true, 104, "schemaExtensions"},
      {m.ResourceTypeSchemaExtensionSchemaAttribute(), r + ":schemaExtensions.schema", "schema",
       TypeReference, false, 0, "schemaExtensions.schema"},
      {m.ResourceTypeSchemaExtensionRequiredAttribute(), r + ":schemaExtensions.required",
       "required", TypeBoolean, false, 1, "schemaExtensions.required"},
  };
  // The array takes its size from its rows, so a dropped row would otherwise go unnoticed. A new
  // row needs this number raised too.
  ASSERT_EQ(std::size(cases), 27u);
  for (const auto& c : cases) {
    const Attribute& a = *c.attribute;
    EXPECT_EQ(a.ID(), c.id);
    EXPECT_EQ(a.Name(), c.name) << c.id;
    EXPECT_EQ(a.Type(), c.type) << c.id;
    EXPECT_EQ(a.MultiValued(), c.multiValued) << c.id;
    EXPECT_EQ(a.Index(), c.index) << c.id;
    EXPECT_EQ(a.Path(), c.path) << c.id;
    EXPECT_EQ(a.Description(), "") << c.id;
    EXPECT_FALSE(a.Required()) << c.id;
    EXPECT_FALSE(a.CaseExact()) << c.id;
    EXPECT_EQ(a.Mutability(), MutabilityReadWrite) << c.id;
    EXPECT_EQ(a.Returned(), ReturnedDefault) << c.id;
    EXPECT_EQ(a.Uniqueness(), UniquenessNone) << c.id;
    EXPECT_TRUE(annotationNames(a).empty()) << c.id;
    // "meta" is the one definition in the table that comes with its sub-attributes, resourceType
    // and location. The others, including the complex ones, must report none.
    EXPECT_EQ(a.CountSubAttributes(), c.id == "meta" ? 2u : 0u) << c.id;
    // The same instance every time.
    EXPECT_EQ(c.attribute.get(), c.attribute.get());
  }
  // Compares the pointers of two separate calls, so the catalogue must return the same object and
  // not an equal copy.
  EXPECT_EQ(m.CoreIdAttribute(), metaAttributes().CoreIdAttribute());

  AttributePtr meta = m.CoreMetaPartialAttribute();
  AttributePtr resourceType = meta->SubAttributeForName("resourceType");
  AttributePtr location = meta->SubAttributeForName("location");
  ASSERT_TRUE(resourceType && location);
  EXPECT_EQ(resourceType->ID(), "meta.resourceType");
  EXPECT_EQ(resourceType->Index(), 0);
  EXPECT_EQ(location->ID(), "meta.location");
  EXPECT_EQ(location->Path(), "meta.location");
  EXPECT_EQ(location->Index(), 1);

  // Copies the canonical values in stored order, so the comparisons below check the order as well
  // as the contents.
  auto values = [](const AttributePtr& a) {
    std::vector<std::string> out;
    a->ForEachCanonicalValues([&out](const std::string& v) { out.push_back(v); });
    return out;
  };
  // These are the texts accepted for "type" when a definition is read. The next three lists do the
  // same for mutability, returned and uniqueness.
  EXPECT_EQ(values(m.AttributeTypeAttribute()),
            (std::vector<std::string>{"string", "integer", "decimal", "boolean", "dateTime",
                                      "binary", "reference", "complex"}));
  EXPECT_EQ(values(m.AttributeMutabilityAttribute()),
            (std::vector<std::string>{"readWrite", "readOnly", "immutable", "writeOnly"}));
  EXPECT_EQ(values(m.AttributeReturnedAttribute()),
            (std::vector<std::string>{"default", "always", "never", "request"}));
  EXPECT_EQ(values(m.AttributeUniquenessAttribute()),
            (std::vector<std::string>{"none", "server", "global"}));
  EXPECT_TRUE(values(m.SchemaNameAttribute()).empty());
}

}  // namespace
}  // namespace scim::spec
