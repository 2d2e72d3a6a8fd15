/*
 * Feeds JSON bodies to the reader and checks the resulting resource, or the exact error text with
 * its position. Deserialize takes a whole body for a resource, while DeserializeProperty takes one
 * value for a single property, as a PATCH operation supplies it. The tables pin down errors,
 * string decoding and how arrays and nulls act on values already held. Later tests write bodies
 * back, compare results with an independent implementation, and try random and extremely deep
 * input. Reading changes the resource in place, so tests that depend on the starting contents
 * build a new user for each case.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScimCheck.hpp>
#include <tools_common/Errors.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/schema/Errors.hpp>

#include "JsonTestSupport.hpp"

namespace scim::testing {
namespace {

using prop::RawValue;

// The value at a path of the resource (null when unassigned or absent).
RawValue valueAt(const prop::Resource& resource, std::initializer_list<const char*> steps) {
  // Errors are looked at once, after the last step, so a failed step must keep the navigator in
  // its error state through the steps that follow. A failed path and an unassigned property both
  // give null, so tests that need to tell them apart ask the property itself.
  prop::DefaultNavigator nav = resource.Navigator();
  for (const char* step : steps)
    nav.Dot(step);
  return nav.HasError() ? RawValue() : nav.Current()->Raw();
}

// What reading the body into a new user gives: "ok" or the error's text.
std::string outcomeOf(const std::string& body, prop::Resource* user = nullptr) {
  // Used when the caller passes no resource, so each plain call starts from an empty user and
  // earlier bodies have no influence.
  prop::Resource fresh = prop::NewResource(jsonUserType());
  core::Error error = json::Deserialize(body, user != nullptr ? *user : fresh);
  return error ? textOf(error) : "ok";
}

// Positions count from 1 and depend on the kind of mistake. A scalar of the wrong type is reported
// just past its end: in {"userName":12} the value occupies characters 13 and 14, so the error says
// 15. A value of the wrong shape is reported at its opening character: in {"userName":{}} that is
// 13. Text that ends too early is reported with its length.
TEST(Deserialize, ErrorTable) {
  // The enterprise extension's URN serves as a member name whose object holds the extension's
  // attributes; the row using it goes one level further down, into the manager.
  const std::string enterprise = kEnterpriseUrn;
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Members and names.
      {R"({"foo":1})", "invalidPath: no attribute named 'foo' from ''"},
      {R"({"USERNAME":"a","Name":{"GIVENNAME":"b"}})", "ok"},
      {R"({"user\u004eame":"a"})", R"(invalidPath: no attribute named 'user\u004eame' from '')"},
      {R"({"name":{"middle":"x"}})", "invalidPath: no attribute named 'middle' from 'name'"},
      {R"({")" + enterprise + R"(":{"employeeNumber":"1","manager":{"value":"2"}}})", "ok"},
      {R"({"id":"1", "userName" : "a" , "emails" : [ { "value" : "x" } , {"value":"y"} ] })", "ok"},
      {" \t\r\n{}\n ", "ok"},
      // The root.
      {"[1]", "invalidSyntax: expects a json object (pos:1)"},
      {R"("x")", "invalidSyntax: expects a json object (pos:1)"},
      {"null", "invalidSyntax: expects a json object (pos:1)"},
      {"  7", "invalidSyntax: expects a json object (pos:3)"},
      // Strings.
      {R"({"userName":12})", "invalidSyntax: expects string literal value for 'userName' (pos:15)"},
      {R"({"userName":true})",
       "invalidSyntax: expects string literal value for 'userName' (pos:17)"},
      {R"({"userName":{}})", "invalidSyntax: expects json literal (pos:13)"},
      {R"({"userName":["a"]})", "invalidSyntax: expects json literal (pos:13)"},
      // Integers, decimals, booleans.
      {R"({"loginCount":1.0})", "invalidSyntax: expects integer value (pos:18)"},
      {R"({"loginCount":1e3})", "invalidSyntax: expects integer value (pos:18)"},
      {R"({"loginCount":"1"})", "invalidSyntax: expects integer value (pos:18)"},
      {R"({"loginCount":true})", "invalidSyntax: expects integer value (pos:19)"},
      {R"({"loginCount":9223372036854775808})", "invalidSyntax: expects integer value (pos:34)"},
      {R"({"loginCount":-9223372036854775808})", "ok"},
      {R"({"loginCount":{}})", "invalidSyntax: expects property value (pos:15)"},
      {R"({"score":[1]})", "invalidSyntax: expects property value (pos:10)"},
      {R"({"score":1e400})", "invalidSyntax: expects decimal value (pos:15)"},
      {R"({"score":-1e400})", "invalidSyntax: expects decimal value (pos:16)"},
      {R"({"score":"1.5"})", "invalidSyntax: expects decimal value (pos:15)"},
      {R"({"score":1e-400})", "ok"},
      {R"({"active":"TRUE"})", "invalidSyntax: expects boolean value (pos:17)"},
      {R"({"active":"yes"})", "invalidSyntax: expects boolean value (pos:16)"},
      {R"({"active":1})", "invalidSyntax: expects boolean value (pos:12)"},
      {R"({"active":{}})", "invalidSyntax: expects property value (pos:11)"},
      {R"({"staff":"true"})", "invalidSyntax: expects boolean value (pos:16)"},
      // Complex and multi-valued attributes.
      {R"({"name":[]})", "invalidSyntax: expects a json object (pos:9)"},
      {R"({"name":"x"})", "invalidSyntax: expects null (pos:12)"},
      {R"({"emails":{"value":"x"}})", "invalidSyntax: expects JSON array (pos:11)"},
      {R"({"emails":"x"})", "invalidSyntax: expects null (pos:14)"},
      {R"({"emails":[[]]})", "invalidSyntax: expects a json object (pos:12)"},
      {R"({"nicknames":[1]})",
       "invalidSyntax: expects string literal value for 'nicknames' (pos:16)"},
      // Values the properties refuse come back as their errors.
      {R"({"x509Certificates":[{"value":"!!"}]})", "property"},
      {R"({"lastSeen":"yesterday"})", "property"},
      // Syntax: nothing is read from a text that is not JSON.
      {R"({"userName":"a")", "invalidSyntax: unexpected end of json at position 15"},
      {R"({"userName":"a"} {})",
       "invalidSyntax: invalid character '{' around position 18 (hint:after top-level value)"},
      {"", "invalidSyntax: unexpected end of json at position 0"},
      {R"({"a" 1})",
       "invalidSyntax: invalid character '1' around position 6 (hint:after object key)"},
      {R"({"a":1 "b"})",
       "invalidSyntax: invalid character '\"' around position 8 (hint:after object key:value "
       "pair)"},
      {"{,}",
       "invalidSyntax: invalid character ',' around position 2 (hint:looking for beginning of "
       "object key string)"},
      {R"({"emails":[1,]})",
       "invalidSyntax: invalid character ']' around position 14 (hint:looking for beginning of "
       "value)"},
      {R"({"emails":[1 2]})",
       "invalidSyntax: invalid character '2' around position 14 (hint:after array element)"},
      {R"({"active":tru})",
       "invalidSyntax: invalid character '}' around position 14 (hint:in literal true (expecting "
       "'e'))"},
      {R"({"active":nul})",
       "invalidSyntax: invalid character '}' around position 14 (hint:in literal null (expecting "
       "'l'))"},
      {R"({"active":fx})",
       "invalidSyntax: invalid character 'x' around position 12 (hint:in literal false (expecting "
       "'a'))"},
      {R"({"score":01})",
       "invalidSyntax: invalid character '1' around position 11 (hint:after object key:value "
       "pair)"},
      {R"({"score":1.})",
       "invalidSyntax: invalid character '}' around position 12 (hint:after decimal point in "
       "numeric literal)"},
      {R"({"score":1e})",
       "invalidSyntax: invalid character '}' around position 12 (hint:in exponent of numeric "
       "literal)"},
      {R"({"score":-})",
       "invalidSyntax: invalid character '}' around position 11 (hint:in numeric literal)"},
      {"{\"userName\":\"a\nb\"}",
       "invalidSyntax: invalid character '\\n' around position 15 (hint:in string literal)"},
      {R"({"userName":"\x"})",
       "invalidSyntax: invalid character 'x' around position 15 (hint:in string escape code)"},
      {R"({"userName":"\u12g4"})",
       "invalidSyntax: invalid character 'g' around position 18 (hint:in \\u hexadecimal "
       "character escape)"},
      {"{\"userName\":\x01}",
       "invalidSyntax: invalid character '\\x01' around position 13 (hint:looking for beginning "
       "of value)"},
  };
  for (const Case& c : cases) {
    // Adds the body to the message of a failure inside this loop, since many rows share the same
    // expected text.
    SCOPED_TRACE(c.body);
    const std::string outcome = outcomeOf(c.body);
    // "property" is a marker and not an error text. For such a row the value is well-formed JSON
    // of the right kind but the property refuses it, and the check covers the error's kind without
    // its wording.
    if (c.expected == "property")
      EXPECT_TRUE(outcome.starts_with("invalidValue")) << outcome;
    else
      EXPECT_EQ(outcome, c.expected);
  }
}

// Checks the kind of error and not its text, because callers distinguish failures by comparing
// with the values in spec.
TEST(Deserialize, EveryFailureIsAnEngineError) {
  prop::Resource user = prop::NewResource(jsonUserType());
  // One row for an unknown attribute, one for a value of the wrong type, one for text that ends
  // early and one for extra text after the root object.
  const std::pair<std::string, core::Error> cases[] = {
      {R"({"foo":1})", spec::ErrInvalidPath},
      {R"({"loginCount":1.0})", spec::ErrInvalidSyntax},
      {R"({"userName":"a")", spec::ErrInvalidSyntax},
      {"{} {}", spec::ErrInvalidSyntax},
  };
  for (const auto& [body, kind] : cases)
    EXPECT_TRUE(tools::errorIs(json::Deserialize(body, user), kind)) << body;
}

TEST(Deserialize, ValuesLandInTheirProperties) {
  // Sets a bare null beside the text "null": the first leaves userName unassigned and the second
  // is an ordinary string. "True" in quotes is accepted for a boolean, and the title runs through
  // the short escapes.
  prop::Resource user = read(jsonUserType(), R"({"userName":null,"displayName":"null",)"
                                             R"("active":"True","staff":false,"score":-0.25,)"
                                             R"("loginCount":-3,"title":"a\"\\\/\b\f\n\r\t",)"
                                             R"("lastSeen":"2024-02-29T23:59:59"})");
  EXPECT_EQ(valueAt(user, {"userName"}), RawValue());
  EXPECT_EQ(valueAt(user, {"displayName"}), RawValue("null"));
  EXPECT_EQ(valueAt(user, {"active"}), RawValue(true));
  EXPECT_EQ(valueAt(user, {"staff"}), RawValue(false));
  EXPECT_EQ(valueAt(user, {"score"}), RawValue(-0.25));
  EXPECT_EQ(valueAt(user, {"loginCount"}), RawValue(-3));
  // The escaped slash becomes a plain slash and the other escapes become their single characters.
  EXPECT_EQ(valueAt(user, {"title"}), RawValue("a\"\\/\b\f\n\r\t"));
  // Kept exactly as given, without a time zone being added.
  EXPECT_EQ(valueAt(user, {"lastSeen"}), RawValue("2024-02-29T23:59:59"));

  // Only the first letter of the quoted forms may be a capital.
  for (const auto& [text, expected] : {std::pair<const char*, bool>{R"("true")", true},
                                       {R"("True")", true},
                                       {R"("false")", false},
                                       {R"("False")", false}}) {
    // The text already carries its own quotes, so it is pasted in as a JSON string and not as a
    // bare literal. Capitals beyond the first letter, as in "TRUE", are refused in the error
    // table.
    prop::Resource one = read(jsonUserType(), std::string(R"({"active":)") + text + "}");
    EXPECT_EQ(valueAt(one, {"active"}), RawValue(expected)) << text;
  }

  // A member given twice: the later singular value wins, elements accumulate.
  prop::Resource twice = read(jsonUserType(), R"({"userName":"a","userName":"b",)"
                                              R"("nicknames":["x"],"nicknames":["y"]})");
  // The second value replaces the first, since the attribute holds one value. The repeated
  // nicknames arrays are added together, leaving x and y.
  EXPECT_EQ(valueAt(twice, {"userName"}), RawValue("b"));
  EXPECT_EQ(valueAt(twice, {"nicknames"}), RawValue(RawValue::List{"x", "y"}));

  // A null value unassigns what the resource already held.
  prop::Resource held = read(jsonUserType(), R"({"name":{"givenName":"a"},"title":"t"})");
  // Both attributes have values before this call, so the checks show that null clears them and is
  // not simply skipped.
  ASSERT_FALSE(json::Deserialize(R"({"name":null,"title":null})", held));
  // Asks the complex property itself, because its raw value would not tell directly whether it
  // counts as unassigned.
  EXPECT_TRUE(held.RootProperty()->ChildAtIndex(RawValue("name")).value()->IsUnassigned());
  EXPECT_EQ(valueAt(held, {"title"}), RawValue());
}

TEST(Deserialize, StringDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\u00e9\u0000")", std::string("\xc3\xa9\0", 3)},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"bad\xff\"", "bad\xef\xbf\xbd"},
      {"\"\xe2\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\/")", "/"},
  };
  for (const auto& [literal, expected] : cases) {
    // The literal includes its quotes, so it goes into the body as it stands.
    prop::Resource user = read(jsonUserType(), R"({"title":)" + literal + "}");
    EXPECT_EQ(valueAt(user, {"title"}), RawValue(expected)) << literal;
  }
}

// Reading an array adds to what the property holds and does not replace it. Starting with two
// e-mails, an empty array leaves two, one more element makes three, and null removes them all.
TEST(Deserialize, MultiValuedAttributes) {
  const std::string withEmails = R"({"emails":[{"value":"a@x"},{"value":"b@x"}]})";
  struct Case {
    const char* body;
    std::size_t elements;
  };
  for (const Case& c :
       {Case{R"({"emails":[]})", 2}, Case{R"({"emails":[ ]})", 2}, Case{R"({"emails":null})", 0},
        Case{R"({"emails":[{"value":"c@x"}]})", 3}}) {
    // A new user for each body, since every count is relative to the same two starting elements.
    prop::Resource user = read(jsonUserType(), withEmails);
    ASSERT_FALSE(json::Deserialize(c.body, user)) << c.body;
    EXPECT_EQ(user.RootProperty()->ChildAtIndex(RawValue("emails")).value()->CountChildren(),
              c.elements)
        << c.body;
  }
}

// A PATCH value may be a single element where the attribute is multi-valued, but only if the
// caller allows it. With the flag set, "c" is appended to ["a","b"]; without it the same value
// fails because an array is expected.
TEST(DeserializeProperty, ValuesOfPatchOperations) {
  struct Case {
    const char* attribute;
    const char* value;
    bool allowElementForArray;
    std::string expected;  // the property's raw value afterwards, or the error
  };
  // The flag does not stop an array from being accepted as an array. A null for a multi-valued
  // property is refused here, although Deserialize takes it as an order to clear the attribute,
  // while a null for the complex "name" clears its sub-attributes. An object merges into "name":
  // familyName stays "f" and givenName becomes "g".
  const std::vector<Case> cases = {
      {"nicknames", R"(["c","d"])", false, R"(["a","b","c","d"])"},
      {"nicknames", R"(["c"])", true, R"(["a","b","c"])"},
      {"nicknames", R"("c")", true, R"(["a","b","c"])"},
      {"nicknames", R"("c")", false, "invalidSyntax: expects JSON array (pos:1)"},
      {"nicknames", "null", false, "invalidSyntax: expects JSON array (pos:1)"},
      {"nicknames", "[]", false, R"(["a","b"])"},
      {"nicknames", "[1]", false,
       "invalidSyntax: expects string literal value for 'nicknames' (pos:3)"},
      {"emails", R"({"value":"c@x","primary":true})", true,
       R"([{"value":"a@x"},{"value":"b@x"},{"primary":true,"value":"c@x"}])"},
      {"emails", R"({"value":"c@x"})", false, "invalidSyntax: expects JSON array (pos:1)"},
      {"name", R"({"givenName":"g"})", false, R"({"familyName":"f","givenName":"g"})"},
      {"name", "null", false, R"({"familyName":null,"formatted":null,"givenName":null})"},
      {"name", "[]", false, "invalidSyntax: expects a json object (pos:1)"},
      {"userName", R"("x")", false, R"("x")"},
      {"userName", "42", false,
       "invalidSyntax: expects string literal value for 'userName' (pos:3)"},
      {"loginCount", "42", false, "42"},
      {"active", R"("False")", false, "false"},
      // Without the validity pass, a malformed value is the scanner's error.
      {"userName", R"("x)", false, "invalidSyntax: unexpected end of json at position 0"},
      {"emails", R"([{"value":"c@x"})", false,
       "invalidSyntax: unexpected end of json at position 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + c.value);
    // Gives the properties contents before the call, so appending and merging can be told from
    // replacing. The user is rebuilt for each row because the previous row changed it.
    prop::Resource user = read(jsonUserType(), R"({"userName":"u","nicknames":["a","b"],)"
                                               R"("emails":[{"value":"a@x"},{"value":"b@x"}],)"
                                               R"("name":{"familyName":"f"}})");
    prop::PropertyPtr property = user.RootProperty()->ChildAtIndex(RawValue(c.attribute)).value();
    core::Error error = json::DeserializeProperty(c.value, property, c.allowElementForArray);
    // Folds success and failure into one text, so a single column of the table can describe both.
    EXPECT_EQ(error ? textOf(error) : prop::show(property->Raw()), c.expected);
  }
}

TEST(RoundTrip, GoldenBodiesReadAndWriteBackTheSameBytes) {
  for (const auto& [file, type] :
       {std::pair<const char*, spec::ResourceTypePtr>{"user.json", jsonUserType()},
        {"group.json", jsonGroupType()}}) {
    SCOPED_TRACE(file);
    const std::string body = golden(file);
    prop::Resource resource = read(type, body);
    // Compares bytes, so the stored bodies must already have the member order and spacing that the
    // writer produces.
    EXPECT_EQ(write(resource), body);
  }
  // The password is read, and never written back.
  std::string body = golden("user.json");
  // The inserted text begins with a comma and goes in just before the comma ahead of "emails",
  // which keeps the body valid. If the body had no such member, find would give npos and insert
  // would throw instead of letting the test pass unnoticed.
  body.insert(body.find(R"(,"emails")"), R"(,"password":"t1meMa$heen")");
  prop::Resource withPassword = read(jsonUserType(), body);
  EXPECT_EQ(valueAt(withPassword, {"password"}), RawValue("t1meMa$heen"));
  // The expected text is the stored body without the password, so nothing else may change either.
  EXPECT_EQ(write(withPassword), golden("user.json"));
}

TEST(RoundTrip, AnIndependentImplementationAcceptsTheGoldenBodies) {
  const std::string directory = scimCheckDirectory();
  VX_REQUIRE_SCIM_CHECK(directory);
  for (const auto& [file, schema] :
       {std::pair<const char*, const char*>{"user.json", "User"}, {"group.json", "Group"}}) {
    SCOPED_TRACE(file);
    // The request is assembled as text so that the stored body reaches the other implementation
    // unaltered, without first passing through this code's own reader and writer.
    const std::string reply =
        testing_support::askScimCheck(directory, std::string(R"({"validate":")") + schema +
                                                     R"(","resource":)" + golden(file) + "}");
    core::json::Value parsed;
    ASSERT_FALSE(parsed.parse(reply)) << reply;
    core::json::Object answer = parsed.getObject();
    EXPECT_TRUE(answer["ok"].getBool()) << reply;
    // Nothing of ours was unknown to it: it keeps every top-level member.
    core::json::Value ours;
    // Parsed with the general JSON library and not with the deserializer under test, so the list
    // of expected members does not depend on it.
    ASSERT_FALSE(ours.parse(golden(file)));
    core::json::Object kept = answer["resource"].getObject();
    // Checks one direction: what was sent must still be there, while members the other side adds
    // are accepted.
    for (const auto& member : ours.getObject())
      EXPECT_TRUE(kept.hasMember(member.getName())) << member.getName();
  }
}

// Five users, each with a name and emails (the cross-check cannot look into an absent
// complex attribute).
const std::vector<std::string> kFilterUsers = {
    R"({"id":"1","userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},"title":"Tour Guide","active":true,"emails":[{"value":"bjensen@example.com","type":"work","primary":true}]})",
    R"({"id":"2","userName":"jsmith","name":{"familyName":"Smith","givenName":"John"},"active":false,"emails":[{"value":"john@home.org","type":"home"}]})",
    R"({"id":"3","userName":"mpepper","name":{"familyName":"Pepperidge","givenName":"Mandy"},"title":"Manager","active":true,"emails":[{"value":"mandy@example.com","type":"work"},{"value":"m@home.org","type":"home"}]})",
    R"({"id":"4","userName":"kjensen","name":{"familyName":"Jensen","givenName":"Karl"},"active":false,"emails":[{"value":"karl@example.org","type":"other"}]})",
    R"({"id":"5","userName":"avery","name":{"familyName":"Avery","givenName":"Ann"},"title":"Engineer","emails":[]})",
};

// Both sides evaluate the same filters on the same users, and each result is a list of positions
// in kFilterUsers, counted from 0 and not taken from the ids.
TEST(CrossCheck, FiltersSelectTheSameUsersAsAnIndependentImplementation) {
  const std::string directory = scimCheckDirectory();
  VX_REQUIRE_SCIM_CHECK(directory);
  // Several filters mix "and" with "or" without parentheses to compare precedence. For the one
  // with title, active and userName, binding "and" first selects users 0, 2, 3 and 4: three have a
  // title, and kjensen is inactive and starts with "k". Working strictly from left to right would
  // leave user 3 alone.
  const std::vector<std::string> filters = {
      "title pr",
      R"(userName eq "bjensen")",
      R"(name.familyName eq "Jensen")",
      R"(emails.type eq "work")",
      R"(emails.value ew "example.com")",
      "active eq true",
      "active eq false",
      R"(userName sw "j")",
      R"(name.givenName co "ar")",
      R"(userName ne "avery")",
      R"(userName eq "bjensen" or userName eq "jsmith")",
      R"(name.familyName eq "Jensen" and active eq true)",
      "not (active eq true)",
      R"(title pr and not (userName eq "bjensen"))",
      R"((userName eq "jsmith" or userName eq "kjensen") and active eq false)",
      R"(userName eq "x" or name.familyName eq "Jensen" and active eq true)",
      R"(userName eq "avery" and title pr or name.givenName sw "M")",
      R"(title pr or active eq false and userName sw "k")",
      R"((userName eq "bjensen"))",
      R"(not (userName sw "j") and (title pr or active eq false))",
  };
  // The same bodies are kept twice: as resources for Evaluate, and joined with commas in
  // `resources` for the request. Both follow the order of kFilterUsers, which makes the positions
  // comparable.
  std::vector<prop::Resource> users;
  std::string resources;
  for (const std::string& body : kFilterUsers) {
    users.push_back(read(jsonUserType(), body));
    resources += (resources.empty() ? "" : ",") + body;
  }
  std::string ours;
  core::json::Array quoted;
  for (const std::string& filter : filters) {
    std::string selected;
    for (std::size_t i = 0; i < users.size(); ++i) {
      auto holds = crud::Evaluate(users[i], filter);
      // Tests whether evaluation succeeded. The answer is inside the result and is read
      // afterwards, so a filter that fails is not mistaken for one that does not match.
      ASSERT_TRUE(holds) << filter << ": " << textOf(holds.error());
      if (*holds)
        selected += (selected.empty() ? "" : ",") + std::to_string(i);
    }
    // Adds one bracketed list per filter. Users 0 and 2 give [0,2] and no match gives [], so
    // nothing selected still takes up a place and the lists stay in step with the filters.
    ours += (ours.empty() ? "[" : ",[") + selected + "]";
    // Goes through a JSON value so that the quotes inside the filter are escaped when the request
    // is written.
    quoted.push_back(core::json::Value(filter));
  }
  const std::string reply = testing_support::askScimCheck(
      directory, R"({"filters":)" + quoted.write() + R"(,"resources":[)" + resources + "]}");
  core::json::Value parsed;
  ASSERT_FALSE(parsed.parse(reply)) << reply;
  const core::json::Array theirs = parsed.getObject()["matches"].getArray();
  // An ASSERT, because the loop at the end indexes both arrays by filter number.
  ASSERT_EQ(theirs.getSize(), filters.size()) << reply;
  core::json::Value oursParsed;
  // The outer brackets turn the collected lists into one array. Parsing it again lets both sides
  // be written by the same library, so spacing in the reply cannot cause a difference.
  ASSERT_FALSE(oursParsed.parse("[" + ours + "]"));
  const core::json::Array mine = oursParsed.getArray();
  for (std::size_t i = 0; i < filters.size(); ++i)
    EXPECT_EQ(mine[i].write(), theirs[i].write()) << filters[i];
}

// Whether the error is a catalogue value or wraps one directly.
bool isEngineError(const core::Error& error) {
  // Looks one level deep: the error itself or its direct cause. A catalogue error wrapped twice is
  // not recognised, and the cause is asked for only when there is one.
  return spec::isCatalogueError(error) ||
         (error.hasCause() && spec::isCatalogueError(error.getCause()));
}

// There is no expected result for random text, and being accepted is fine. What has to hold is
// that reading returns and that any error is one the engine knows.
TEST(Deserialize, SurvivesRandomInput) {
  const std::vector<std::string> seeds = {golden("user.json"), golden("group.json"),
                                          kFilterUsers[0], kFilterUsers[2]};
  testing_support::forEachRandomInput(0x5ca1ab1e, [&](testing_support::RandomInput& input) {
    // About a quarter of the inputs are arbitrary bytes. The others start from a valid body and
    // are altered with JSON punctuation and unfinished escapes, which lets them get past the first
    // syntax check more often.
    const std::string text =
        input.oneIn(4) ? input.bytes(64)
                       : input.mutate(input.pick(seeds), {"{", "}", "[", "]", ",", ":", "\"",
                                                          "null", "\\u", "\\ud83d"});
    prop::Resource user = prop::NewResource(jsonUserType());
    core::Error error = json::Deserialize(text, user);
    if (error) {
      EXPECT_TRUE(isEngineError(error)) << textOf(error);
    }
    // A PATCH value into some property of the user.
    const std::vector<std::string> attributes = {"emails",   "name",  "nicknames",
                                                 "userName", "score", "active"};
    // Uses the same user even if the call above failed, so its properties have to remain usable
    // after a read that was broken off. The choices cover complex, multi-valued and simple
    // attributes.
    prop::PropertyPtr property =
        user.RootProperty()->ChildAtIndex(RawValue(input.pick(attributes))).value();
    // The value passed on starts at its first significant character. Text that is empty or all
    // white space has none, and the property call is skipped.
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start != std::string::npos) {
      // The view points into `text`, which lives until the end of this round. Whether a single
      // element may stand for an array is picked at random.
      core::Error patched =
          json::DeserializeProperty(std::string_view(text).substr(start), property, input.oneIn(2));
      if (patched) {
        EXPECT_TRUE(isEngineError(patched)) << textOf(patched);
      }
    }
  });
}

// With a million levels, a reader that called itself for each bracket would run out of stack, so
// nesting has to be tracked without recursion.
TEST(Deserialize, DeepNestingCostsNoStack) {
  const std::size_t depth = 1000000;
  const std::string attributeValue = R"({"emails":)";
  struct Case {
    std::string body;
    std::string expected;
  };
  // Brackets left open are scanned to the end, and the error gives the full length. Repeated
  // braces fail at the second character, where a key must begin. Closed brackets are valid JSON
  // and fail at the root, which is not an object. Behind {"emails": the first bracket is character
  // 11 and opens the array, so the error is at 12, where an element should be an object.
  const std::vector<Case> cases = {
      {std::string(depth, '['),
       "invalidSyntax: unexpected end of json at position " + std::to_string(depth)},
      {std::string(depth, '{'),
       "invalidSyntax: invalid character '{' around position 2 (hint:looking for beginning of "
       "object key string)"},
      {std::string(depth, '[') + std::string(depth, ']'),
       "invalidSyntax: expects a json object (pos:1)"},
      {attributeValue + std::string(depth, '[') + std::string(depth, ']') + "}",
       "invalidSyntax: expects a json object (pos:12)"},
  };
  for (const Case& c : cases) {
    prop::Resource user = prop::NewResource(jsonUserType());
    // Shows just the start of the body, as the whole text would put up to two million characters
    // into the message.
    EXPECT_EQ(textOf(json::Deserialize(c.body, user)), c.expected) << c.body.substr(0, 12);
  }
  prop::Resource user = prop::NewResource(jsonUserType());
  prop::PropertyPtr nicknames = user.RootProperty()->ChildAtIndex(RawValue("nicknames")).value();
  // The first bracket opens the array and the second stands where a string should be, so reading
  // stops at position 2. That the brackets are never closed does not come up, because a single
  // property value gets no syntax pass beforehand.
  EXPECT_EQ(textOf(json::DeserializeProperty(std::string(depth, '['), nicknames, false)),
            "invalidSyntax: expects json literal (pos:2)");
  prop::PropertyPtr name = user.RootProperty()->ChildAtIndex(RawValue("name")).value();
  // The same mistake as in the table above, but found while the value is being read and not in a
  // pass over the text, so the position is given as 0 instead of 2.
  EXPECT_EQ(textOf(json::DeserializeProperty(std::string(depth, '{'), name, false)),
            "invalidSyntax: invalid character '{' around position 0 (hint:looking for beginning "
            "of object key string)");
}

}  // namespace
}  // namespace scim::testing
