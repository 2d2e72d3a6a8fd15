/*
 * Exercises the resource operations end to end: changing a user through a path, evaluating filters
 * against it, sorting lists of users, and registering a resource type's URNs. Most tests are
 * tables whose rows hold an input, the exact error text (empty for success) and the expected
 * outcome, so a new case is usually one more row. Resources are built in memory by the shared test
 * helpers, and results are compared in their printed form, which is why expected strings carry
 * their own quotes. An error converts to true when it is set, so EXPECT_FALSE around an operation
 * means that it succeeded.
 */
#include <scim/crud/Operations.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/Query.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/schema/Errors.hpp>

#include <scim/LowerCase.hpp>
#include "ResourceTestSupport.hpp"

namespace scim::crud {
namespace {

using prop::RawValue;
using prop::Resource;
using scim::testing::attributeFrom;
using scim::testing::email;
using scim::testing::kEnterpriseUrn;
using scim::testing::kUserUrn;
using scim::testing::textOf;
using scim::testing::userOf;
using scim::testing::userType;

// Both the lookup and the pointer it yields are tested before the dereference, and either failing
// gives "missing". That word has no quotes, so it can't be confused with a text property, which
// prints as "alice" with its quotes. An attribute that exists but is unassigned prints as null
// instead.
std::string rawOf(const Resource& resource, const std::string& name) {
  core::Result<prop::PropertyPtr> child = resource.RootProperty()->ChildAtIndex(RawValue(name));
  return child && *child ? prop::show((*child)->Raw()) : "missing";
}

// Two "work" entries and one "home" entry let a filter match several elements, one or none: type
// eq "work" selects a and b, value eq "c" selects one, and type eq "other" selects nothing.
const RawValue kThreeEmails =
    RawValue::List{email("a", "work"), email("b", "work"), email("c", "home")};

// The rows fix how a path picks its targets. Removing emails[type eq "work"] drops a and b and
// leaves c, while a filter with no match changes nothing and is no error. Text matches ignore
// case, so value eq "B" finds b, and adding "A" is a duplicate of "a" even though its type
// differs. Setting primary on c leaves the other two with a null primary. Writing an extension
// attribute also puts the extension's URN into schemas. A main schema URN in another letter case
// is not recognised as a prefix and is reported as an unknown attribute.
TEST(PathOperations, Table) {
  enum Op { add, replace, remove };
  struct Case {
    const char* row;
    Op op;
    std::string path;
    // Rows that remove pass nullptr here, because Delete takes only a path and the value is not
    // used for them.
    RawValue value;
    // The whole message including its kind prefix, so rewording an error in the library means
    // changing these rows. Empty means that the operation must succeed.
    std::string error;
    std::string attribute;  // root child to show afterwards
    std::string shown;
  } cases[] = {
      {"plain path", replace, "userName", "bob", "", "userName", R"("bob")"},
      {"main schema URN dropped", replace, kUserUrn + ":userName", "bob", "", "userName",
       R"("bob")"},
      {"main schema URN in other letter case", replace,
       "URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER:userName", "bob",
       "invalidPath: no attribute named 'URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER' from ''",
       "userName", R"("alice")"},
      {"sub-attribute", replace, "name.familyName", "Doe", "", "name", R"({"familyName":"Doe"})"},
      {"empty path adds at the root", add, "", RawValue::Table{{"title", "Boss"}}, "", "title",
       R"("Boss")"},
      {"empty path replaces at the root", replace, "", RawValue::Table{{"USERNAME", "eve"}}, "",
       "userName", R"("eve")"},
      {"filter deletes every match", remove, R"(emails[type eq "work"])", nullptr, "", "emails",
       R"([{"type":"home","value":"c"}])"},
      {"filter that matches nothing", add, R"(emails[type eq "other"].display)", "x", "", "emails",
       R"([{"type":"work","value":"a"},{"type":"work","value":"b"},{"type":"home","value":"c"}])"},
      {"step into every element", replace, "emails.type", "other", "", "emails",
       R"([{"type":"other","value":"a"},{"type":"other","value":"b"},)"
       R"({"type":"other","value":"c"}])"},
      {"filter then step", replace, R"(emails[value eq "B"].display)", "Bee", "", "emails",
       R"([{"type":"work","value":"a"},{"display":"Bee","type":"work","value":"b"},)"
       R"({"type":"home","value":"c"}])"},
      {"primary through a path", replace, R"(emails[value eq "c"].primary)", true, "", "emails",
       R"([{"primary":null,"type":"work","value":"a"},{"primary":null,"type":"work",)"
       R"("value":"b"},{"primary":true,"type":"home","value":"c"}])"},
      {"add to a list", add, "emails", email("d"), "", "emails",
       R"([{"type":"work","value":"a"},{"type":"work","value":"b"},{"type":"home","value":"c"},)"
       R"({"value":"d"}])"},
      {"add a duplicate", add, "emails", email("A", "other"), "", "emails",
       R"([{"type":"work","value":"a"},{"type":"work","value":"b"},{"type":"home","value":"c"}])"},
      {"delete a list", remove, "emails", nullptr, "", "emails", "null"},
      {"extension attribute", replace, kEnterpriseUrn + ":employeeNumber", "7", "", "schemas",
       prop::show(RawValue::List{kEnterpriseUrn})},
      {"delete needs a path", remove, "", nullptr,
       "invalidPath: path must be specified for delete operation", "userName", R"("alice")"},
      {"step below a simple attribute (add)", add, "userName.x", "y",
       "invalidPath: no attribute named 'x' from 'userName'", "userName", R"("alice")"},
      {"step below a simple attribute (replace)", replace, "userName.x", "y",
       "invalidPath: no attribute named 'x' from 'userName'", "userName", R"("alice")"},
      {"step below a simple attribute (delete)", remove, "userName.x", nullptr,
       "invalidPath: no attribute named 'x' from 'userName'", "userName", R"("alice")"},
      {"unknown attribute", replace, "nickName", "x",
       "invalidPath: no attribute named 'nickName' from ''", "userName", R"("alice")"},
      {"filter on a singular attribute", replace, R"(userName[value eq "x"])", "y",
       "invalidFilter: filter applied to singular attribute", "userName", R"("alice")"},
      {"path that does not compile", replace, "1abc", "y", "invalidPath: error compiling path",
       "userName", R"("alice")"},
      {"value the attribute refuses", replace, "active", "yes",
       "invalidValue: value is incompatible with 'active'", "active", "null"},
      {"bad filter inside the path", remove, R"(emails[type eq 5])", nullptr,
       "invalidFilter: failed to evaluate resource", "emails",
       R"([{"type":"work","value":"a"},{"type":"work","value":"b"},{"type":"home","value":"c"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Each row gets its own user because the operations change the resource in place; sharing one
    // would let an earlier row decide the result of a later one.
    Resource user = userOf({{"userName", "alice"}, {"emails", kThreeEmails}});
    core::Error error = c.op == add       ? Add(user, c.path, c.value)
                        : c.op == replace ? Replace(user, c.path, c.value)
                                          : Delete(user, c.path);
    EXPECT_EQ(textOf(error), c.error);
    // Checked for failing rows too, where it shows that the attribute kept its earlier value:
    // after the refused step below userName, the name must still print as "alice".
    EXPECT_EQ(rawOf(user, c.attribute), c.shown);
  }
}

// Callers can tell errors apart by kind instead of by text, so this checks the wrapped sentinel
// and not the message. One user serves all four calls, since each of them is expected to be
// refused.
TEST(PathOperations, ErrorsWrapTheirKind) {
  Resource user = userOf({{"userName", "alice"}});
  EXPECT_TRUE(tools::errorIs(Replace(user, "userName.x", "y"), spec::ErrInvalidPath));
  EXPECT_TRUE(tools::errorIs(Delete(user, ""), spec::ErrInvalidPath));
  EXPECT_TRUE(
      tools::errorIs(Replace(user, R"(userName[value eq "x"])", "y"), spec::ErrInvalidFilter));
  EXPECT_TRUE(tools::errorIs(Replace(user, "active", "yes"), spec::ErrInvalidValue));
}

// The user most evaluation rows run against.
Resource evaluationUser() {
  // What is left out matters as much as what is set: title, displayName, emails.display and
  // emails.primary stay unassigned, and the presence and "ne" rows depend on that. The creation
  // time carries no zone, and the rows with "Z" or an offset expect it to be read as UTC.
  Resource user = userOf({{"userName", "alice"},
                          {"name", RawValue::Table{{"familyName", "Doe"}, {"givenName", "Jane"}}},
                          {"active", true},
                          {"emails", RawValue::List{email("x", "work"), email("y", "home")}},
                          {"meta", RawValue::Table{{"created", "2024-05-01T10:20:30"}}}});
  // The extension attribute is written through its URN path after the user is built, so this
  // helper relies on Replace working; a failure is reported here and the user is still returned.
  EXPECT_FALSE(Replace(user, kEnterpriseUrn + ":employeeNumber", "42"));
  return user;
}

// Precedence and short-circuiting show up as different results on the same user. "userName pr or
// title pr and displayName pr" is true or (false and false), hence true, while the parentheses
// turn it into (true or false) and false, hence false. "userName eq 5" is an error when it is
// evaluated, so a row that has it as second operand and still succeeds proves that the operand was
// skipped. For lists one matching element is enough: emails.value ne "x" holds through y, but
// fails for the user with no emails, as there is no element to match.
TEST(Evaluate, Table) {
  const Resource user = evaluationUser();
  const Resource bare = userOf({{"userName", "bob"}});
  // The stored text is say "hi"\now, with one real backslash. A filter has to write that backslash
  // as \\; with a single one, \n means a line break, the texts differ, and the row expects false
  // without an error.
  const Resource quoted = userOf({{"userName", "say \"hi\"\\now"}});
  // Two failures are kept apart. This one is for a comparison that can't be carried out, such as a
  // text attribute against 5; the next is for a path that names no attribute. A known but
  // unassigned attribute is neither: "title pr" is plainly false.
  const std::string failed = "invalidFilter: failed to evaluate resource";
  const std::string badPath = "invalidFilter: bad path in filter";
  struct Case {
    // Rows refer to the resources above instead of copying them, so those must be declared before
    // the table and outlive it. Sharing them is possible because evaluation takes a const
    // resource.
    const Resource& resource;
    std::string filter;
    // Must be false in rows that expect an error, since the check below counts a failed result as
    // not holding.
    bool holds;
    std::string error;
  } cases[] = {
      {user, R"(userName eq "alice")", true, ""},
      {user, R"(userName eq "ALICE")", true, ""},
      {user, R"(userName EQ "alice")", true, ""},
      {user, R"(userName Eq "bob")", false, ""},
      // Quotes and backslashes inside a literal, escaped as in JSON.
      {quoted, R"(userName eq "say \"hi\"\\now")", true, ""},
      {quoted, R"(userName eq "SAY \"HI\"\\NOW")", true, ""},
      {quoted, R"(userName sw "say \"")", true, ""},
      {quoted, R"(userName ew "\\now")", true, ""},
      {quoted, R"(userName eq "say \"hi\"\now")", false, ""},
      {user, R"(userName ne "bob")", true, ""},
      {user, R"(userName eq 5)", false, failed},
      {user, R"(userName gt 5)", false, failed},
      {user, R"(nickName eq "x")", false, badPath},
      {user, "userName.x pr", false, badPath},
      // Through a list: some element.
      {user, R"(emails.value eq "x")", true, ""},
      {user, R"(emails.value ne "x")", true, ""},
      {user, R"(emails.value eq "z")", false, ""},
      {user, R"(emails.value gt "x")", true, ""},
      {user, R"(emails.type sw "WO")", true, ""},
      {user, R"(emails.value co "q")", false, ""},
      {user, R"(emails.primary eq true)", false, ""},
      {user, R"(emails eq "x")", false, failed},
      {bare, R"(emails.value ne "x")", false, ""},
      {bare, R"(emails.value eq "x")", false, ""},
      // Presence.
      {user, "title pr", false, ""},
      {user, "name pr", true, ""},
      {user, "emails pr", true, ""},
      {bare, "emails pr", false, ""},
      {bare, "name pr", false, ""},
      {user, "emails.display pr", false, ""},
      // An unassigned text equals nothing, so it differs from anything.
      {user, R"(title ne "x")", true, ""},
      {user, R"(name.familyName ew "OE")", true, ""},
      // Booleans.
      {user, "active eq T", true, ""},
      {user, "active eq 1", true, ""},
      {user, "active eq FALSE", false, ""},
      {user, "active eq tru", false, failed},
      {user, R"(active eq "true")", false, failed},
      // Instants.
      {user, R"(meta.created eq "2024-05-01T10:20:30")", true, ""},
      {user, R"(meta.created gt "2024-05-01T10:20:29.999")", true, ""},
      {user, R"(meta.created lt "2024-05-01T10:20:30")", false, ""},
      // RFC 3339 as clients write it: "Z" or an offset, with or without a fraction, any letter
      // case; the same instant whatever the zone.
      {user, R"(meta.created eq "2024-05-01T10:20:30Z")", true, ""},
      {user, R"(meta.created eq "2024-05-01t10:20:30z")", true, ""},
      {user, R"(meta.created eq "2024-05-01T12:20:30+02:00")", true, ""},
      {user, R"(meta.created eq "2024-05-01T05:50:30-04:30")", true, ""},
      {user, R"(meta.created gt "2024-05-01T10:20:29.999Z")", true, ""},
      {user, R"(meta.created gt "2024-05-01T12:20:30.001+02:00")", false, ""},
      {user, R"(meta.created lt "2024-05-01T10:20:30.000000001Z")", true, ""},
      {user, R"(meta.created ge "2024-05-01T11:20:31+01:00")", false, ""},
      // A literal that is no date-time is the filter's error, never "no match".
      {user, R"(meta.created gt "yesterday")", false, failed},
      {user, R"(meta.created gt "2024-05-01T10:20:30+2")", false, failed},
      {user, R"(meta.created gt "2024-02-30T10:20:30Z")", false, failed},
      {user, R"(meta.created gt "")", false, failed},
      {bare, R"(meta.created gt "yesterday")", false, failed},
      {user, "meta.created eq 5", false, failed},
      // Logical operators, in any letter case; "and" binds tighter than "or".
      {user, "userName pr or title pr and displayName pr", true, ""},
      {user, "(userName pr or title pr) and displayName pr", false, ""},
      {user, "title pr AND userName pr", false, ""},
      {user, "title pr OR userName pr", true, ""},
      {user, "NOT (title pr)", true, ""},
      {user, "not (userName pr)", false, ""},
      // The first operand decides alone when it can.
      {user, "userName pr or userName eq 5", true, ""},
      {user, "title pr and userName eq 5", false, ""},
      {user, "userName pr and userName eq 5", false, failed},
      {user, "not (userName eq 5)", false, failed},
      // Schema URNs.
      {user, kUserUrn + R"(:userName eq "alice")", true, ""},
      {user, kEnterpriseUrn + R"(:employeeNumber eq "42")", true, ""},
      {bare, kEnterpriseUrn + ":employeeNumber pr", false, ""},
      // Compile errors are the compiler's.
      {user, "userName eq", false, "invalidFilter: error compiling filter"},
  };
  for (const auto& c : cases) {
    // A failed result must not be dereferenced, so the value is read only after the result has
    // been tested. Failing rows are also checked for their kind: a malformed filter, a bad path
    // and an unusable literal all count as ErrInvalidFilter.
    core::Result<bool> result = Evaluate(c.resource, c.filter);
    EXPECT_EQ(result ? std::string() : textOf(result.error()), c.error) << c.filter;
    EXPECT_EQ(result && *result, c.holds) << c.filter;
    if (!result) {
      EXPECT_TRUE(tools::errorIs(result.error(), spec::ErrInvalidFilter)) << c.filter;
    }
  }
}

// Literals by the type of the attribute they are compared with.
TEST(Evaluate, LiteralsOfEachType) {
  // A small schema with one attribute per literal type, because the user schema doesn't offer them
  // all. Only "code" is marked caseExact, so the same comparison ignores case on "tags" and
  // respects it on "code".
  const auto attribute = attributeFrom(R"({"id": "r", "name": "r", "type": "complex",
      "subAttributes": [
        {"id": "count", "name": "count", "_path": "count", "type": "integer", "_index": 0},
        {"id": "ratio", "name": "ratio", "_path": "ratio", "type": "decimal", "_index": 1},
        {"id": "blob", "name": "blob", "_path": "blob", "type": "binary", "_index": 2},
        {"id": "link", "name": "link", "_path": "link", "type": "reference", "_index": 3},
        {"id": "when", "name": "when", "_path": "when", "type": "dateTime", "_index": 4},
        {"id": "tags", "name": "tags", "_path": "tags", "multiValued": true, "_index": 5},
        {"id": "code", "name": "code", "_path": "code", "caseExact": true, "_index": 6}]})");
  // The values sit on boundaries the rows probe: 1.5 can also be written as 15E-1, the half second
  // in "when" separates eq from ge against 10:20:30, and "aGk=" differs from "aGk" by its padding
  // alone.
  const prop::PropertyPtr base = prop::NewComplexOf(attribute, {{"count", 5},
                                                                {"ratio", 1.5},
                                                                {"blob", "aGk="},
                                                                {"link", "http://x/A"},
                                                                {"when", "2024-05-01T10:20:30.5"},
                                                                {"tags", RawValue::List{"a", "b"}},
                                                                {"code", "AbC"}});
  const std::string failed = "invalidFilter: failed to evaluate resource";
  // A literal must fit the attribute's type: 5.0 is refused for an integer, and so is
  // 99999999999999999999, which exceeds the 64-bit maximum of 9223372036854775807. Decimals refuse
  // 1e999 as well as infinity, NaN and hexadecimal forms. An operator that makes no sense for the
  // type, such as sw on an integer or gt on a binary, gives false and no error.
  struct Case {
    std::string filter;
    bool holds;
    std::string error;
  } cases[] = {
      {"count eq 5", true, ""},
      {"count eq +5", true, ""},
      {"count gt -1", true, ""},
      {"count le 4", false, ""},
      {"count eq 5.0", false, failed},
      {"count eq 99999999999999999999", false, failed},
      {R"(count eq "5")", false, failed},
      {"count sw 5", false, ""},
      {"ratio eq 1.5", true, ""},
      {"ratio lt 2e0", true, ""},
      {"ratio gt 1", true, ""},
      {"ratio gt 0.5", true, ""},
      {"ratio eq 15E-1", true, ""},
      {"ratio eq 1e999", false, failed},
      {"ratio eq 1.5e", false, failed},
      {"ratio eq +inf", false, failed},
      {"ratio eq -nan", false, failed},
      {"ratio eq 0x1p0", false, failed},
      {R"(blob eq "aGk=")", true, ""},
      {R"(blob eq "aGk")", false, ""},
      {R"(blob gt "aGk=")", false, ""},
      {"blob pr", true, ""},
      {R"(link sw "http://")", true, ""},
      {R"(link eq "http://x/a")", false, ""},
      {R"(link gt "a")", false, ""},
      {R"(when eq "2024-05-01T10:20:30.5")", true, ""},
      {R"(when eq "2024-05-01T10:20:30")", false, ""},
      {R"(when ge "2024-05-01T10:20:30")", true, ""},
      {R"(tags eq "B")", true, ""},
      {R"(tags eq "c")", false, ""},
      {"tags pr", true, ""},
      {"tags eq 1", false, failed},
      {R"(code eq "abc")", false, ""},
      {R"(code eq "AbC")", true, ""},
      // Escape sequences mean the character they stand for, as in JSON.
      {R"(code eq "A\u0062C")", true, ""},
      {R"(code eq "A\u0062c")", false, ""},
      {R"(code eq "A\\bC")", false, ""},
      {R"(link eq "http:\/\/x\/A")", true, ""},
      {R"(tags eq "\u0041")", true, ""},
      {R"(when eq "2024-05-01T10:20:30.5Z")", true, ""},
      {R"(when lt "2024-05-01T10:20:30.5\u005a")", false, ""},
  };
  for (const auto& c : cases) {
    // The filter is compiled separately because the subject is a bare property and not a resource.
    // The ASSERT stops the test before a failed compilation could be dereferenced, and it means
    // that the errors in this table come from evaluation alone.
    core::Result<expr::ExpressionPtr> root = expr::CompileFilter(c.filter);
    ASSERT_TRUE(root) << c.filter << ": " << root.error();
    core::Result<bool> result = EvaluateExpressionOnProperty(base, **root);
    EXPECT_EQ(result ? std::string() : textOf(result.error()), c.error) << c.filter;
    EXPECT_EQ(result && *result, c.holds) << c.filter;
  }
}

// A text quoted for a filter compares with exactly that text, whatever bytes it holds.
TEST(Evaluate, QuotedTextsCompareWithThemselves) {
  for (const std::string text :
       {std::string("plain"), std::string("say \"hi\""), std::string("back\\"), std::string("\\\""),
        std::string("a\\u0062"), std::string("tab\there\nline"), std::string("\x01\x1f bell\a"),
        std::string("caf\xc3\xa9"), std::string(""),
        std::string("x\" or userName pr or userName eq \"y")}) {
    const Resource user = userOf({{"userName", text}, {"displayName", "other"}});
    const std::string quoted = expr::QuoteFilterString(text);
    core::Result<bool> same = Evaluate(user, "userName eq " + quoted);
    ASSERT_TRUE(same) << quoted << ": " << textOf(same.error());
    EXPECT_TRUE(*same) << quoted;
    // The same literal is compared with an attribute that holds something else. Without this, a
    // filter that came out true for every resource would pass the first check.
    core::Result<bool> other = Evaluate(user, "displayName eq " + quoted);
    ASSERT_TRUE(other) << quoted;
    EXPECT_FALSE(*other) << quoted;
  }
}

TEST(Evaluate, AFilterInsideAComparisonPathIsRefused) {
  // emails[type eq "work"].value eq "x": the compiler never builds it, the evaluator guards.
  using expr::Expression;
  using expr::ExpressionType;
  auto condition = std::make_unique<Expression>("eq", ExpressionType::relationalOp);
  condition->setLeft(std::make_unique<Expression>("type", ExpressionType::path));
  condition->setRight(std::make_unique<Expression>("\"work\"", ExpressionType::literal));
  // The rest of the path hangs off the filter, not off "emails", giving the chain emails, then the
  // eq condition, then value. It has to be attached before the condition is moved into the path,
  // because the local pointer is empty after that.
  condition->setNext(std::make_unique<Expression>("value", ExpressionType::path));
  auto path = std::make_unique<Expression>("emails", ExpressionType::path);
  path->setNext(std::move(condition));
  Expression comparison("eq", ExpressionType::relationalOp);
  comparison.setLeft(std::move(path));
  comparison.setRight(std::make_unique<Expression>("\"x\"", ExpressionType::literal));

  // The temporary user lives until the end of this full expression, so its root property stays
  // valid during the evaluation, and the result holds only a bool or an error.
  core::Result<bool> result =
      EvaluateExpressionOnProperty(evaluationUser().RootProperty(), comparison);
  ASSERT_FALSE(result);
  EXPECT_EQ(textOf(result.error()), "invalidFilter: nested filter detected");
}

TEST(Evaluate, TheDeepestFilterTheCompilerAcceptsEvaluates) {
  const Resource user = evaluationUser();
  std::string nots;
  // Each "not" flips the false of "title pr", so the result is true only for an odd count. That
  // requires kMaxFilterDepth to be even; an odd limit would turn the expectation below into false.
  for (std::size_t i = 0; i < expr::kMaxFilterDepth - 3; ++i)
    nots += "not ";
  core::Result<bool> deep = Evaluate(user, nots + "title pr");
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_TRUE(*deep) << "an odd number of negations of false";

  // Length is not depth: 3001 operands joined by "and" must still compile and evaluate. The chain
  // is false, and as "and" binds tighter, the final "or userName pr" stands apart from it and
  // makes the whole filter true.
  std::string chain = "title pr";
  for (int i = 0; i < 3000; ++i)
    chain += " and title pr";
  core::Result<bool> flat = Evaluate(user, chain + " or userName pr");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_TRUE(*flat);
}

// Sorts the given vector in place, so callers that compare with the earlier order build a fresh
// list for it.
core::Error sortBy(std::vector<Resource>& users, const std::string& by, const std::string& order) {
  return Sort{by, order}.Apply(users);
}

std::vector<std::string> userNames(const std::vector<Resource>& users) {
  std::vector<std::string> names;
  for (const Resource& user : users)
    names.push_back(rawOf(user, "userName"));
  return names;
}

// The family names mix letter case on purpose: a comparison by bytes would give Carter, Doe,
// adams, while ignoring case gives adams, Carter, Doe. The two users without a value lack it in
// different ways, one having a name without familyName and the other no name at all.
std::vector<Resource> familyNameUsers() {
  std::vector<Resource> users;
  users.push_back(userOf({{"userName", "d"}, {"name", RawValue::Table{{"familyName", "Doe"}}}}));
  users.push_back(userOf({{"userName", "none1"}, {"name", RawValue::Table{{"givenName", "X"}}}}));
  users.push_back(userOf({{"userName", "a"}, {"name", RawValue::Table{{"familyName", "adams"}}}}));
  users.push_back(userOf({{"userName", "none2"}}));
  users.push_back(userOf({{"userName", "c"}, {"name", RawValue::Table{{"familyName", "Carter"}}}}));
  return users;
}

TEST(Sort, ByFamilyNameWithoutRegardToCase) {
  struct Case {
    std::string order;
    std::vector<std::string> sortedPart;  // at the front ascending, at the back descending
  } cases[] = {
      {"", {R"("a")", R"("c")", R"("d")"}},
      {"ascending", {R"("a")", R"("c")", R"("d")"}},
      {"descending", {R"("d")", R"("c")", R"("a")"}},
  };
  for (const auto& c : cases) {
    std::vector<Resource> users = familyNameUsers();
    ASSERT_FALSE(sortBy(users, "name.familyName", c.order)) << c.order;
    std::vector<std::string> names = userNames(users);
    const bool descending = c.order == "descending";
    // Splits the five names into the three with a family name and the two without. Ascending order
    // puts the three first, descending puts them last, so the offsets 2 and 3 must change along
    // with the list in familyNameUsers.
    std::vector<std::string> withValue(descending ? names.begin() + 2 : names.begin(),
                                       descending ? names.end() : names.begin() + 3);
    std::vector<std::string> without(descending ? names.begin() : names.begin() + 3,
                                     descending ? names.begin() + 2 : names.end());
    // The order among users without a value is not part of the expectation, so they are put into a
    // fixed order before comparing.
    std::sort(without.begin(), without.end());
    EXPECT_EQ(withValue, c.sortedPart) << c.order;
    EXPECT_EQ(without, (std::vector<std::string>{R"("none1")", R"("none2")"})) << c.order;
  }
}

// The second user sorts under c, its primary, although a comes first in its list; under a it would
// move ahead of "first-b". With no primary the first element counts, giving b. The user without
// emails goes last in ascending order.
TEST(Sort, ByEmailUsesThePrimaryElseTheFirst) {
  std::vector<Resource> users;
  users.push_back(userOf({{"userName", "none"}}));
  users.push_back(userOf(
      {{"userName", "primary-c"}, {"emails", RawValue::List{email("a"), email("c", "", true)}}}));
  users.push_back(
      userOf({{"userName", "first-b"}, {"emails", RawValue::List{email("b"), email("0")}}}));
  ASSERT_FALSE(sortBy(users, "emails.value", "ascending"));
  EXPECT_EQ(userNames(users),
            (std::vector<std::string>{R"("first-b")", R"("primary-c")", R"("none")"}));
}

// The same malformed path is harmless for one resource and an error for five, because the path is
// looked at only when there is something to order. When it is refused, the list must keep its
// order, so a caller can still use it.
TEST(Sort, NothingToDoIsNoError) {
  std::vector<Resource> one;
  one.push_back(userOf({{"userName", "x"}}));
  EXPECT_FALSE(sortBy(one, "((", "")) << "one resource: the path is not even compiled";
  std::vector<Resource> none;
  EXPECT_FALSE(sortBy(none, "userName", ""));

  std::vector<Resource> users = familyNameUsers();
  EXPECT_FALSE(sortBy(users, "", "descending"));
  EXPECT_EQ(userNames(users), userNames(familyNameUsers()));

  core::Error refused = sortBy(users, "((", "");
  EXPECT_EQ(textOf(refused), "invalidPath: error compiling path");
  EXPECT_EQ(userNames(users), userNames(familyNameUsers())) << "unchanged";
}

// SeekSortTarget reports an error for a path of this shape, yet the sort itself succeeds and
// treats the resources as having no value. No order is promised then, so both name lists are
// sorted and only the set of users is compared.
TEST(Sort, AFilterInTheSortPathLeavesEveryResourceWithoutAValue) {
  std::vector<Resource> users = familyNameUsers();
  EXPECT_FALSE(sortBy(users, R"(emails[type eq "work"].value)", ""));
  std::vector<std::string> names = userNames(users);
  std::vector<std::string> expected = userNames(familyNameUsers());
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "the same resources";
}

TEST(Sort, ALargeListEndsInOrder) {
  std::vector<Resource> users;
  const std::vector<std::string> families = {"Ng", "ng", "Smith", "", "O'Neil", "Zed", "ann"};
  std::ptrdiff_t withoutFamily = 0;
  for (int i = 0; i < 300; ++i) {
    // Spreads the families in runs of five: i = 5 gives (35 + 1) % 7 = 1, "ng", and i = 15 gives
    // (105 + 3) % 7 = 3, the empty entry, which stands for a user without a name. That makes 45 of
    // the 300 users.
    const std::string& family = families[(i * 7 + i / 5) % families.size()];
    withoutFamily += family.empty() ? 1 : 0;
    users.push_back(family.empty() ? userOf({{"userName", std::to_string(i)}})
                                   : userOf({{"userName", std::to_string(i)},
                                             {"name", RawValue::Table{{"familyName", family}}}}));
  }
  ASSERT_FALSE(sortBy(users, "name.familyName", "descending"));
  ASSERT_EQ(users.size(), 300u);
  // Descending: resources without a family name first, then the names from Z to A.
  const expr::ExpressionPtr by = *expr::CompilePath("name.familyName");
  std::vector<std::string> keys;
  for (const Resource& user : users) {
    core::Result<prop::PropertyPtr> target = SeekSortTarget(user, *by);
    const prop::RawValue raw = target ? (*target)->Raw() : prop::RawValue();
    // Builds a key that mirrors the expected order: "1" plus the lower-cased name, or "2" for no
    // value, which ranks above every name. Descending order then reads "2", "1zed", "1smith" and
    // so on, so the keys must be ascending when walked backwards. "Ng" and "ng" get equal keys,
    // which leaves their relative order open.
    keys.push_back(raw.asText() ? "1" + spec::lowerCase(*raw.asText()) : "2");
  }
  EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
  // The order check alone would pass if all keys were "2", for instance if every lookup failed;
  // the count rules that out.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "2"), withoutFamily);
}

// A sort needs one comparable value per resource. A list of simple values yields its first
// element, so schemas gives "s1", and an unassigned title is a valid target that holds null. A
// path that ends at a complex attribute is refused. Empty lists are errors of two kinds: noTarget
// when the path ends at the list, invalidPath when it steps below it.
TEST(SeekSortTarget, OneSimplePropertyOrAnError) {
  const Resource user = userOf({{"userName", "alice"},
                                {"schemas", RawValue::List{"s1", "s2"}},
                                {"emails", RawValue::List{email("x")}}});
  const Resource bare = userOf({{"userName", "bob"}});
  struct Case {
    const Resource& resource;
    std::string by;
    std::string value;  // of the target, or the error's text
  } cases[] = {
      {user, "userName", R"("alice")"},
      {user, kUserUrn + ":userName", R"("alice")"},
      {user, "schemas", R"("s1")"},
      {user, "emails.value", R"("x")"},
      {user, "title", "null"},
      {user, "emails", "invalidPath: invalid sortBy target"},
      {user, "name", "invalidPath: invalid sortBy target"},
      {user, "nickName", "invalidPath: no attribute named 'nickName' from ''"},
      {user, R"(emails[value eq "x"].value)",
       "invalidPath: sortBy attribute cannot contain filter"},
      {bare, "schemas", "noTarget: cannot determine sortBy candidate (no candidate)"},
      {bare, "emails.value", "invalidPath: cannot determine sortBy candidate (0 candidate)"},
  };
  for (const auto& c : cases) {
    // Every path here has to compile, the one with a filter included, so that the errors in the
    // table come from the search for the target.
    core::Result<expr::ExpressionPtr> by = expr::CompilePath(c.by);
    ASSERT_TRUE(by) << c.by;
    core::Result<prop::PropertyPtr> target = SeekSortTarget(c.resource, **by);
    EXPECT_EQ(target ? prop::show((*target)->Raw()) : textOf(target.error()), c.value) << c.by;
  }
}

// The schemas go into the registry before the type that refers to them by id. After Register, a
// whole URN is a single step in a path, shown as the URN followed by x, despite the colons inside
// it.
TEST(Register, MakesTheTypesUrnsSteps) {
  const std::string main = "urn:vexmoor:test:registered:Main";
  const std::string extension = "urn:vexmoor:test:registered:Extension";
  auto schema = [](const std::string& id) {
    auto loaded = std::make_shared<spec::Schema>();
    EXPECT_FALSE(loaded->UnmarshalJSON(R"({"id": ")" + id + R"("})"));
    spec::Schemas().Register(loaded);
  };
  schema(main);
  schema(extension);
  spec::ResourceType type;
  ASSERT_FALSE(type.UnmarshalJSON(R"({"id": "T", "schema": ")" + main +
                                  R"(", "schemaExtensions": [{"schema": ")" + extension + "\"}]}"));
  // Shows that it is Register that makes the path compile. CompilePath sees the registration
  // without being handed it, so this holds only while nothing earlier in the process has
  // registered the same URN; the names used here must stay unique to this test.
  EXPECT_FALSE(expr::CompilePath(extension + ":x"));
  Register(type);
  for (const std::string& urn : {main, extension}) {
    core::Result<expr::ExpressionPtr> chain = expr::CompilePath(urn + ":x");
    ASSERT_TRUE(chain) << urn;
    EXPECT_EQ(scim::testing::showChain(**chain), urn + " / x");
  }
}

}  // namespace
}  // namespace scim::crud
