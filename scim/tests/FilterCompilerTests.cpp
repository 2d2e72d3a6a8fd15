/*
 * Runs filter texts through CompileFilter and checks the tree or the error that comes back. The
 * table test goes through compile(), which turns either outcome into one string, so trees and
 * refusals share one list of rows. The other tests call CompileFilter themselves because they need
 * the error's category or the nodes. nestedNots() and depthOf() belong together: one writes a text
 * whose tree grows along the left links, the other counts those links, and the depth test uses
 * both to pin the limit from each side.
 */
#include <scim/crud/expr/FilterCompiler.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>

#include "ScimTestSupport.hpp"

namespace scim::crud::expr {
namespace {

using scim::testing::showTree;

// The compiled tree in canonical form, or the error's text.
std::string compile(const std::string& filter) {
  // The first star below opens the result and the second the pointer it holds, so the tree belongs
  // to this local and only its text leaves the function.
  auto root = CompileFilter(filter);
  if (!root)
    return "error: " + tools::errorText(root.error());
  return showTree(**root);
}

// This is the general refusal as compile() prints it. Mismatched parentheses and bad operand paths
// have texts of their own, so a row also fixes which kind of refusal it gets.
const std::string kCompileError = "error: invalidFilter: error compiling filter";

// Spacing is not symmetric: two blanks before an operator are accepted, two after it are refused.
// Literals are hardly checked here, so tru and a lone + compile, while null is refused. A trace of
// the precedence rows: in "a pr or b pr and c pr or d pr" the "and" pairs b with c, the first "or"
// joins a to that pair, and the second "or" takes the whole of it as its left side.
TEST(FilterCompiler, EdgeTable) {
  struct Case {
    // A std::string, not a char pointer, because the last rows hold a zero byte. They pass an
    // explicit length, such as 15 for six characters, the zero and eight more; without it the text
    // would end at "a eq 1", which compiles.
    std::string filter;
    // Operators and literals appear as the filter spelled them, so EQ stays EQ and +2 keeps its
    // sign.
    std::string expected;
  } cases[] = {
      {"userName eq \"x\"", "eq(userName, \"x\")"},
      {"title pr", "pr(title)"},
      // "and" binds tighter than "or"; chains of one operator group from the left.
      {"a pr and b pr or c pr", "or(and(pr(a), pr(b)), pr(c))"},
      {"a pr or b pr and c pr", "or(pr(a), and(pr(b), pr(c)))"},
      {"(a pr and b pr or c pr)", "or(and(pr(a), pr(b)), pr(c))"},
      {"x pr and (a pr or b pr or c pr)", "and(pr(x), or(or(pr(a), pr(b)), pr(c)))"},
      {"a pr or b pr and c pr or d pr", "or(or(pr(a), and(pr(b), pr(c))), pr(d))"},
      {"a pr and b pr and c pr", "and(and(pr(a), pr(b)), pr(c))"},
      {"(a pr or b pr) and c pr", "and(or(pr(a), pr(b)), pr(c))"},
      {"not a pr and b pr", "and(not(pr(a)), pr(b))"},
      {"not a pr or b pr", "or(not(pr(a)), pr(b))"},
      {"not (a pr and b pr)", "not(and(pr(a), pr(b)))"},
      {"not(a pr and b pr)", "not(and(pr(a), pr(b)))"},
      {"not not a pr", "not(not(pr(a)))"},
      {"a pr and not b pr", "and(pr(a), not(pr(b)))"},
      {"userName EQ \"x\"", "EQ(userName, \"x\")"},
      {"title PR", "PR(title)"},
      {"a pr AND b pr Or c pr", "Or(AND(pr(a), pr(b)), pr(c))"},
      {"NOT a pr", "NOT(pr(a))"},
      {"a ne 1", "ne(a, 1)"},
      {"a co \"x\"", "co(a, \"x\")"},
      {"a sw \"x\"", "sw(a, \"x\")"},
      {"a ew \"x\"", "ew(a, \"x\")"},
      {"a gt -1.5", "gt(a, -1.5)"},
      {"a ge +2", "ge(a, +2)"},
      {"a lt 3e5", "lt(a, 3e5)"},
      {"a le 0", "le(a, 0)"},
      {"a eq true", "eq(a, true)"},
      {"a eq False", "eq(a, False)"},
      {"a eq  1", kCompileError},
      {"a  eq 1", "eq(a, 1)"},
      {"a eq null", kCompileError},
      {"a eq tru", "eq(a, tru)"},
      {"a eq +", "eq(a, +)"},
      {"n pr", kCompileError},
      {"no pr", kCompileError},
      {"notes pr", "pr(notes)"},
      {"nothing eq 1", "eq(nothing, 1)"},
      {"not pr", kCompileError},
      {"a eq \"x\"and b pr", kCompileError},
      {"a pr and(b pr)", "and(pr(a), pr(b))"},
      {"(a eq \"x\")", "eq(a, \"x\")"},
      {"(a eq 1)", "eq(a, 1)"},
      {"a eq \"x)\"", "eq(a, \"x)\")"},
      {"a eq \"\\u00e9\"", "eq(a, \"\\u00e9\")"},
      {"a eq \"y\\\"z\"", "eq(a, \"y\\\"z\")"},
      {"a eq \"\\x\"", kCompileError},
      {"a eq \"\\u00g9\"", kCompileError},
      {"a eq \"open", kCompileError},
      {"(a pr", kCompileError},
      {"(a eq 1 ", kCompileError},
      {"a pr)", "error: invalidFilter: mismatched parenthesis"},
      {"(a pr))", "error: invalidFilter: mismatched parenthesis"},
      {"((a pr))", "pr(a)"},
      {"a and b pr", "and(a, pr(b))"},
      {"a not b pr", kCompileError},
      {"", kCompileError},
      {"   ", kCompileError},
      {"a", kCompileError},
      {"a eq", kCompileError},
      {"a eqq 1", kCompileError},
      {"a pr and", kCompileError},
      {"a pr\tand b pr", kCompileError},
      {"1a pr", kCompileError},
      {"$ref eq \"x\"", "eq($ref, \"x\")"},
      {"name.givenName eq \"x\"", "eq(name / givenName, \"x\")"},
      {"urn:ietf:params:scim:schemas:core:2.0:User:userName eq \"x\"",
       "eq(urn:ietf:params:scim:schemas:core:2.0:User / userName, \"x\")"},
      // Operand paths the path compiler refuses.
      {"a..b pr", "error: invalidFilter: invalid path in filter"},
      {"a. pr", "error: invalidFilter: invalid path in filter"},
      {"urn:example:x:y pr", "error: invalidFilter: invalid path in filter"},
      // Nothing after a zero byte in the text is ignored.
      {std::string("a eq 1\0 or b pr", 15), kCompileError},
      {std::string("a pr\0x", 6), kCompileError},
      {std::string("a eq \"x\0y\"", 10), std::string("eq(a, \"x\0y\")", 12)},
  };
  // The check does not stop the test, so one wrong row still lets the rest run, and the filter
  // text tells the rows apart.
  for (const auto& c : cases)
    EXPECT_EQ(compile(c.filter), c.expected) << "filter: " << c.filter;
}

// The filters cover the three refusal texts of the table: the general one twice, the parenthesis
// and the path. errorIs must find the category beneath each of them; that it is wrapped a single
// time shows in the table's texts, where "invalidFilter" stands once.
TEST(FilterCompiler, ErrorsWrapInvalidFilterOnce) {
  for (const char* filter : {"", "a pr)", "a..b pr", "a eq null"}) {
    auto root = CompileFilter(filter);
    // This has to stop the test, since the next line reads an error that a successful result does
    // not hold.
    ASSERT_FALSE(root) << filter;
    EXPECT_TRUE(tools::errorIs(root.error(), spec::ErrInvalidFilter)) << filter;
  }
}

// The tree is or(pr(emails), not(eq(userName, "x"))).
TEST(FilterCompiler, NodeKindsOfACompiledTree) {
  auto root = CompileFilter("emails pr or not (userName eq \"x\")");
  ASSERT_TRUE(root);
  const Expression& orNode = **root;
  EXPECT_TRUE(orNode.IsLogicalOperator());
  EXPECT_TRUE(orNode.IsRootOfFilter());
  EXPECT_TRUE(orNode.ContainsFilter());
  EXPECT_TRUE(orNode.Left()->IsRelationalOperator());
  EXPECT_TRUE(orNode.Left()->Left()->IsPath());
  EXPECT_FALSE(orNode.Left()->Left()->ContainsFilter());
  // The operator "pr" takes one operand and keeps it on the left.
  EXPECT_EQ(orNode.Left()->Right(), nullptr);
  // The operand of "not" is also on the left, and the parentheses leave no node between "not" and
  // "eq".
  const Expression* eq = orNode.Right()->Left();
  EXPECT_TRUE(eq->Right()->IsLiteral());
  // The token keeps its quotes, so the text "1" and the number 1 remain different literals.
  EXPECT_EQ(eq->Right()->Token(), "\"x\"");

  // Walk: pre-order over left, right and next; the done callback after the marker's subtree.
  std::vector<std::string> visited;
  // The marker is the "not" node. Its subtree ends with the literal, which is also the last node
  // of the walk, so "done" comes last.
  orNode.Walk([&visited](const Expression& node) { visited.push_back(node.Token()); },
              orNode.Right(), [&visited] { visited.push_back("done"); });
  EXPECT_EQ(visited, (std::vector<std::string>{"or", "pr", "emails", "not", "eq", "userName",
                                               "\"x\"", "done"}));
}

// A tree of `nots` nested "not" over one predicate has nots + 2 levels.
std::string nestedNots(std::size_t nots) {
  // With two nots the text is "not not a pr" and the levels are not, not, pr and a, four in all.
  std::string filter;
  for (std::size_t i = 0; i < nots; ++i)
    filter += "not ";
  return filter + "a pr";
}

std::size_t depthOf(const Expression& root) {
  std::size_t depth = 0;
  // Following only the left links gives the full depth just for trees that are deepest on that
  // side, as those of nestedNots() are.
  for (const Expression* node = &root; node != nullptr; node = node->Left())
    ++depth;
  return depth;
}

TEST(FilterCompiler, DepthIsBounded) {
  // Two levels go to the predicate and its path, so this many nots reach the limit exactly.
  auto deepest = CompileFilter(nestedNots(kMaxFilterDepth - 2));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(depthOf(**deepest), kMaxFilterDepth);

  // The first count is one level too many; the second checks that extreme nesting still comes back
  // as an ordinary error. The explicit std::size_t gives both list entries one type, which the
  // loop needs.
  for (std::size_t nots : {kMaxFilterDepth - 1, std::size_t{100000}}) {
    auto refused = CompileFilter(nestedNots(nots));
    ASSERT_FALSE(refused) << nots;
    EXPECT_EQ(tools::errorText(refused.error()), "invalidFilter: error compiling filter") << nots;
  }

  // Parentheses make no nodes: any number of them around one predicate gives the predicate.
  const std::size_t parentheses = 100000;
  auto wrapped =
      CompileFilter(std::string(parentheses, '(') + "a pr" + std::string(parentheses, ')'));
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(showTree(**wrapped), "pr(a)");

  // A long flat chain is shallow on the left and fine.
  std::string chain = "a pr";
  // This makes 3001 predicates joined by 3000 operators; only success is checked, not the shape of
  // the tree.
  for (int i = 0; i < 3000; ++i)
    chain += " or a pr";
  EXPECT_TRUE(CompileFilter(chain));
}

}  // namespace
}  // namespace scim::crud::expr
