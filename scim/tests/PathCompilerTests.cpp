/*
 * Checks path compilation as text: a path string is compiled, and the resulting chain, or the
 * error it gives, is turned back into a string and compared with the expected one. A global test
 * environment first registers the URNs that the rows rely on, since whether a prefix is taken as a
 * URN depends on that registry. Further tests look at the error kinds, at repeated registration,
 * at the limit on chain length and at how a single byte is quoted inside error messages.
 */
#include <scim/crud/expr/PathCompiler.hpp>

#include <string>

#include <gtest/gtest.h>

#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>

#include "ScimTestSupport.hpp"

namespace scim::crud::expr {
namespace {

using scim::testing::showChain;

// The URN registry only grows; every test of this program sees the same URNs, whatever runs
// first.
class RegisteredUrns : public ::testing::Environment {
 public:
  void SetUp() override { scim::testing::registerTestUrns(); }
};
::testing::Environment* const urns = ::testing::AddGlobalTestEnvironment(new RegisteredUrns());

// The compiled chain in canonical form, or the error's text.
std::string compile(const std::string& path) {
  auto chain = CompilePath(path);
  if (!chain)
    return "error: " + tools::errorText(chain.error());
  // The result holds an owning pointer, so the first star takes the pointer and the second the
  // head of the chain.
  return showChain(**chain);
}

const std::string kCoreUser = "urn:ietf:params:scim:schemas:core:2.0:User";
const std::string kEnterprise = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";
const std::string kCompileError = "error: invalidPath: error compiling path";
const std::string kFirstHint =
    " (hint:invalid character for the first alphabet of SCIM attribute name.)";

TEST(PathCompiler, EdgeTable) {
  // The paths are std::string so that a row can carry a zero byte: std::string("userName\0x", 10)
  // keeps all ten bytes, where a plain literal would end after eight. Positions in the errors
  // count from zero, so "name." (5 bytes) reports its missing step at 5 and kCoreUser plus ":" (43
  // bytes) at 43, both one past the last byte.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"userName", "userName"},
      {"name.givenName", "name / givenName"},
      {"emails[type eq \"work\"].value", "emails / [eq(type, \"work\")] / value"},
      {"emails[type eq \"work\"]", "emails / [eq(type, \"work\")]"},
      {kCoreUser + ":userName", kCoreUser + " / userName"},
      {"URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER:userName",
       "URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER / userName"},
      {kEnterprise + ":manager.displayName", kEnterprise + " / manager / displayName"},
      {"urn:example:unregistered:userName", kCompileError},
      {kCoreUser, kCompileError},
      {kCoreUser + ":",
       "error: invalidPath: invalid character '\\x00' around position 43" + kFirstHint},
      {"$ref", "$ref"},
      {"members.$ref", "members / $ref"},
      {"", kCompileError},
      {"1abc", kCompileError},
      {".name", kCompileError},
      {"name.", "error: invalidPath: invalid character '\\x00' around position 5" + kFirstHint},
      {"name..givenName",
       "error: invalidPath: invalid character '.' around position 5" + kFirstHint},
      {"emails[type eq \"work\"]x",
       "error: invalidPath: invalid character 'x' around position 22 (hint:invalid character "
       "after the end of filter.)"},
      {"emails[type eq \"work\"].1x", kCompileError},
      {"emails[type eq \"work\"]..x", kCompileError},
      {"emails[type eq \"work\"", kCompileError},
      {"emails[type eq \"a]b\"]", "emails / [eq(type, \"a]b\")]"},
      {"emails[type eq \"a\\\"]\"]", "emails / [eq(type, \"a\\\"]\")]"},
      {"emails[type eq \"\\q\"]", kCompileError},
      {"emails[type eq \"\\u00zz\"]", kCompileError},
      {"emails[type xx \"work\"]", "error: invalidFilter: error compiling filter"},
      {"emails[]", "error: invalidFilter: error compiling filter"},
      {"name-2_x.given-name", "name-2_x / given-name"},
      {"name$x", "error: invalidPath: error compiling path"},
      // While a step follows a registered URN only URN bytes, name bytes and the URN's
      // closing ":" are accepted.
      {"u", kCompileError},
      {"ur", kCompileError},
      {"urn", kCompileError},
      {"u.x", kCompileError},
      {"ur[type pr]", kCompileError},
      {"urn.x", kCompileError},
      {"urx", "urx"},
      {"user.name", "user / name"},
      // The longer of two nested URNs wins once the trie has taken the ":".
      {"urn:a:b:c:x", "urn:a:b:c / x"},
      {"urn:a:b:x", "urn:a:b:x"},
      {"urn:a:b:c:x.y[v pr]", "urn:a:b:c / x / y / [pr(v)]"},
      // How the scanner shows the refused byte.
      {"name.'", "error: invalidPath: invalid character '\\'' around position 5" + kFirstHint},
      {"name.\"", "error: invalidPath: invalid character '\"' around position 5" + kFirstHint},
      {"name.\\", "error: invalidPath: invalid character '\\\\' around position 5" + kFirstHint},
      {"name.\t", "error: invalidPath: invalid character '\\t' around position 5" + kFirstHint},
      {"name.\x01", "error: invalidPath: invalid character '\\x01' around position 5" + kFirstHint},
      {"name.\x7f", "error: invalidPath: invalid character '\\x7f' around position 5" + kFirstHint},
      {"name.\x85",
       "error: invalidPath: invalid character '\\u0085' around position 5" + kFirstHint},
      {"name.\xc3",
       "error: invalidPath: invalid character '\xc3\x83' around position 5" + kFirstHint},
      // Nothing after a zero byte in the text is ignored.
      {std::string("userName\0x", 10),
       "error: invalidPath: invalid character 'x' around position 9 (hint:n/a)"},
      {std::string("userName\0", 9), "userName"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compile(c.path), c.expected) << "path: " << c.path;
}

// A bad filter between the brackets comes out of CompilePath as the filter kind, not the path
// kind, so callers can tell the two apart with errorIs. Both results are asserted to have failed
// before their error is read.
TEST(PathCompiler, ErrorsWrapTheirKindOnce) {
  auto path = CompilePath("name.");
  ASSERT_FALSE(path);
  EXPECT_TRUE(tools::errorIs(path.error(), spec::ErrInvalidPath));
  auto filter = CompilePath("emails[type xx 1]");
  ASSERT_FALSE(filter);
  EXPECT_TRUE(tools::errorIs(filter.error(), spec::ErrInvalidFilter));
}

TEST(PathCompiler, RegisteringIsIdempotentAndIgnoresAsciiCase) {
  // Two registrations and a lookup use three spellings of one URN. The chain keeps the spelling
  // given in the path, here urn:TEST:twice, and not a registered one.
  RegisterURN("URN:Test:Twice");
  RegisterURN("urn:test:twice");
  EXPECT_EQ(compile("urn:TEST:twice:x"), "urn:TEST:twice / x");
}

// Joins names with dots: 3 gives "a.a.a", which compiles to one node per name. A count of 0 still
// gives "a".
std::string stepsOf(std::size_t count) {
  std::string path = "a";
  for (std::size_t i = 1; i < count; ++i)
    path += ".a";
  return path;
}

TEST(PathCompiler, ChainLengthIsBounded) {
  auto longest = CompilePath(stepsOf(kMaxPathLength));
  ASSERT_TRUE(longest) << longest.error();
  std::size_t length = 0;
  // The nodes are borrowed from the chain that longest owns, so it has to stay alive during the
  // walk.
  for (const Expression* node = longest->get(); node != nullptr; node = node->Next())
    ++length;
  EXPECT_EQ(length, kMaxPathLength);

  // One step over the limit pins the exact boundary; 100000 steps show that a far longer path gets
  // the same error.
  for (std::size_t count : {kMaxPathLength + 1, std::size_t{100000}}) {
    auto refused = CompilePath(stepsOf(count));
    ASSERT_FALSE(refused) << count;
    EXPECT_EQ(tools::errorText(refused.error()), "invalidPath: error compiling path") << count;
  }
}

TEST(QuoteChar, Table) {
  struct Case {
    unsigned char byte;
    std::string expected;
  } cases[] = {
      {0, "'\\x00'"},      {'a', "'a'"},        {'\'', "'\\''"},      {'"', "'\"'"},
      {'\\', "'\\\\'"},    {'\n', "'\\n'"},     {0x7f, "'\\x7f'"},    {0x80, "'\\u0080'"},
      {0xa0, "'\\u00a0'"}, {0xad, "'\\u00ad'"}, {0xe9, "'\xc3\xa9'"}, {0xff, "'\xc3\xbf'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoteChar(c.byte), c.expected) << int(c.byte);
}

}  // namespace
}  // namespace scim::crud::expr
