/*
 * Checks how configuration schemas are decoded from JSON and how the decoded constraints and
 * values behave. The first tests walk the tree from GetConfigSchema, comparing its file sections
 * with the store factory and trying the key pattern of one section. The next ones wrap small field
 * texts with withField and pass them to NewConfigSchemaFromBytes, which returns an error or fills
 * the root pointer. The last builds values directly and checks their text. Calls to
 * GetConfigSchema share child sections, so a test that changed them would affect the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include <pannet/IniStore.hpp>
#include <pannet/Schema.hpp>

namespace {

using namespace pannet::schema;

// Walks depth first, a parent before its children, and appends to the caller's list without
// clearing it. A section with no source adds nothing but is still descended into. Duplicates are
// kept, so the result counts sections that name a file, not distinct files.
void collectFileSections(const SectionSchemaPtr& section, std::vector<std::string>* pSources) {
  if (!section->Source.empty())
    pSources->push_back(section->Source);
  for (const auto& child : section->Sections)
    collectFileSections(child, pSources);
}

TEST(ConfigSchema, EmbeddedDocumentDecodesWithElevenFileSections) {
  SectionSchemaPtr root = GetConfigSchema();
  ASSERT_TRUE(root);
  EXPECT_EQ("root", root->Key);
  EXPECT_EQ("Halvery Configuration", root->Name);
  std::vector<std::string> sources;
  collectFileSections(root, &sources);
  // Adding or removing a file section in the embedded document means changing this number, and a
  // new file must also be known to the store factory or the loop below fails.
  ASSERT_EQ(11u, sources.size());
  // Every file the schema names is one the store factory makes a store for.
  pannet::values::DefaultStoreFactory factory;
  for (const std::string& source : sources) {
    std::unique_ptr<pannet::values::Store> store;
    EXPECT_FALSE(factory.NewStore(source, &store)) << source;
  }
  std::unique_ptr<pannet::values::Store> store;
  // The factory must refuse a name outside its set, otherwise the loop above would prove nothing
  // about the names in the schema.
  core::Error unknown = factory.NewStore("launcher.conf", &store);
  ASSERT_TRUE(unknown);
  EXPECT_EQ("unknown source: launcher.conf", unknown.getMessage());
  // Later calls share the decoded children.
  EXPECT_EQ(root->Sections.front(), GetConfigSchema()->Sections.front());
}

TEST(ConfigSchema, EmbeddedKeyPatternsAndConstraints) {
  SectionSchemaPtr root = GetConfigSchema();
  // The section is reached by position, so reordering the embedded document breaks this path. The
  // check of the source on the next line stops the test before the patterns of some other section
  // are tried.
  SectionSchemaPtr profiles = root->Sections[0]->Sections[1]->Sections[0];
  ASSERT_EQ("launcher.slurm.profiles.conf", profiles->Source);
  SectionSchemaPtr multi = profiles->multiValuedChild();
  ASSERT_TRUE(multi && multi->KeyPattern);
  EXPECT_EQ("Slurm User/Group Profile", multi->Name);
  for (const char* good : {"*", "@staff", "alice", "bob_2", "x-y"})
    EXPECT_TRUE(multi->KeyPattern->matches(good)) << good;
  // The whole key has to fit: "gpu large" and "a.b" both contain acceptable parts and are still
  // refused. One "@" may lead a name but cannot stand alone or be doubled, and "*" is accepted
  // only by itself.
  for (const char* bad : {"@", "gpu large", "a.b", "**", "@@x", ""})
    EXPECT_FALSE(multi->KeyPattern->matches(bad)) << bad;
  ASSERT_TRUE(multi->Constraints);
  // The constraint sits on the section itself here, not on one of its fields.
  EXPECT_EQ(ConstraintType::Uri, multi->Constraints->GetType());
}

// One document and the message it must give, written without the common prefix that the loop adds.
struct DecodeCase {
  const char* name;
  std::string document;
  std::string error;  // empty: decodes
};

// Puts the text unescaped into the fields array of a minimal valid root, so the caller must pass a
// complete JSON object. Errors then come from the field and not from what surrounds it.
std::string withField(const std::string& field) {
  return R"({"name": "R", "key": "root", "fields": [)" + field + "]}";
}

TEST(ConfigSchema, DecodingErrorsTable) {
  const std::string prefix = "Error parsing configuration schema: ";
  // The default attribute must be present, yet null is a valid value for it. A constraints object
  // holding only "required": false counts as naming no constraint. A bad element of inList is
  // reported alone ("Found value: 3"), while a bad list default is reported whole (["a",1]).
  // Attribute names are case sensitive, and a misspelt one is an error instead of being ignored.
  const DecodeCase cases[] = {
      {"no default", withField(R"({"name": "f", "description": "d", "type": "string"})"),
       "Attribute 'default' is required"},
      {"null default", withField(R"({"name": "f", "description": "d", "type": "string",
         "default": null})"),
       ""},
      {"unknown type", withField(R"({"name": "f", "description": "d", "type": "int",
         "default": null})"),
       "Attribute 'type' must be of type string, boolean, float, or string-list. Found value: "
       "int"},
      {"constraint naming nothing", withField(R"({"name": "f", "description": "d",
         "type": "string", "default": null, "constraints": {"required": false}})"),
       "Attribute 'constraints' must be of type object with at least one of 'required', "
       "'fromKey', 'fromUri', 'inList', 'pattern', 'min', 'max', 'exclusiveMin', or "
       "'exclusiveMax'. Found value: {\"required\":false}"},
      {"list with a number", withField(R"({"name": "f", "description": "d", "type": "string",
         "default": null, "constraints": {"inList": ["a", 3]}})"),
       "Attribute 'inList' must be of type []string. Found value: 3"},
      {"bound as text", withField(R"({"name": "f", "description": "d", "type": "float",
         "default": 1, "constraints": {"exclusiveMinimum": "0"}})"),
       "Attribute 'exclusiveMinimum' must be of type float. Found value: 0"},
      {"numeric default as text", withField(R"({"name": "f", "description": "d",
         "type": "float", "default": "5"})"),
       "Attribute 'default' must be of type numeric. Found value: 5"},
      {"list default with a number", withField(R"({"name": "f", "description": "d",
         "type": "string-list", "default": ["a", 1]})"),
       "Attribute 'default' must be of type []string. Found value: [\"a\",1]"},
      {"required flag not boolean", withField(R"({"name": "f", "description": "d",
         "type": "string", "default": null, "constraints": {"required": "yes"}})"),
       "Attribute 'required' must be of type boolean. Found value: yes"},
      {"bad field expression", withField(R"({"name": "f", "description": "d",
         "type": "string", "default": null, "constraints": {"pattern": {"regexp": "(",
         "error": "e"}}})"),
       "missing ): ("},
      {"attribute in the wrong case", R"({"Name": "R", "key": "root"})",
       "Unknown attribute 'Name'"},
      {"no key", R"({"name": "R"})", "Attribute 'key' is required"},
      {"key pattern without error",
       R"({"name": "R", "key": "root", "sections": [{"name": "m", "key": "",
          "multiValued": true, "keyPattern": {"regexp": "^a$"}}]})",
       "Attribute 'keyPattern.error' is required"},
      {"key pattern not an object", R"({"name": "R", "key": "root", "keyPattern": "x"})",
       "Attribute 'keyPattern' must be of type object. Found value: x"},
      {"not an object", R"([1])", "Configuration schema must be a JSON object"},
      {"unknown field attribute", withField(R"({"name": "f", "description": "d",
         "type": "string", "default": null, "min": 1})"),
       "Unknown attribute 'min'"},
  };
  for (const DecodeCase& row : cases) {
    SectionSchemaPtr root;
    core::Error error = NewConfigSchemaFromBytes(row.document, &root);
    if (row.error.empty()) {
      EXPECT_FALSE(error) << row.name << ": " << error.getMessage();
    } else {
      // The message is read only once an error is known to exist, and it is compared in full, so
      // rewording a decoder message means editing its row.
      ASSERT_TRUE(error) << row.name;
      EXPECT_EQ(prefix + row.error, error.getMessage()) << row.name;
    }
  }
  SectionSchemaPtr root;
  core::Error notJson = NewConfigSchemaFromBytes("{", &root);
  ASSERT_TRUE(notJson);
  // Only the start is compared, because the rest is not fixed here. With a start position of 0,
  // rfind can match only at the beginning and returns npos otherwise.
  EXPECT_EQ(0u, notJson.getMessage().rfind(prefix, 0)) << notJson.getMessage();
}

TEST(ConfigSchema, ConstraintKinds) {
  struct Row {
    const char* constraints;
    ConstraintType type;
    bool required;
  };
  // These rows fix which kind wins when several attributes are given. Being required is a flag
  // beside the kind: with a minimum the type is Range and the flag stays true, and Required is the
  // type only when nothing else is named. fromSections wins over inList, and fromUri over pattern,
  // where even the malformed pattern 1 raises no error.
  const Row rows[] = {
      {R"({"required": true})", ConstraintType::Required, true},
      {R"({"required": true, "minimum": 0})", ConstraintType::Range, true},
      {R"({"fromSections": "a.b", "inList": ["x"]})", ConstraintType::Sections, false},
      {R"({"fromUri": "/c", "pattern": 1})", ConstraintType::Uri, false},
      {R"({"inList": ["x"]})", ConstraintType::List, false},
      {R"({"pattern": {"regexp": "^a$", "error": "e"}})", ConstraintType::Pattern, false},
  };
  for (const Row& row : rows) {
    SectionSchemaPtr root;
    core::Error error = NewConfigSchemaFromBytes(
        withField(std::string(R"({"name": "f", "description": "d", "type": "float",
          "default": null, "constraints": )") +
                  row.constraints + "}"),
        &root);
    // A failed decode has to end the test here, since the following lines dereference the root and
    // its first field.
    ASSERT_FALSE(error) << row.constraints << ": " << error.getMessage();
    const ConstraintsPtr& constraint = root->Fields.front()->Constraints;
    ASSERT_TRUE(constraint) << row.constraints;
    EXPECT_EQ(row.type, constraint->GetType()) << row.constraints;
    EXPECT_EQ(row.required, constraint->IsRequired()) << row.constraints;
    // A null default is decoded as no value at all, even on a float field, and not as zero.
    EXPECT_FALSE(root->Fields.front()->DefaultValue) << row.constraints;
  }
}

TEST(ConfigSchema, ValueTextForms) {
  // Exponent form starts at a million and for very small numbers: 123456 and 0.0001 stay plain,
  // 1e6 and 0.000015 do not. No digits are lost, so 1048576 gives 1.048576e+06, where printf's %g
  // with its six digits would give 1.04858e+06.
  const std::pair<double, const char*> numbers[] = {
      {1e6, "1e+06"}, {0.000015, "1.5e-05"}, {1048576, "1.048576e+06"},
      {0.5, "0.5"},   {123456, "123456"},    {0.0001, "0.0001"},
      {-2, "-2"}};
  for (const auto& [number, text] : numbers)
    EXPECT_EQ(text, FloatValue(number).String()) << text;
  // Empty elements keep their place, so three elements always give two commas. A list that is not
  // set gives empty text.
  EXPECT_EQ("a,,b", StringListValue(std::vector<std::string>{"a", "", "b"}).String());
  EXPECT_EQ("", StringListValue(std::nullopt).String());
  EXPECT_EQ("false", BoolValue(false).String());
  EXPECT_EQ("text list", displayName(ValueType::StringList));
  // The cast makes a value for which there is no display name, and the function must still return
  // a text for it.
  EXPECT_EQ("unknown", displayName(static_cast<ValueType>(7)));
}

}  // namespace
