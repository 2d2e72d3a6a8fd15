// JSON Schema validation, coercion, defaults and the kind checks of object and array parsing.

#include <shared_core/json/Json.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

namespace core::json {
namespace {

using testing_support::parsed;

// Neither member is required, so an object with only a passes; a member fails only when it is
// present and not an integer.
const std::string kIntegerAB =
    R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})";

TEST(JsonSchemaTest, ValidateReportsWhereAndWhy) {
  Value value = parsed(R"({"a":"x"})");
  Error error = value.validate(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  ASSERT_TRUE(error);
  EXPECT_EQ("json-parse", error.getName());
  EXPECT_EQ(17, error.getCode());
  EXPECT_EQ("Unspecific syntax error.", error.getMessage());
  ASSERT_EQ(3u, error.getProperties().size());
  // The properties are compared by position, so their order counts. The schema entry points at the
  // subschema that refused the value, and the document entry at the value itself.
  EXPECT_EQ((Error::Property{"schema", "#/properties/a"}), error.getProperties()[0]);
  EXPECT_EQ((Error::Property{"keyword", "type"}), error.getProperties()[1]);
  EXPECT_EQ((Error::Property{"document", "#/a"}), error.getProperties()[2]);
  // Unlike coerce, validate leaves a failing value as it was.
  EXPECT_EQ(R"({"a":"x"})", value.write());

  EXPECT_FALSE(parsed(R"({"a":1})").validate(kIntegerAB));
}

TEST(JsonSchemaTest, ValidateKeywords) {
  struct Case {
    std::string schema;
    std::string value;
    std::string keyword;
    std::string document;
  };
  // A missing required member is reported at the object that lacks it, "#", while an additional
  // member is reported at its own place, "#/x". In the last row the name a/b~c becomes a~1b~0c, as
  // JSON Pointer writes / as ~1 and ~ as ~0.
  const std::vector<Case> cases = {
      {R"({"type":"object","required":["name"]})", R"({"x":1})", "required", "#"},
      {R"({"type":"integer","minimum":3})", "2", "minimum", "#"},
      {R"({"type":"object","additionalProperties":false})", R"({"x":1})", "additionalProperties",
       "#/x"},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a",2])", "type", "#/1"},
      {R"({"properties":{"a/b~c":{"type":"string"}}})", R"({"a/b~c":1})", "type", "#/a~1b~0c"},
  };
  for (const Case& c : cases) {
    Error error = parsed(c.value).validate(c.schema);
    ASSERT_TRUE(error) << c.schema;
    EXPECT_EQ(17, error.getCode());
    EXPECT_EQ(c.keyword, error.getProperty("keyword")) << c.schema;
    EXPECT_EQ(c.document, error.getProperty("document")) << c.schema;
  }
}

TEST(JsonSchemaTest, SchemaSyntaxErrors) {
  struct Case {
    std::string schema;
    int code;
    // Held as text because error properties are strings.
    std::string offset;
  };
  // Offsets count from 0. In {"type" "object"} the colon is missed at the second opening quote,
  // which is character 8. A comment is refused with code 3 here, although getSchemaDefaults
  // accepts one further down.
  const std::vector<Case> cases = {
      {R"({"type" "object"})", 5, "8"}, {R"({"type":"object" "x":1})", 6, "17"}, {"", 1, "0"},
      {"/* comment */ {}", 3, "0"},     {R"({"type":"object",})", 4, "17"},      {"{} {}", 2, "3"},
  };
  Value value = parsed(R"({"a":1})");
  for (const Case& c : cases) {
    // Form 0 validates and form 1 coerces. A schema that cannot be parsed must stop both in the
    // same way, before the value or the list is touched.
    for (int form = 0; form < 2; ++form) {
      std::vector<std::string> coerced;
      Error error = form == 0 ? value.validate(c.schema) : value.coerce(c.schema, coerced);
      ASSERT_TRUE(error) << c.schema;
      EXPECT_EQ("json-parse", error.getName());
      EXPECT_EQ(c.code, error.getCode()) << c.schema;
      EXPECT_EQ(jsonParseCategory().message(c.code), error.getMessage());
      EXPECT_EQ(c.offset, error.getProperty("offset")) << c.schema;
      EXPECT_TRUE(coerced.empty());
    }
  }
  EXPECT_EQ(R"({"a":1})", value.write());
}

TEST(JsonSchemaTest, CoerceRemovesFailingMembers) {
  Value value = parsed(R"({"a":"x","b":1})");
  // Starts with an entry to show that coerce appends to the list and does not clear it.
  std::vector<std::string> coerced{"earlier"};
  EXPECT_FALSE(value.coerce(kIntegerAB, coerced));
  EXPECT_EQ((std::vector<std::string>{"earlier", "/a"}), coerced);
  EXPECT_EQ(R"({"b":1})", value.write());
}

TEST(JsonSchemaTest, CoerceArrayIndexesShift) {
  Value value = parsed(R"([1,"bad",2,"bad",3])");
  std::vector<std::string> coerced;
  EXPECT_FALSE(value.coerce(R"({"type":"array","items":{"type":"integer"}})", coerced));
  // Each index is the position at the moment of removal. Taking out index 1 leaves [1,2,"bad",3],
  // so the second bad element, once at 3, is listed as /2.
  EXPECT_EQ((std::vector<std::string>{"/1", "/2"}), coerced);
  EXPECT_EQ("[1,2,3]", value.write());
}

// Coercion works by removing the failing value from its parent, and the root has none, so the call
// fails and leaves the value as it was.
TEST(JsonSchemaTest, CoerceRootFailureStopsAtOnce) {
  Value value = parsed("[1]");
  std::vector<std::string> coerced;
  Error error = value.coerce(R"({"type":"object"})", coerced);
  ASSERT_TRUE(error);
  EXPECT_EQ(17, error.getCode());
  // Two properties here, not the three validate gives: the schema entry is absent.
  ASSERT_EQ(2u, error.getProperties().size());
  EXPECT_EQ((Error::Property{"keyword", "type"}), error.getProperties()[0]);
  EXPECT_EQ((Error::Property{"document", "#"}), error.getProperties()[1]);
  EXPECT_TRUE(coerced.empty());
  EXPECT_EQ("[1]", value.write());

  // Nothing can be removed to supply a missing member, so a root lacking one fails as well.
  Value missing = parsed(R"({"x":1})");
  EXPECT_TRUE(missing.coerce(R"({"type":"object","required":["name"]})", coerced));
  EXPECT_TRUE(coerced.empty());
}

// The failure belongs to inner as a whole, so inner is dropped with its member x, while its
// sibling keep stays.
TEST(JsonSchemaTest, CoerceRemovesNestedObjectLackingRequiredMember) {
  const std::string schema =
      R"({"type":"object","properties":{"inner":{"type":"object","required":["id"]}}})";
  Value value = parsed(R"({"inner":{"x":1},"keep":true})");
  std::vector<std::string> coerced;
  EXPECT_FALSE(value.coerce(schema, coerced));
  EXPECT_EQ((std::vector<std::string>{"/inner"}), coerced);
  EXPECT_EQ(R"({"keep":true})", value.write());
}

TEST(JsonSchemaTest, CoerceEscapesNamesInList) {
  Value value = parsed(R"({"a/b":"x","c~d":"y","e":1})");
  std::vector<std::string> coerced;
  EXPECT_FALSE(value.coerce(R"({"properties":{"a/b":{"type":"integer"},"c~d":{"type":"integer"}}})",
                            coerced));
  // Entries are JSON Pointers without the leading # that error properties carry, with the same
  // escapes.
  EXPECT_EQ((std::vector<std::string>{"/a~1b", "/c~0d"}), coerced);
  EXPECT_EQ(R"({"e":1})", value.write());
}

TEST(JsonSchemaTest, CoerceWithAdditionalPropertiesRemovesTheMember) {
  Value value = parsed(R"({"known":1,"extra":2})");
  std::vector<std::string> coerced;
  EXPECT_FALSE(value.coerce(
      R"({"type":"object","properties":{"known":{}},"additionalProperties":false})", coerced));
  EXPECT_EQ(R"({"known":1})", value.write());
}

TEST(JsonSchemaTest, SchemaDefaults) {
  const std::string schema = R"({"type":"object","properties":{
      "port":{"type":"integer","default":80},
      "tls":{"type":"object","properties":{"enabled":{"type":"boolean","default":false}}},
      "name":{"type":"string"}}})";
  Object defaults;
  // An old member that must be gone afterwards: the defaults replace the output and are not merged
  // into it.
  defaults["old"] = 1;
  ASSERT_FALSE(Object::getSchemaDefaults(schema, defaults));
  // The name property has no default and is left out, while tls appears because a property below
  // it has one.
  EXPECT_EQ(R"({"port":80,"tls":{"enabled":false}})", defaults.write());

  const std::string withoutNested = R"({"type":"object","properties":{
      "port":{"type":"integer","default":80},
      "tls":{"type":"object","properties":{"enabled":{"type":"boolean"}}},
      "name":{"type":"string"}}})";
  ASSERT_FALSE(Object::getSchemaDefaults(withoutNested, defaults));
  // With no default anywhere below it, tls is left out altogether and not added as an empty
  // object.
  EXPECT_EQ(R"({"port":80})", defaults.write());

  // A property's own default wins over defaults below it; null defaults count.
  const std::string own = R"(/* lenient */ {"type":"object","properties":{
      "a":{"type":"object","default":{"x":1},"properties":{"x":{"default":2}}},
      "n":{"default":null},"t":{"type":["object"],"properties":{"y":{"default":1}}}}})";
  ASSERT_FALSE(Object::getSchemaDefaults(own, defaults));
  // The property t is absent even though y below it has a default; its type is given as a list,
  // not as the plain string "object".
  EXPECT_EQ(R"({"a":{"x":1},"n":null})", defaults.write());

  ASSERT_FALSE(Object::getSchemaDefaults(R"({"properties":{"a":{"default":1}}})", defaults));
  EXPECT_EQ("{}", defaults.write());
}

TEST(JsonSchemaTest, SchemaDefaultsFailuresLeaveOutputAlone) {
  Object output;
  output["kept"] = true;
  // An array is valid JSON but not usable as a schema here, so it gets an invalid value error and
  // not a syntax error.
  Error error = Object::getSchemaDefaults("[]", output);
  ASSERT_TRUE(error);
  EXPECT_EQ("json-parse", error.getName());
  EXPECT_EQ(3, error.getCode());
  EXPECT_EQ("Invalid value.", error.getMessage());
  error = Object::getSchemaDefaults("{", output);
  ASSERT_TRUE(error);
  // A result of 0 from rfind with position 0 means the message starts with this text; the offset
  // after it is left open.
  EXPECT_EQ(0, error.getMessage().rfind("An error occurred while parsing json. Offset: ", 0));
  EXPECT_EQ(R"({"kept":true})", output.write());
}

TEST(JsonSchemaTest, KindChecksOfObjectAndArrayParsing) {
  Object object;
  Error error = object.parse("[1]");
  ASSERT_TRUE(error);
  EXPECT_EQ(17, error.getCode());
  EXPECT_EQ("type", error.getProperty("keyword"));
  EXPECT_EQ("#", error.getProperty("schema"));
  EXPECT_EQ("#", error.getProperty("document"));
  // The kind check runs after the new content is in place, so a failed parse still replaces the
  // old value. The object now holds an array, and a caller must look at the error before using it.
  EXPECT_EQ("[1]", object.write());

  Array array;
  error = array.parse(std::string("{}"));
  ASSERT_TRUE(error);
  EXPECT_EQ(17, error.getCode());
  EXPECT_EQ("type", error.getProperty("keyword"));
  EXPECT_EQ("{}", array.write());

  EXPECT_FALSE(object.parse(R"({"a":[1]})"));
  EXPECT_FALSE(array.parse("[{}]"));

  // Through a Value reference the object's own parse runs.
  Value& asValue = object;
  EXPECT_TRUE(asValue.parse("3"));
  EXPECT_EQ("3", object.write());
  // A syntax error is the parse error, not the kind error.
  error = object.parse("{");
  // The text ends too early to have a kind, so the syntax error is reported with its own code and
  // not 17.
  EXPECT_EQ(4, error.getCode());
}

TEST(JsonSchemaTest, ParseWithSchema) {
  Object object;
  EXPECT_FALSE(object.parseWithSchema(R"({"a":1})", kIntegerAB));
  Error error = object.parseWithSchema(R"({"a":"x"})", kIntegerAB);
  ASSERT_TRUE(error);
  EXPECT_EQ("#/a", error.getProperty("document"));
  // The root itself has the wrong type, so the error points at "#" and not at a member.
  error = object.parseWithSchema("[1]", kIntegerAB);
  EXPECT_EQ("#", error.getProperty("document"));
  error = object.parseWithSchema("nope", kIntegerAB);
  // Text that is not JSON fails in parsing, before the schema is applied.
  EXPECT_EQ(3, error.getCode());
}

// Nests 3000 arrays inside the root, so a validator calling itself once per level would need
// thousands of stack frames.
TEST(JsonSchemaTest, ValidateDeepValueWithoutRecursion) {
  Array root;
  {
    std::unique_ptr<Array> level(new Array(root.getArray()));
    for (int i = 0; i < 3000; ++i) {
      level->push_back(Array());
      // The new handle is made from the last element before reset destroys the old one, so the
      // walk moves one level down while the nested arrays stay in the root's document.
      level.reset(new Array(level->back().getArray()));
    }
    level->push_back("leaf");
  }
  EXPECT_FALSE(root.validate(R"({"type":"array"})"));
  Error error = root.validate(R"({"type":"array","items":{"type":"integer"}})");
  ASSERT_TRUE(error);
  // The root's only element is an array, not an integer, so the failure lies at the first level.
  EXPECT_EQ("#/0", error.getProperty("document"));
}

}  // namespace
}  // namespace core::json
