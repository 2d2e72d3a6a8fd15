/*
 * Pins the behaviour of the text helpers in core::string_utils, mostly through tables of inputs
 * and expected results walked by a single loop. Helpers that write through a pointer are also
 * checked for what they leave there when they fail. LogCapture is used where logging is part of
 * the contract, either to require a message or to require silence. Because consumeStdin reads the
 * process's own stdin, consumeInChild forks a child, feeds it through one pipe and collects the
 * text and log lines through another.
 */
#include <core/StringUtils.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/SafeConvert.hpp>
#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>

namespace core::string_utils {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;
using Strings = std::vector<std::string>;

// With a non-empty delimiter, n occurrences give n + 1 pieces, so empty text yields one empty
// piece. An empty delimiter splits into single characters, and then empty text yields no pieces.
TEST(StringUtils, Split) {
  struct Case {
    std::string text;
    std::string delimiter;
    Strings expected;
  } cases[] = {
      {"a::b", ":", {"a", "", "b"}},
      {"abc", "", {"a", "b", "c"}},
      {"", "", {}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {",a,", ",", {"", "a", ""}},
      {"a<>b<>", "<>", {"a", "b", ""}},
      {"a<><>b", "<>", {"a", "", "b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split(c.text, c.delimiter), c.expected) << c.text << " / " << c.delimiter;
}

TEST(StringUtils, JoinIsTheInverseOfSplit) {
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  // The empty text survives the trip because split returns one empty piece for it, which join
  // turns back into "".
  for (const std::string text : {"a::b", ":", "", "x:y:z"})
    EXPECT_EQ(join(split(text, ":"), ":"), text);
}

// The C++ literals add a layer of backslashes of their own: the first expected value is the seven
// characters a\\b\nc.
TEST(StringUtils, EscapeTable) {
  struct Case {
    const char* name;
    // A function pointer lets escapers with the same signature share one table and one loop.
    std::string (*escape)(const std::string&);
    std::string input;
    std::string expected;
  } cases[] = {
      {"js", jsLiteralEscape, "a\\b\nc", "a\\\\b\\nc"},
      {"js", jsLiteralEscape, "\"q\"\r", "\\\"q\\\"\\r"},
      {"js", jsLiteralEscape, "it's <b>", "it's <b>"},
      {"jsHtml", jsHtmlLiteralEscape, "it's <b>\"\\\n", "it\\'s \\074b>\\\"\\\\\\n"},
      {"singleQuote", singleQuoteEscape, "a'b\\c\"", "a\\'b\\\\c\""},
      {"jsonHtml", jsonHtmlEscape, "<a&b>", "\\u003ca\\u0026b\\u003e"},
      {"htmlText", htmlTextEscape, "a<b&lt;", "a&lt;b&amp;lt;"},
      {"htmlText", htmlTextEscape, "\"'>", "\"'>"},
      // Replacements are never escaped again, and untouched text is copied as it is.
      {"js", jsLiteralEscape, "\\\\", "\\\\\\\\"},
      {"jsonHtml", jsonHtmlEscape, std::string("\0\xff", 2), std::string("\0\xff", 2)},
      {"js", jsLiteralEscape, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.escape(c.input), c.expected) << c.name << ": " << c.input;
}

TEST(StringUtils, HtmlEscape) {
  EXPECT_EQ(htmlEscape("a<b"), "a&lt;b");
  EXPECT_EQ(htmlEscape("<>&'\"/"), "&lt;&gt;&amp;&#x27;&quot;&#x2F;");
  EXPECT_EQ(htmlEscape("a\r\nb"), "a\r\nb");
  EXPECT_EQ(htmlEscape("a\r\nb", true), "a&#13;&#10;b");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");

  // Both styles on the same texts: which characters go, how they are written, and NUL.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Row {
    std::string text;
    bool newlines;
    // Full also escapes the slash, writes the double quote by name and the single quote in
    // hexadecimal, and keeps NUL as it is.
    std::string full;
    // Minimal leaves the slash alone, writes both quotes as decimal references and replaces NUL
    // with U+FFFD. In both styles newlines change only when asked for, and the stray byte 0xFF
    // passes through.
    std::string minimal;
  };
  // The row with a NUL gives its length explicitly, since building a std::string from a plain
  // literal would stop at the first NUL.
  const Row rows[] = {
      {"<a href=\"x\">&'", false, "&lt;a href=&quot;x&quot;&gt;&amp;&#x27;",
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
      {"a/b", false, "a&#x2F;b", "a/b"},
      {std::string("a\0b", 3), false, std::string("a\0b", 3), "a" + replacement + "b"},
      {"x\r\ny", true, "x&#13;&#10;y", "x&#13;&#10;y"},
      {"&#39;", false, "&amp;#39;", "&amp;#39;"},
      {"caf\xC3\xA9 \xFF", false, "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(htmlEscape(row.text, row.newlines, HtmlEscapeStyle::Full), row.full) << row.text;
    EXPECT_EQ(htmlEscape(row.text, row.newlines, HtmlEscapeStyle::Minimal), row.minimal)
        << row.text;
  }
}

TEST(StringUtils, JsonLiteralUnescape) {
  struct Case {
    std::string literal;
    std::string expected;
  } cases[] = {
      {"\"\\u0041\"", "A"},
      {"\"a\\\"b\\\\c\\nd\"", "a\"b\\c\nd"},
      {"\"\"", ""},
      {"\"\\u00e9\"", "\xc3\xa9"},
      {"\"nul\\u0000inside\"", std::string("nul\0inside", 10)},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(jsonLiteralUnescape(c.literal), c.expected) << c.literal;
    std::string out;
    // An Error tests true when something failed, so EXPECT_FALSE here asserts success.
    EXPECT_FALSE(jsonLiteralUnescape(c.literal, &out)) << c.literal;
    EXPECT_EQ(out, c.expected) << c.literal;
  }
  EXPECT_TRUE(capture.empty());
}

TEST(StringUtils, JsonLiteralUnescapeFailures) {
  LogCapture capture;
  // The overload that returns the text has no error to hand back, so it logs the failure and
  // returns the literal unchanged.
  EXPECT_EQ(jsonLiteralUnescape("42"), "42");
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "Failed to unescape JS literal"));

  // Valid JSON that is not a string: the invalid-argument error; the output is untouched.
  for (const char* literal : {"42", "null", "[\"a\"]", "{}"}) {
    // The marker text shows whether a failed call wrote to its output.
    std::string out = "untouched";
    Error error = jsonLiteralUnescape(literal, &out);
    EXPECT_TRUE(error) << literal;
    EXPECT_EQ(error.getCode(), EINVAL) << literal;
    EXPECT_EQ(out, "untouched") << literal;
  }

  // Not JSON at all: the parse error.
  for (const char* literal : {"", "\"unterminated", "'single'", "\"a\" trailing", "\"\\x\""}) {
    std::string out = "untouched";
    Error error = jsonLiteralUnescape(literal, &out);
    EXPECT_TRUE(error) << literal;
    EXPECT_EQ(error.getName(), "json-parse") << literal;
    EXPECT_EQ(out, "untouched") << literal;
    EXPECT_EQ(jsonLiteralUnescape(literal), literal);
  }
}

TEST(StringUtils, StripControlCharacters) {
  std::string all;
  for (int c = 0; c < 0x80; ++c)
    all.push_back(static_cast<char>(c));
  // The control characters that survive are the run 0x09 to 0x0D. The loop below runs up to 0x7F,
  // so DEL is expected to stay as well.
  std::string expected = "\t\n\v\f\r";
  for (int c = 0x20; c < 0x80; ++c)
    expected.push_back(static_cast<char>(c));
  EXPECT_EQ(stripControlCharacters(all), expected);
  EXPECT_EQ(stripControlCharacters("plain \xc3\xa9"), "plain \xc3\xa9");
  // The text itself has eight bytes, so a length of 9 takes in the literal's closing NUL too, and
  // that is stripped like the others. Only the escape byte of the colour sequence goes; its
  // printable rest "[0m" remains.
  EXPECT_EQ(stripControlCharacters(std::string("a\0\0\x1b[0mb", 9)), "a[0mb");
}

TEST(StringUtils, ConvertLineEndings) {
  // Holds every break that is converted: CR LF, lone CR, LF, U+2028 and U+2029. U+202A differs
  // from the last two only in its final byte and must survive. The literal is split before e and f
  // because a hex escape takes in all hex digits that follow, so \xA8e would be read as one
  // escape.
  const std::string mixed =
      "a\r\nb\rc\nd\xE2\x80\xA8"
      "e\xE2\x80\xA9"
      "f\xE2\x80\xAAg";
  struct Case {
    LineEnding type;
    std::string expected;
  } cases[] = {
      {LineEndingPosix, "a\nb\nc\nd\ne\nf\xE2\x80\xAAg"},
      {LineEndingNative, "a\nb\nc\nd\ne\nf\xE2\x80\xAAg"},
      {LineEndingWindows, "a\r\nb\r\nc\r\nd\r\ne\r\nf\xE2\x80\xAAg"},
      {LineEndingPassthrough, mixed},
      {static_cast<LineEnding>(7), mixed},
  };
  // LineEndingNative gives the same result as LineEndingPosix here, and a value outside the
  // enumerators leaves the text alone, as passthrough does.
  for (const auto& c : cases) {
    std::string text = mixed;
    convertLineEndings(&text, c.type);
    EXPECT_EQ(text, c.expected) << c.type;
  }
  std::string spec = "a\r\nb\rc";
  convertLineEndings(&spec, LineEndingPosix);
  EXPECT_EQ(spec, "a\nb\nc");
  // CR CR LF is a lone CR and then a pair.
  std::string doubled = "x\r\r\ny";
  convertLineEndings(&doubled, LineEndingWindows);
  EXPECT_EQ(doubled, "x\r\n\r\ny");
}

TEST(StringUtils, CountingNewlines) {
  // CR LF counts once, through its LF, and the lone CR before d does not count, which leaves two.
  EXPECT_EQ(countNewlines(std::string("a\nb\r\nc\rd")), 2u);
  EXPECT_EQ(countNewlines(std::wstring(L"a\nb\r\n")), 2u);
  EXPECT_EQ(countNewlines(std::string()), 0u);

  const std::string text = "a\nb\r\nc";
  std::size_t count = 0;
  auto last = lastNewline(text.begin(), text.end(), &count);
  EXPECT_EQ(last - text.begin(), 3);  // the CR of the last CR LF
  EXPECT_EQ(count, 2u);
  const std::string none = "abc";
  // Without a newline the end iterator comes back and the count is reset to 0, overwriting the 2
  // from the call above.
  EXPECT_EQ(lastNewline(none.begin(), none.end(), &count), none.end());
  EXPECT_EQ(count, 0u);
  const std::string lfLast = "a\r\nb\n";
  // The count pointer may be null. The result is the position of the LF itself when no CR stands
  // before it.
  EXPECT_EQ(lastNewline(lfLast.begin(), lfLast.end(), nullptr) - lfLast.begin(), 4);
}

TEST(StringUtils, LineColumnForOffset) {
  struct Case {
    std::string text;
    std::size_t offset;
    Position expected;
  } cases[] = {
      {"ab\ncd", 4, {1, 1}}, {"a\r\nb", 3, {1, 0}},   {"a\r\nb", 2, {0, 2}},
      {"a\rb", 2, {1, 0}},   {"a\r", 2, {0, 2}},  // a final CR breaks no line
      {"ab\ncd", 0, {0, 0}}, {"ab\ncd", 100, {1, 2}}, {"", 5, {0, 0}},
  };
  for (const auto& c : cases) {
    const Position p = lineColumnForOffset(c.text, c.offset);
    EXPECT_EQ(p, c.expected) << c.text << " @" << c.offset << " gave " << p.line << "," << p.column;
  }
}

TEST(StringUtils, TrimLeadingLines) {
  // The newlines stand at offsets 1, 3, 5 and 7. For n = 2 the cut falls on the third from the
  // end, offset 3, and that newline is kept.
  std::string text = "1\n2\n3\n4\n5";
  EXPECT_TRUE(trimLeadingLines(2, &text));
  EXPECT_EQ(text, "\n3\n4\n5");  // from the third newline counted from the end
  std::string shortText = "1\n2\n3";
  EXPECT_FALSE(trimLeadingLines(2, &shortText));  // not longer than 2n characters
  EXPECT_EQ(shortText, "1\n2\n3");
  // A single newline is fewer than the three that n = 2 counts back over, so the call returns
  // false and the text stays whole.
  std::string fewLines = "long line one\nlong line two";
  EXPECT_FALSE(trimLeadingLines(2, &fewLines));
  EXPECT_EQ(fewLines, "long line one\nlong line two");
}

// Blank lines at either end are dropped, then the smallest indentation of the remaining lines is
// removed from each. With 4 and 6 spaces the smaller is 4, so b keeps 2. Inner lines of spaces do
// not lower that minimum and come out empty, while tabs are matched as characters, not widths.
TEST(StringUtils, RemoveCommonIndent) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"\n    a\n      b\n", "a\n  b"},
      {"  \n \n", ""},
      {"", ""},
      {"\ta\n\t\tb", "a\n\tb"},
      {"  a\n\n    b", "a\n\n  b"},
      {"  a\n   \n  b", "a\n\nb"},
      {"  a\r\n  b", "a\r\nb"},
      {"  a\n\r\n  b", "  a\n\r\n  b"},  // a CR-only line forces no indentation
  };
  for (const auto& c : cases)
    EXPECT_EQ(removeCommonIndent(c.text), c.expected) << c.text;
}

// Blank lines do not take part, so "abc", "abd", "" and "ab" share "ab". A bare "#" line does not
// cost the prefix its trailing space, and a single line is its own prefix.
TEST(StringUtils, ExtractCommonPrefix) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"# a\n#", "# "}, {"# a\n# b\n", "# "},         {"", ""},
      {"  \n\t\n", ""}, {"only line\n", "only line"}, {"abc\nabd\n\nab", "ab"},
      {"x\ny", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractCommonPrefix(c.text), c.expected) << c.text;
}

// Up to four numbers are packed into 16 bits each, the first in the highest bits, so comparing the
// integers compares the versions. "1.2" fills the missing fields with zeros, a fifth number is
// ignored, and 65536 is refused because 65535 is the largest value a field can hold.
TEST(StringUtils, ParseVersion) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t expected;
  } cases[] = {
      {"1.2.3.4", true, 0x0001000200030004ULL},
      {"1.2", true, 0x0001000200000000ULL},
      {"1.2.3.4.5", true, 0x0001000200030004ULL},
      {"65535.0.0.1", true, 0xFFFF000000000001ULL},
      {"+7", true, 0x0007000000000000ULL},
      {"1.x", false, 0},
      {"1..2", false, 0},
      {"", false, 0},
      {"65536", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    // Starting from 99 shows that a failed parse leaves the output as it was.
    std::uint64_t value = 99;
    EXPECT_EQ(parseVersion(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.expected : 99u) << c.text;
  }
}

// isTrue and isFalse know exact spellings, not every mix of cases, so "YEs" is not true. parseBool
// uses its default for empty text; other texts are true unless isFalse accepts them, which is why
// even "nO" gives true.
TEST(StringUtils, TruthTexts) {
  for (const char* text : {"TRUE", "True", "true", "YES", "Yes", "yes", "1"})
    EXPECT_TRUE(isTrue(text)) << text;
  for (const char* text : {"YEs", "tRUE", "y", "on", "2", ""})
    EXPECT_FALSE(isTrue(text)) << text;
  for (const char* text : {"FALSE", "False", "false", "NO", "No", "no", "0"}) {
    EXPECT_TRUE(isFalse(text)) << text;
    EXPECT_FALSE(parseBool(text, true)) << text;
  }
  EXPECT_TRUE(parseBool("", true));
  EXPECT_FALSE(parseBool("", false));
  EXPECT_TRUE(parseBool("maybe", false));
  EXPECT_TRUE(parseBool("nO", false));
}

TEST(StringUtils, QuotesAndExtraction) {
  // stripMatchingQuotes needs the same quote character at both ends and at least two characters.
  // trimQuotes below treats each end separately, so it also clears mixed pairs and a lone quote.
  EXPECT_EQ(stripMatchingQuotes("'a\""), "'a\"");
  EXPECT_EQ(stripMatchingQuotes("`a`"), "a");
  EXPECT_EQ(stripMatchingQuotes("\"\""), "");
  EXPECT_EQ(stripMatchingQuotes("'"), "'");
  std::string text = "'a\"";
  trimQuotes(&text);
  EXPECT_EQ(text, "a");
  std::string single = "'";
  trimQuotes(&single);
  EXPECT_EQ(single, "");
  // A back quote at one end is enough to be removed, but a text that is nothing but one back quote
  // is left as it is.
  EXPECT_EQ(stripBackQuotes("`a"), "a");
  EXPECT_EQ(stripBackQuotes("`"), "`");
  EXPECT_EQ(stripBackQuotes("``"), "");
  EXPECT_EQ(getExtension("archive.tar.gz"), ".gz");
  EXPECT_EQ(getExtension("README"), "");
  EXPECT_EQ(leadingWhitespace("\t  x"), "\t  ");
  // Whitespace counts as leading only when something else follows it, so an all-blank text gives
  // "".
  EXPECT_EQ(leadingWhitespace("   "), "");
  EXPECT_EQ(leadingWhitespace(""), "");
}

TEST(StringUtils, Subsequences) {
  // With true as the third argument case is ignored, so s, g and u match S, g and U. The default
  // compares case.
  EXPECT_TRUE(isSubsequence("StringUtils", "sgu", true));
  EXPECT_FALSE(isSubsequence("StringUtils", "sgu"));
  EXPECT_TRUE(isSubsequence("abc", ""));
  EXPECT_FALSE(isSubsequence("", "a"));
  // A std::size_t as third argument limits the test to that many leading characters of the query:
  // "ac" is found in "abc", while the z of "acz" is not.
  EXPECT_TRUE(isSubsequence("abc", "acz", std::size_t(2)));
  EXPECT_FALSE(isSubsequence("abc", "acz", std::size_t(3)));
  EXPECT_TRUE(isSubsequence("abc", "ac", std::size_t(10)));  // a shorter query is used whole
  EXPECT_FALSE(isSubsequence("ab", "abc", std::size_t(3)));
  EXPECT_TRUE(isSubsequence("", "", std::size_t(0)));
  // Here an empty query fails because one character is asked for, although the overload without a
  // limit accepts an empty query.
  EXPECT_FALSE(isSubsequence("abc", "", std::size_t(1)));

  // The stale 42 shows that the output is cleared before matching starts.
  std::vector<int> indices{42};
  EXPECT_TRUE(subsequenceIndices("a_b_c", "abc", &indices));
  EXPECT_EQ(indices, (std::vector<int>{0, 2, 4}));
  EXPECT_FALSE(subsequenceIndices("a_b_c", "azc", &indices));
  // This overload stops at the first character it cannot find and leaves the matches made so far:
  // a at 0, then nothing for z. The overload that returns the vector skips z and goes on to find c
  // at 4.
  EXPECT_EQ(indices, (std::vector<int>{0}));
  EXPECT_TRUE(subsequenceIndices("abc", "", &indices));
  EXPECT_TRUE(indices.empty());
  EXPECT_EQ(subsequenceIndices("a_b_c", "azc"), (std::vector<int>{0, 4}));

  EXPECT_TRUE(hasSubstringAtOffset("abcdef", "cd", 2));
  EXPECT_FALSE(hasSubstringAtOffset("abcdef", "cd", 3));
  EXPECT_FALSE(hasSubstringAtOffset("abcdef", "ef", 5));
  // An empty needle matches at any offset up to and including the length, 3 here, but not beyond
  // it.
  EXPECT_TRUE(hasSubstringAtOffset("abc", "", 3));
  EXPECT_FALSE(hasSubstringAtOffset("abc", "", 4));
  EXPECT_TRUE(startsWith("abc", ""));
  EXPECT_TRUE(startsWith("abc", "ab"));
  EXPECT_FALSE(startsWith("ab", "abc"));
}

// The result is the number of bytes at the end that begin a character without finishing it. The
// lead byte tells how many are due: 0xE2 announces three, so with two present the answer is 2. It
// cannot exceed 3, because the longest character has four bytes.
TEST(StringUtils, IncompleteUtf8TailLength) {
  struct Case {
    std::string text;
    std::size_t expected;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xE2\x82", 2},  // two of three bytes of a three-byte character
      {"a\xE2", 1},
      {"a\xE2\x82\xAC", 0},  // complete
      {"a\xC3", 1},
      {"a\xC3\xA9", 0},
      {"a\xF0\x9F\x98", 3},
      {"a\xF0\x9F\x98\x80", 0},
      {"\x80\x80\x80\x80", 0},  // no lead in the last three bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(incompleteUtf8TailLength(c.text), c.expected) << c.text.size();
}

TEST(StringUtils, InvalidUtf8IsFoundAndReplaced) {
  // A correctly begun sequence that is cut short becomes one replacement, however many bytes it
  // has, as with \xE2\x82 before a. Overlong forms, surrogates and values that are too large are
  // never a valid beginning, so each of their bytes is replaced separately: 3 + 4 = 7 in the
  // overlong row.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* what;
    std::string text;
    std::string valid;
    // This is an offset in bytes, not characters. In the last row 26 ASCII bytes and the two bytes
    // of é put it at 28.
    std::size_t firstInvalid;
  };
  const std::size_t none = std::string_view::npos;
  const std::vector<Case> cases{
      {"empty", "", "", none},
      {"ASCII longer than a word", "0123456789abcdefghij\n", "0123456789abcdefghij\n", none},
      {"two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", none},
      {"edges of the ranges",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       none},
      {"Latin-1 byte", "caf\xE9\n", "caf" + r + "\n", 3},
      {"bytes that never start a character", "\xE9\xFF\xFE", r + r + r, 0},
      {"stray continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + r + r + "b", 1},
      {"overlong two-byte form", "\xC0\xAF\xC1\xBF", r + r + r + r, 0},
      {"overlong three- and four-byte forms", "\xE0\x80\xAF\xF0\x8F\xBF\xBF",
       r + r + r + r + r + r + r, 0},
      {"surrogates", "x\xED\xA0\x80\xED\xBF\xBF", "x" + r + r + r + r + r + r, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", r + r + r + r + r + r, 0},
      {"cut short before ASCII",
       "\xE2\x82"
       "a\xF0\x9F\x98"
       "b\xC3",
       r + "a" + r + "b" + r, 0},
      {"cut short before another character", "\xE2\xC3\xA9", r + "\xC3\xA9", 0},
      {"invalid after a long valid run", "valid text of some length \xC3\xA9\xFF",
       "valid text of some length \xC3\xA9" + r, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(findInvalidUtf8(c.text), c.firstInvalid);
    EXPECT_EQ(toValidUtf8(c.text), c.valid);
    // The replaced text must itself be valid, so converting it twice changes nothing more.
    EXPECT_EQ(findInvalidUtf8(c.valid), none);
  }
}

TEST(StringUtils, CaseNumbersAndFormatting) {
  // Only ASCII letters change case; the two bytes of é pass through.
  EXPECT_EQ(toUpper("abc-\xc3\xa9"), "ABC-\xc3\xa9");
  EXPECT_EQ(toLower("ABC-Z"), "abc-z");
  EXPECT_EQ(toSystemEncoding("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(fromSystemEncoding("x"), "x");
  EXPECT_EQ(formatDouble(2.5, 3), "2.500");
  EXPECT_EQ(formatDouble(1.0 / 3, 0), "0");
  EXPECT_EQ(sprintf("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(sprintf("%s", ""), "");
  // A long result must come back whole, not cut to the size of some fixed buffer.
  EXPECT_EQ(sprintf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
  EXPECT_EQ(core::safe_convert::numberToString(4294967295u), "4294967295");
}

// If all 256 byte values were equally likely, a text of 1000 bytes would lack 0xFF in only about 2
// percent of runs, so this length would rarely miss one.
TEST(StringUtils, RandomStringNeverHoldsFF) {
  const std::string text = randomString(1000);
  ASSERT_EQ(text.size(), 1000u);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
  EXPECT_EQ(randomString(0), "");
}

// Runs consumeStdin in a forked child whose stdin is a pipe carrying `input`; returns the
// text it read and the log lines it wrote, as the child reports them back through a pipe.
struct ChildResult {
  std::string text;
  // The captured lines follow one another without a separator, each as its numeric level, a colon
  // and the message.
  std::string logs;
};

ChildResult consumeInChild(const std::string& input, StdinLines mode, unsigned maximum) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return {"pipe failed", ""};
  // Written before the child exists: the input is small enough for the pipe buffer, and a child
  // that stops reading early and ends cannot turn the write into a SIGPIPE of this process.
  ssize_t written = ::write(in[1], input.data(), input.size());
  EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[0]);
    // The child inherits the parent's stdin stream object, so an end-of-file or error flag set
    // there would otherwise stop the first read.
    std::clearerr(stdin);
    std::string report;
    {
      // The inner block ends the capture before the report is sent, since _exit runs no
      // destructors.
      LogCapture capture;
      std::string text = consumeStdin(mode, maximum);
      // NUL divides the text from the log, and the parent splits at the first one, so inputs given
      // to this helper must not contain NUL.
      report = text + '\0';
      for (const auto& [level, line] : capture.lines())
        report += std::to_string(static_cast<int>(level)) + ":" + line;
    }
    const char* data = report.data();
    std::size_t left = report.size();
    // write may accept fewer bytes than offered, so the loop continues with the rest. The child
    // leaves through _exit, which skips the exit handlers and buffered output it inherited from
    // the test process.
    while (left > 0) {
      ssize_t n = ::write(out[1], data, left);
      if (n <= 0)
        ::_exit(3);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Closing gives the child its end of input.
  ::close(in[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  // read returns 0 only after every write end is closed, which is why the parent gave up its own
  // copy above. Draining the pipe before waitpid keeps a child with a long report from blocking on
  // a full pipe while the parent waits for it.
  while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::size_t split = report.find('\0');
  // No NUL means that the child did not deliver a complete report, so whatever arrived is returned
  // as text.
  if (split == std::string::npos)
    return {report, ""};
  return {report.substr(0, split), report.substr(split + 1)};
}

TEST(StringUtils, ConsumeStdinFromAPipe) {
  // Reading stops at the first newline, which is not part of the result, and the d after it is
  // never returned.
  ChildResult first = consumeInChild("abc\nd", StdinLinesFirst, 10);
  EXPECT_EQ(first.text, "abc");
  EXPECT_EQ(first.logs, "");

  ChildResult limited = consumeInChild("abcdef", StdinLinesAll, 3);
  EXPECT_EQ(limited.text, "abc");
  EXPECT_NE(limited.logs.find("2:"), std::string::npos) << limited.logs;  // WARNING
  EXPECT_NE(limited.logs.find("Gave up reading stdin after consuming 3 characters"),
            std::string::npos)
      << limited.logs;

  ChildResult all = consumeInChild("ab\ncd\n", StdinLinesAll, 100);
  EXPECT_EQ(all.text, "ab\ncd\n");
  EXPECT_EQ(all.logs, "");

  ChildResult none = consumeInChild("abc", StdinLinesAll, 0);
  EXPECT_EQ(none.text, "");

  ChildResult empty = consumeInChild("", StdinLinesFirst, 10);
  EXPECT_EQ(empty.text, "");
}

// The first LF decides: a CR directly before it means Windows, anything else Posix. A lone CR is
// passed over, so "a\rb\r\n" is still Windows, and a file without LF reports no detection and
// leaves the type alone.
TEST(StringUtils, DetectLineEndings) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool detected;
    LineEnding expected;
  } cases[] = {
      {"windows", "a\rb\r\n", true, LineEndingWindows},
      {"posix", "a\nb\r\n", true, LineEndingPosix},
      {"lone-cr", "a\rb", false, LineEndingPassthrough},
      {"final-cr", "a\r", false, LineEndingPassthrough},
      {"empty", "", false, LineEndingPassthrough},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before detection opens it. Binary mode keeps the line endings as given.
    std::ofstream(path, std::ios::binary) << c.content;
    LineEnding type = LineEndingPassthrough;
    EXPECT_EQ(detectLineEndings(path, &type), c.detected) << c.name;
    EXPECT_EQ(type, c.expected) << c.name;
  }
  LineEnding type = LineEndingPassthrough;
  // A missing file is an ordinary "not detected" and logs nothing, unlike a file that opens but
  // fails to read.
  EXPECT_FALSE(detectLineEndings(dir.file("missing"), &type));
  EXPECT_EQ(type, LineEndingPassthrough);
  EXPECT_TRUE(capture.empty());
}

TEST(StringUtils, DetectLineEndingsLogsAReadFailure) {
  // A directory opens but cannot be read, for root too.
  testing_support::TempDir dir;
  LogCapture capture;
  LineEnding type = LineEndingPassthrough;
  EXPECT_FALSE(detectLineEndings(dir.str(), &type));
  EXPECT_EQ(type, LineEndingPassthrough);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "I/O Error reading file " + dir.str()))
      << (capture.empty() ? "" : capture.lines().front().second);
}

}  // namespace
}  // namespace core::string_utils
