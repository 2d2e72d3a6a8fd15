// Seeded random filters and paths: whatever the text, compiling ends with a well-formed tree
// or an error of the compilers' own kinds, without crashing or hanging; evaluating them on a
// user, and changing or sorting users through them, ends in a result or an engine error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/Operations.hpp>
#include <scim/crud/Query.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/schema/Errors.hpp>
#include <testing/RandomInput.hpp>
#include <tools_common/Errors.hpp>

#include "ResourceTestSupport.hpp"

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
            if (node.Right() != nullptr) {
              EXPECT_TRUE(node.Right()->IsLiteral()) << node.Token();
            }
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

// Filters and paths over the attributes of the fixtures' User.
const std::vector<std::string> kUserFilterSeeds = {
    "userName eq \"alice\" and emails.value ne \"x\"",
    "emails.type sw \"wo\" or not (title pr)",
    "active eq T and meta.created gt \"2024-05-01T10:20:29\"",
    "name.familyName ew \"oe\" or emails.primary eq true",
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.value pr",
};
const std::vector<std::string> kUserPathSeeds = {
    "emails[type eq \"work\"].value",
    "emails[value eq \"y\"].primary",
    "name.familyName",
    "urn:ietf:params:scim:schemas:core:2.0:User:emails.display",
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager",
};

prop::Resource randomUser() {
  return scim::testing::userOf(
      {{"userName", "alice"},
       {"name", prop::RawValue::Table{{"familyName", "Doe"}}},
       {"active", true},
       {"emails", prop::RawValue::List{scim::testing::email("x", "work", true),
                                       scim::testing::email("y", "home")}},
       {"meta", prop::RawValue::Table{{"created", "2024-05-01T10:20:30"}}}});
}

prop::RawValue randomValue(RandomInput& input) {
  switch (input.below(6)) {
    case 0:
      return nullptr;
    case 1:
      return input.oneIn(2);
    case 2:
      return static_cast<std::int64_t>(input.below(100));
    case 3:
      return prop::RawValue::Table{{"value", "v"}, {"type", "work"}, {"primary", true}};
    case 4:
      return prop::RawValue::List{"a", scim::testing::email("z")};
    default:
      return input.pick(kTokens);
  }
}

bool isEngineError(const core::Error& error) {
  for (const core::Error& kind :
       {spec::ErrInvalidFilter, spec::ErrInvalidPath, spec::ErrNoTarget, spec::ErrInvalidValue})
    if (tools::errorIs(error, kind))
      return true;
  return false;
}

TEST_F(RandomInputTest, MutatedFiltersEvaluatedOnAUser) {
  const prop::Resource user = randomUser();
  std::vector<std::string> seeds = kFilterSeeds;
  seeds.insert(seeds.end(), kUserFilterSeeds.begin(), kUserFilterSeeds.end());
  forEachRandomInput(0x5ce0a1, [&](RandomInput& input) {
    core::Result<bool> result = Evaluate(user, input.mutate(input.pick(seeds), kTokens));
    if (!result) {
      EXPECT_TRUE(tools::errorIs(result.error(), spec::ErrInvalidFilter))
          << tools::errorText(result.error());
    }
  });
}

TEST_F(RandomInputTest, MutatedPathsChangeAndSortUsers) {
  std::vector<std::string> seeds = kPathSeeds;
  seeds.insert(seeds.end(), kUserPathSeeds.begin(), kUserPathSeeds.end());
  forEachRandomInput(0x5c0b5e75, [&](RandomInput& input) {
    const std::string path = input.mutate(input.pick(seeds), kTokens);
    prop::Resource user = randomUser();
    const prop::RawValue value = randomValue(input);
    for (const core::Error& error :
         {Add(user, path, value), Replace(user, path, value), Delete(user, path)}) {
      if (error) {
        EXPECT_TRUE(isEngineError(error)) << tools::errorText(error);
      }
    }
    std::vector<prop::Resource> users;
    users.push_back(std::move(user));
    users.push_back(randomUser());
    users.push_back(scim::testing::userOf({}));
    core::Error sorted = crud::Sort{path, input.oneIn(2) ? "descending" : ""}.Apply(users);
    if (sorted) {
      EXPECT_TRUE(isEngineError(sorted)) << tools::errorText(sorted);
    }
    EXPECT_EQ(users.size(), 3u);
  });
}

}  // namespace
}  // namespace scim::crud::expr
