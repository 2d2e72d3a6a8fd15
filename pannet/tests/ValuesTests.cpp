/*
 * Checks how configuration sections are read from JSON and written back. Reading is tested for the
 * value type each JSON form turns into, for the error text of refused bodies and for its tolerance
 * of member names; writing is tested by exact text and by a second pass through the reader. A last
 * test feeds in altered bodies and accepts either a described error or a section.
 */
#include <gtest/gtest.h>

#include <pannet/Values.hpp>
#include <testing/RandomInput.hpp>

namespace {

using namespace pannet::values;
using pannet::schema::ValueType;

// A failed read is recorded but does not stop the test, so the returned pointer may be empty and
// callers assert on it before use.
SectionPtr readPosted(const std::string& json) {
  SectionPtr section;
  core::Error error = sectionFromJson(json, &section);
  EXPECT_FALSE(error) << json << ": " << error.getMessage();
  return section;
}

TEST(ValuesJson, PostedValueForms) {
  struct Row {
    const char* value;
    ValueType type;
    const char* text;
  };
  // A JSON null still produces a value, an empty string list just like "[]", instead of leaving
  // the field without one. Numbers become floats, whose text form switches to an exponent for
  // larger values: 1048576 reads 1.048576e+06.
  const Row rows[] = {
      {"2", ValueType::Float, "2"},        {"1048576", ValueType::Float, "1.048576e+06"},
      {R"("2")", ValueType::String, "2"},  {R"(["a", "b"])", ValueType::StringList, "a,b"},
      {"[]", ValueType::StringList, ""},   {"true", ValueType::Boolean, "true"},
      {"null", ValueType::StringList, ""},
  };
  for (const Row& row : rows) {
    SectionPtr section =
        readPosted(std::string(R"({"key": "s", "fields": [{"key": "max-cpus", "value": )") +
                   row.value + "}]}");
    ASSERT_TRUE(section && section->Fields.size() == 1) << row.value;
    ASSERT_TRUE(section->Fields[0]->FieldValue) << row.value;
    EXPECT_EQ(row.type, section->Fields[0]->FieldValue->Type()) << row.value;
    EXPECT_EQ(row.text, section->Fields[0]->FieldValue->String()) << row.value;
  }
}

TEST(ValuesJson, UnreadableBodies) {
  // A list is accepted only with text items, so [1] fails like an object does. NUL characters are
  // refused in keys and in values alike, and the message names the member.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"key": "s", "fields": [{"key": "k", "value": {}}]})", "unable to unmarshal field value"},
      {R"({"key": "s", "fields": [{"key": "k", "value": [1]}]})",
       "unable to unmarshal field value"},
      {R"({"key": 5})", "cannot read member 'key': expected a JSON string, found 5"},
      {R"({"key": "a\u0000b"})", "cannot read member 'key': the text holds a NUL character"},
      {R"({"key": "s", "fields": [{"key": "k", "value": "x\u0000"}]})",
       "cannot read member 'value': the text holds a NUL character"},
      {R"([])", "a section must be a JSON object"},
  };
  for (const auto& [json, message] : rows) {
    SectionPtr section;
    core::Error error = sectionFromJson(json, &section);
    ASSERT_TRUE(error) << json;
    EXPECT_EQ(message, error.getMessage()) << json;
  }
  SectionPtr section;
  // For malformed JSON only the presence of an error is checked, not its wording.
  EXPECT_TRUE(sectionFromJson("{", &section));
}

TEST(ValuesJson, MemberNamesIgnoreCaseAndUnknownMembers) {
  SectionPtr section = readPosted(
      R"({"Key": "root", "RENAME": "r", "Remove": true, "other": [1], "Sections": [
           {"key": "c", "Version": "v1"}], "fields": [{"KEY": "f", "remove": true}]})");
  ASSERT_TRUE(section);
  EXPECT_EQ("root", section->Key);
  EXPECT_EQ("r", section->Rename);
  EXPECT_TRUE(section->Remove);
  ASSERT_EQ(1u, section->Sections.size());
  EXPECT_EQ("v1", section->Sections[0]->Version);
  ASSERT_EQ(1u, section->Fields.size());
  EXPECT_EQ("f", section->Fields[0]->Key);
  // A field without a "value" member has no value at all, which differs from one posted as null.
  EXPECT_FALSE(section->Fields[0]->FieldValue);
}

TEST(ValuesJson, WrittenForm) {
  Section section;
  section.Key = "root";
  auto field = std::make_shared<Field>();
  field->Key = "nothing";
  section.Fields.push_back(field);
  auto number = std::make_shared<Field>();
  number->Key = "port";
  number->Version = "abc";
  number->FieldValue = std::make_shared<pannet::schema::FloatValue>(5432);
  number->ValidationErrors.push_back({"error", "constraint", "m"});
  section.Fields.push_back(number);
  // A list value that holds no list is written as null, the same as the field "nothing" that has
  // no value object.
  auto absent = std::make_shared<Field>();
  absent->Key = "list";
  absent->FieldValue = std::make_shared<pannet::schema::StringListValue>(std::nullopt);
  section.Fields.push_back(absent);
  auto child = std::make_shared<Section>();
  child->Key = "c";
  // oldKey is internal to the tree and must not appear in the output. Empty members such as the
  // child's version are left out as well.
  child->oldKey = "hidden";
  section.Sections.push_back(child);
  EXPECT_EQ(R"({"key":"root","fields":[{"key":"nothing","value":null},)"
            R"({"key":"port","version":"abc","value":5432,"errors":[{"level":"error",)"
            R"("type":"constraint","message":"m"}]},{"key":"list","value":null}],)"
            R"("sections":[{"key":"c"}]})",
            sectionToJson(section));
  // What is written reads back the same.
  SectionPtr again = readPosted(sectionToJson(section));
  ASSERT_TRUE(again);
  // Texts are compared rather than trees because the trees differ: the null of "nothing" comes
  // back as a string list value, yet is written as null again.
  EXPECT_EQ(sectionToJson(section), sectionToJson(*again));
}

TEST(ValuesJson, RandomBodiesNeverCrash) {
  const std::vector<std::string> seeds = {
      R"({"key":"root","sections":[{"key":"distributedWorkloads","sections":[{"key":"a",)"
      R"("version":"v","fields":[{"key":"cpus","value":2,"version":"v"}]}]}]})",
      R"({"key":"","rename":"gpu-large","fields":[{"key":"x","value":["a","b"],"remove":true}]})",
      R"({"key":"s","errors":[{"level":"error","type":"any","message":"m"}]})"};
  testing_support::forEachRandomInput(0x9a11e7, [&](testing_support::RandomInput& input) {
    const std::string text =
        input.mutate(input.pick(seeds), {"{", "}", "[", "]", "\"", ":", ",", "null", "\\u0000"});
    SectionPtr section;
    core::Error error = sectionFromJson(text, &section);
    // An altered body may be valid or not, so the test fixes only the contract: an error has a
    // message, and success has a section.
    if (error)
      EXPECT_FALSE(error.getMessage().empty());
    else
      ASSERT_TRUE(section);
  });
}

}  // namespace
