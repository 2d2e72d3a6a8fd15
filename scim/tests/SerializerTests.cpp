/*
 * Compares the exact text of json::Serialize with expected JSON, for whole users, projections,
 * single values and schema or resource type documents. The projection table runs one user from
 * fixtureUser through many option lists and builds its expected texts from shared fragments, whose
 * URN marks expand fills in just before the comparison. The value tables go through writtenAlone,
 * which puts a single attribute into a new user and cuts away the text around it. Attributes are
 * written in a fixed order, so a change to that order touches the fragments and the prefix in
 * writtenAlone too.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tools_common/Errors.hpp>

#include <scim/json/Serialize.hpp>
#include <scim/schema/Errors.hpp>

#include "JsonTestSupport.hpp"

namespace scim::testing {
namespace {

using prop::RawValue;

// <U> and <E> stand for the User and enterprise URNs in expected texts.
std::string expand(std::string text) {
  // The search resumes at the place just replaced, not behind it. This ends because neither URN
  // contains a mark; a replacement that held its own mark would be found again forever.
  for (const auto& [mark, urn] :
       {std::pair<std::string, std::string>{"<U>", kUserUrn}, {"<E>", kEnterpriseUrn}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), urn);
  }
  return text;
}

// A user with a writeOnly password, unassigned default attributes (displayName, title), an
// unassigned returned-request attribute (secretNote) and the enterprise extension.
prop::Resource fixtureUser() {
  // The password is assigned on purpose: its absence from the expected texts then proves that it
  // was held back, not that it was missing. The second address has no "primary", so the tests also
  // see list elements with different sets of keys.
  prop::Resource user = prop::NewResource(jsonUserType());
  auto filled = user.RootProperty()->Replace(RawValue(RawValue::Table{
      {"schemas", RawValue::List{kUserUrn, kEnterpriseUrn}},
      {"id", "2819c223"},
      {"externalId", "bj"},
      {"meta", RawValue::Table{{"resourceType", "User"},
                               {"created", "2011-08-01T18:29:49"},
                               {"location", "/Users/2819c223"},
                               {"version", "W/\"1\""}}},
      {"userName", "bjensen"},
      {"name", RawValue::Table{{"familyName", "Jensen"}, {"givenName", "Barbara"}}},
      {"active", true},
      {"password", "t1meMa$heen"},
      {"emails",
       RawValue::List{
           RawValue::Table{{"value", "bjensen@example.com"}, {"type", "work"}, {"primary", true}},
           RawValue::Table{{"value", "babs@jensen.org"}, {"type", "home"}}}},
      {"loginCount", 7},
      {"score", 0.5},
      {kEnterpriseUrn, RawValue::Table{{"employeeNumber", "701984"},
                                       {"manager", RawValue::Table{{"value", "26118915"}}}}},
  }));
  EXPECT_TRUE(filled) << (filled ? "" : textOf(filled.error()));
  return user;
}

// The part that every projection of the fixture user begins with. The closing brace is left off so
// that cases can append more members; kAlways + "}" is the whole document when nothing else is
// selected.
const std::string kAlways = R"({"schemas":["<U>","<E>"],"id":"2819c223")";
const std::string kMeta =
    R"("meta":{"resourceType":"User","created":"2011-08-01T18:29:49","location":"/Users/2819c223","version":"W/\"1\""})";
const std::string kName = R"("name":{"familyName":"Jensen","givenName":"Barbara"})";
const std::string kEmails =
    R"("emails":[{"value":"bjensen@example.com","type":"work","primary":true},{"value":"babs@jensen.org","type":"home"}])";
const std::string kEnterprise =
    R"("<E>":{"employeeNumber":"701984","manager":{"value":"26118915"}})";
// The text without any projection: assigned attributes in schema order, with the extension last.
// The password and the unassigned attributes do not appear.
const std::string kFull = kAlways + R"(,"externalId":"bj",)" + kMeta + R"(,"userName":"bjensen",)" +
                          kName + R"(,"active":true,)" + kEmails +
                          R"(,"loginCount":7,"score":0.5,)" + kEnterprise + "}";

TEST(Serialize, ProjectionTable) {
  // The options are a list because several may be combined in one call. The expected text may
  // contain <U> and <E>, and for rejected options it is the error text instead of JSON.
  struct Case {
    const char* name;
    std::vector<json::Options> options;
    std::string expected;
  };
  // One spelling differs from the real URN in a single letter and the other in the case of all its
  // letters; both must still select userName.
  const std::string lowerUserUrn = "urn:ietf:params:scim:schemas:core:2.0:user";
  const std::string upperUserUrn = "URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER";
  // A path to a sub-attribute keeps its parent as a wrapper: "name.givenName" gives
  // "name":{"givenName":"Barbara"}, and "name.formatted", which has no value, leaves "name":{}.
  // Excluding "emails.value" removes that key from both elements but keeps the elements. Naming an
  // attribute overrides the returned-request rule, so the unassigned secretNote appears as null,
  // but it never overrides writeOnly. Conversely, excluding "id" or "schemas" changes nothing. A
  // list that holds only empty paths counts as no list, so the full text comes back.
  const std::vector<Case> cases = {
      {"no options: always-returned and assigned attributes, never the password", {}, kFull},
      {"writeOnly password named", {json::Include({"password"})}, kAlways + "}"},
      {"userName", {json::Include({"userName"})}, kAlways + R"(,"userName":"bjensen"})"},
      {"USERNAME", {json::Include({"USERNAME"})}, kAlways + R"(,"userName":"bjensen"})"},
      {"with the main URN",
       {json::Include({kUserUrn + ":userName"})},
       kAlways + R"(,"userName":"bjensen"})"},
      {"main URN in other letter case",
       {json::Include({upperUserUrn + ":UserName", lowerUserUrn + ":username"})},
       kAlways + R"(,"userName":"bjensen"})"},
      {"main URN without the colon names nothing", {json::Include({kUserUrn})}, kAlways + "}"},
      {"empty paths are skipped",
       {json::Include({"", "userName", ""})},
       kAlways + R"(,"userName":"bjensen"})"},
      {"empty include list is no projection", {json::Include({""})}, kFull},
      {"name", {json::Include({"name"})}, kAlways + "," + kName + "}"},
      {"name.givenName",
       {json::Include({"name.givenName"})},
       kAlways + R"(,"name":{"givenName":"Barbara"}})"},
      {"unassigned sub-attribute of an assigned complex",
       {json::Include({"name.formatted"})},
       kAlways + R"(,"name":{}})"},
      {"emails.value",
       {json::Include({"emails.value"})},
       kAlways + R"(,"emails":[{"value":"bjensen@example.com"},{"value":"babs@jensen.org"}]})"},
      {"extension URN", {json::Include({kEnterpriseUrn})}, kAlways + "," + kEnterprise + "}"},
      {"extension attribute",
       {json::Include({kEnterpriseUrn + ":employeeNumber"})},
       kAlways + R"(,"<E>":{"employeeNumber":"701984"}})"},
      {"extension sub-attribute",
       {json::Include({kEnterpriseUrn + ":manager.value"})},
       kAlways + R"(,"<E>":{"manager":{"value":"26118915"}}})"},
      {"exclude emails",
       {json::Exclude({"emails"})},
       kAlways + R"(,"externalId":"bj",)" + kMeta + R"(,"userName":"bjensen",)" + kName +
           R"(,"active":true,"loginCount":7,"score":0.5,)" + kEnterprise + "}"},
      {"exclude emails.value",
       {json::Exclude({"emails.value"})},
       kAlways + R"(,"externalId":"bj",)" + kMeta + R"(,"userName":"bjensen",)" + kName +
           R"(,"active":true,"emails":[{"type":"work","primary":true},{"type":"home"}],"loginCount":7,"score":0.5,)" +
           kEnterprise + "}"},
      {"exclude always-returned id has no effect", {json::Exclude({"id", "schemas"})}, kFull},
      {"exclude an extension attribute and meta",
       {json::Exclude({"META", kEnterpriseUrn + ":manager"})},
       kAlways + R"(,"externalId":"bj","userName":"bjensen",)" + kName + R"(,"active":true,)" +
           kEmails + R"(,"loginCount":7,"score":0.5,"<E>":{"employeeNumber":"701984"}})"},
      {"returned-request attribute not named",
       {json::Include({"userName"})},
       kAlways + R"(,"userName":"bjensen"})"},
      {"returned-request attribute named, unassigned",
       {json::Include({"secretNote"})},
       kAlways + R"(,"secretNote":null})"},
      {"returned-request attribute not written on exclusion",
       {json::Exclude({"userName"})},
       kAlways + R"(,"externalId":"bj",)" + kMeta + "," + kName + R"(,"active":true,)" + kEmails +
           R"(,"loginCount":7,"score":0.5,)" + kEnterprise + "}"},
      {"two include options add up",
       {json::Include({"userName"}), json::Include({"active"})},
       kAlways + R"(,"userName":"bjensen","active":true})"},
      {"both lists",
       {json::Include({"userName"}), json::Exclude({"emails"})},
       "error: invalidValue: attributes and excludedAttributes are mutually exclusive"},
  };
  // All cases share this user; it is const, so one case can't change what the next one sees.
  const prop::Resource user = fixtureUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(user, c.options), expand(c.expected));
  }
}

TEST(Serialize, FailuresAreEngineErrorsWithoutBytes) {
  const prop::Resource user = fixtureUser();
  // The conflict is recognised by its error kind here; the last row of the projection table checks
  // the wording.
  auto both = json::Serialize(user, {json::Include({"a"}), json::Exclude({"b"})});
  ASSERT_FALSE(both);
  EXPECT_TRUE(tools::errorIs(both.error(), spec::ErrInvalidValue));

  // JSON has no notation for NaN or the infinities. The property accepts them, as the ASSERT on
  // Replace shows, so the serializer is the place where they are turned down, with an error in
  // place of partial text.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    prop::Resource resource = prop::NewResource(jsonUserType());
    ASSERT_TRUE(resource.RootProperty()->Replace(RawValue(RawValue::Table{{"score", bad}})));
    auto written = json::Serialize(resource);
    ASSERT_FALSE(written) << bad;
    EXPECT_TRUE(tools::errorIs(written.error(), spec::ErrInvalidValue));
    EXPECT_EQ(textOf(written.error()), "invalidValue: invalid decimal in json serialization");
  }
}

// Each value alone in a user: the always-returned attributes come first, unassigned.
std::string writtenAlone(const std::string& attribute, const RawValue& value) {
  // For score 3 the text is {"schemas":[],"id":null,"score":3}, 34 characters long. The prefix up
  // to the colon takes 32, so substr(32, 34 - 32 - 1) drops the final brace and returns "3".
  prop::Resource resource = prop::NewResource(jsonUserType());
  auto filled = resource.RootProperty()->Replace(RawValue(RawValue::Table{{attribute, value}}));
  EXPECT_TRUE(filled) << attribute;
  std::string text = write(resource);
  const std::string prefix = R"({"schemas":[],"id":null,")" + attribute + "\":";
  // Text of another shape is returned whole behind a marker, so the caller's comparison fails and
  // displays it. The test also guards substr, which would throw if the text were shorter than the
  // prefix.
  if (!text.starts_with(prefix) || !text.ends_with("}"))
    return "unexpected: " + text;
  return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

TEST(Serialize, DecimalForms) {
  // The neighbouring rows fix where the notation changes: 0.000001 is written out but 0.0000001
  // becomes 1e-7, and 1e20 is written with all its digits but 1e21 becomes 1e+21. Exponents carry
  // a sign in both directions and no leading zeros, and whole numbers have no decimal point.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0, "0"},
      {0.1, "0.1"},
      {1.5e-10, "1.5e-10"},
      {-1e-100, "-1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(writtenAlone("score", value), expected) << value;
}

TEST(Serialize, IntegerAndBooleanForms) {
  // The smallest 64-bit value is formed by a subtraction because its digits without the minus sign
  // don't fit in a signed 64-bit literal.
  EXPECT_EQ(writtenAlone("loginCount", std::int64_t{-9223372036854775807 - 1}),
            "-9223372036854775808");
  EXPECT_EQ(writtenAlone("loginCount", 0), "0");
  EXPECT_EQ(writtenAlone("staff", false), "false");
  EXPECT_EQ(writtenAlone("lastSeen", "2024-02-29T23:59:59"), R"("2024-02-29T23:59:59")");
}

TEST(Serialize, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b&c", R"("a\u003cb\u0026c")"},
      {"x>y", R"("x\u003ey")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\x7f", "\"\x7f\""},
      {"tab\there\nline\rret", R"("tab\there\nline\rret")"},
      {std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x80", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"above\xf4\x90\x80\x80", R"("above\ufffd\ufffd\ufffd\ufffd")"},
      {"/slash/ stays", R"("/slash/ stays")"},
      {"", R"("")"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(writtenAlone("displayName", text), expected) << text;
}

TEST(Serialize, EmptyContainers) {
  // An assigned multi-valued attribute whose elements are all left out keeps its brackets;
  // returned-always "schemas" without elements is [].
  prop::Resource user = fixtureUser();
  // Neither address has a "display", so both become {} and the number of elements stays visible.
  EXPECT_EQ(write(user, {json::Include({"emails.display"})}),
            expand(kAlways + R"(,"emails":[{},{}]})"));
  // With nothing assigned, the single-valued id is written as null and the multi-valued schemas as
  // an empty list.
  prop::Resource empty = prop::NewResource(jsonUserType());
  EXPECT_EQ(write(empty), R"({"schemas":[],"id":null})");
}

TEST(Serialize, SchemaAndResourceTypeDocumentsMatchGoldenFiles) {
  const spec::ResourceTypePtr user = jsonUserType();
  const spec::ResourceTypePtr group = jsonGroupType();
  // The value is held by a unique_ptr, which makes Case movable but not copyable. That is why the
  // cases are a plain array: a vector filled from a braced list would have to copy them.
  struct Case {
    const char* golden;
    std::unique_ptr<json::Serializable> value;
  };
  Case cases[] = {
      {"schema_user.json", json::SchemaToSerializable(user->Schema())},
      {"schema_group.json", json::SchemaToSerializable(group->Schema())},
      {"resource_type_user.json", json::ResourceTypeToSerializable(user)},
      {"resource_type_group.json", json::ResourceTypeToSerializable(group)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto written = json::Serialize(*c.value);
    ASSERT_TRUE(written) << textOf(written.error());
    EXPECT_EQ(*written, golden(c.golden));
    // Projections do not apply to the documents.
    auto projected = json::Serialize(*c.value, {json::Include({"id"})});
    // For a user, including only "id" would cut the text down to schemas and id; here it must stay
    // the same byte for byte.
    ASSERT_TRUE(projected);
    EXPECT_EQ(*projected, *written);
  }
}

}  // namespace
}  // namespace scim::testing
