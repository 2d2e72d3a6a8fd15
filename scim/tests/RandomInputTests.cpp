// Seeded random filters and paths: whatever the text, compiling ends with a well-formed tree
// or an error of the compilers' own kinds, without crashing or hanging.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/spec/Errors.hpp>
#include <testing/RandomInput.hpp>
#include <tools_common/Errors.hpp>

namespace scim::crud::expr {
namespace {

using testing_support::forEachRandomInput;
using testing_support::RandomInput;

const std::vector<std::string> kFilterSeeds = {
    "userName eq \"x\"",
    "title pr",
    "a pr and b pr or c pr",
    "not (a pr and b pr)",
    "x pr and (a pr or b pr or c pr)",
    "emails.value co \"@example.com\" and not(active eq false)",
    "meta.lastModified gt \"2011-05-13T04:42:34Z\"",
    "(id ne \"2819c223\") and (userName eq \"bjensen\")",
    "urn:ietf:params:scim:schemas:core:2.0:User:userName sw \"J\\u00e9\"",
    "a eq \"x)\" or ((b ge -1.5))",
};

const std::vector<std::string> kPathSeeds = {
    "userName",
    "name.givenName",
    "emails[type eq \"work\"].value",
    "emails[type eq \"work\" and primary eq true].value",
    "urn:ietf:params:scim:schemas:core:2.0:User:userName",
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.displayName",
    "members[value eq \"a]\\\"b\"].$ref",
    "urn:a:b:c:x.y",
};

const std::vector<std::string> kTokens = {
    " ",   "(",  ")",  "[",  "]",  ".",  ":",  "\"", "\\", "\\u",  "and",  "or",
    "not", "pr", "eq", "EQ", "ne", "co", "gt", "le", "1",  "true", "null", "urn:a:b:"};

// Checks the shape a compiled filter must have, without recursion.
void expectWellFormedFilter(const Expression& root) {
  EXPECT_TRUE(root.IsOperator()) << root.Token();
  std::size_t nodes = 0;
  root.Walk(
      [&nodes](const Expression& node) {
        ++nodes;
        EXPECT_FALSE(node.IsParenthesis());
        if (node.IsOperator()) {
          ASSERT_NE(node.Left(), nullptr) << node.Token();
          if (node.IsRelationalOperator()) {
            EXPECT_TRUE(node.Left()->IsPath()) << node.Token();
            EXPECT_FALSE(node.Left()->ContainsFilter()) << node.Token();
            if (node.Right() != nullptr)
              EXPECT_TRUE(node.Right()->IsLiteral()) << node.Token();
          } else {
            // "a and b pr" joins a bare path: the scanner lets a path be followed by a
            // logical operator.
            EXPECT_FALSE(node.Left()->IsLiteral()) << node.Token();
          }
        }
      },
      nullptr, [] {});
  EXPECT_GT(nodes, 0u);
}

void expectWellFormedPath(const Expression& head) {
  EXPECT_TRUE(head.IsPath());
  std::size_t length = 0;
  for (const Expression* node = &head; node != nullptr; node = node->Next()) {
    ++length;
    if (node->IsPath())
      EXPECT_FALSE(node->Token().empty());
    else
      expectWellFormedFilter(*node);
  }
  EXPECT_LE(length, kMaxPathLength);
}

void checkFilter(const std::string& text) {
  auto root = CompileFilter(text);
  if (root)
    expectWellFormedFilter(**root);
  else
    EXPECT_TRUE(tools::errorIs(root.error(), spec::ErrInvalidFilter))
        << tools::errorText(root.error());
}

void checkPath(const std::string& text) {
  auto head = CompilePath(text);
  if (head)
    expectWellFormedPath(**head);
  else
    EXPECT_TRUE(tools::errorIs(head.error(), spec::ErrInvalidPath) ||
                tools::errorIs(head.error(), spec::ErrInvalidFilter))
        << tools::errorText(head.error());
}

class RandomInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* urn :
         {"urn:ietf:params:scim:schemas:core:2.0:User",
          "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User", "urn:a:b", "urn:a:b:c"})
      RegisterURN(urn);
  }
};

TEST_F(RandomInputTest, MutatedFilters) {
  forEachRandomInput(0x5c1f11e5, [](RandomInput& input) {
    checkFilter(input.mutate(input.pick(kFilterSeeds), kTokens));
  });
}

TEST_F(RandomInputTest, MutatedPaths) {
  forEachRandomInput(0x5c1a7a75, [](RandomInput& input) {
    checkPath(input.mutate(input.pick(kPathSeeds), kTokens));
  });
}

TEST_F(RandomInputTest, RandomBytes) {
  forEachRandomInput(0x5c1b7e5, [](RandomInput& input) {
    const std::string text = input.bytes(64);
    checkFilter(text);
    checkPath(text);
  });
}

}  // namespace
}  // namespace scim::crud::expr
