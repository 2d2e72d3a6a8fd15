/*
 * Pins down the text helpers of saml::sp by exact results: base64, query strings, paths, white
 * space, UTF-8 repair and HTML escaping. Most tests walk a table of inputs and expected outputs,
 * then add single checks for edge cases. The tests share no state, so a changed rule shows up as a
 * failure of its own row or check.
 */
#include "sp/Encoding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tools_common/Errors.hpp>

namespace saml::sp {
namespace {

TEST(Base64, DecodesStandardAlphabetAndNamesTheBadByte) {
  struct Row {
    const char* input;
    const char* decoded;  // nullptr: refused
    const char* error;
  };
  // The reported offset is zero-based. An unfinished group of four is blamed on its start, so
  // "YWJjZA" gives 4, while a wrong character or misplaced padding is blamed on itself, so "YQ=a"
  // gives 3. Line breaks are skipped, but a blank is refused.
  const Row rows[] = {
      {"", "", nullptr},
      {"YWJj", "abc", nullptr},
      {"YWI=", "ab", nullptr},
      {"YQ==", "a", nullptr},
      {"YW\r\nJj", "abc", nullptr},
      {"YWJjZA==\n", "abcd", nullptr},
      {"YWJ", nullptr, "illegal base64 data at input byte 0"},
      {"YWJjZA", nullptr, "illegal base64 data at input byte 4"},
      {"YW*j", nullptr, "illegal base64 data at input byte 2"},
      {"Y===", nullptr, "illegal base64 data at input byte 1"},
      {"YQ=a", nullptr, "illegal base64 data at input byte 3"},
      {"YQ==YQ==", nullptr, "illegal base64 data at input byte 4"},
      {"YWJj YWJj", nullptr, "illegal base64 data at input byte 4"},
      {"YW-_", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto decoded = decodeBase64(row.input);
    if (row.decoded != nullptr) {
      // ASSERT leaves the test here, so a refused input is never dereferenced below.
      ASSERT_TRUE(decoded) << tools::errorText(decoded.error());
      EXPECT_EQ(*decoded, row.decoded);
      // Compares decoded bytes, not base64 text, because a row's input may hold line breaks.
      EXPECT_EQ(decodeBase64(encodeBase64(*decoded)).value(), *decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(tools::errorText(decoded.error()), row.error);
    }
  }
}

TEST(QueryText, EscapesAndParsesLikeFormsDo) {
  EXPECT_EQ(queryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  // A bad escape drops its own pair and parsing goes on; the error kept is the first, "%zz" and
  // not "%4". Empty pieces between ampersands vanish, and repeated names stay in order.
  ParsedQuery parsed = parseQuery("a=1&b=x+y%21&&c&a=2&bad=%zz&d=%4");
  EXPECT_EQ(parsed.error, "invalid URL escape \"%zz\"");
  EXPECT_EQ(parsed.pairs, (Pairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}}));
  EXPECT_EQ(firstValue(parsed.pairs, "a"), "1");
  EXPECT_EQ(parseQuery("x=1;y=2").error, "invalid semicolon separator in query");
}

TEST(PathJoin, CleansLikeSlashSeparatedPaths) {
  struct Row {
    const char* a;
    const char* b;
    const char* joined;
  };
  const Row rows[] = {
      {"", "/saml/acs", "/saml/acs"},
      {"/prefix", "/saml/acs", "/prefix/saml/acs"},
      {"/prefix/", "/saml/acs", "/prefix/saml/acs"},
      {"/a/b", "../saml", "/a/saml"},
      {"/", "/saml//acs/", "/saml/acs"},
      {"", "", ""},
      {"x", "./y/.", "x/y"},
      {"/..", "/saml", "/saml"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(joinPath(row.a, row.b), row.joined) << row.a << " + " << row.b;
  // An empty path cleans to ".", yet joining two empty parts above gives "".
  EXPECT_EQ(cleanPath(""), ".");
  // The first ".." after "a" cancels it; the next has nothing left to cancel and stays.
  EXPECT_EQ(cleanPath("../a/../../b"), "../../b");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  // The literal is split because a hex escape would otherwise swallow the "a" of "alice".
  EXPECT_EQ(trimSpace("\xC2\xA0"
                      "alice\xE2\x80\x83"),
            "alice");  // no-break and em spaces
  EXPECT_EQ(trimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");  // zero width is no space
  EXPECT_EQ(trimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(trimSpace(" \n "), "");
}

TEST(ValidUtf8, ReplacesEveryByteOutsideAWellFormedSequence) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Row {
    std::string input;
    std::string output;
  };
  // Each rejected byte gets its own replacement, so the truncated "\xE2\x82" yields two.
  const Row rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x95"
       "b",
       "a" + replacement + "b"},
      {"\xC3", replacement},
      {"\xC0\xAF", replacement + replacement},                    // overlong "/"
      {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"\xE2\x82", replacement + replacement},
  };
  for (const Row& row : rows)
    EXPECT_EQ(validUtf8(row.input), row.output);
}

TEST(HtmlEscape, EscapesMarkupCharacters) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
  // The empty item still gets its separators, hence two spaces.
  EXPECT_EQ(formatList({"id-1", "", "id-2"}), "[id-1  id-2]");
  EXPECT_EQ(formatList({}), "[]");
}

}  // namespace
}  // namespace saml::sp
