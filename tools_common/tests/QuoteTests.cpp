#include <tools_common/Quote.hpp>

#include <string>

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // C1 control, no-break space, line separator, private use: valid but not printable.
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xee\x80\x80", R"("\u0085\u00a0\u2028\ue000")"},
      // A format character and a noncharacter beyond the basic plane.
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
      // Not UTF-8: a lone lead byte, a stray continuation byte, an overlong slash, an encoded
      // surrogate and a value past U+10FFFF are escaped byte by byte.
      {"a\xc3", R"("a\xc3")"},
      {"\x80z", R"("\x80z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // A lead byte whose sequence is cut short by an ASCII byte.
      {"\xe2\x82z", R"("\xe2\x82z")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.input), c.expected) << "input bytes: " << c.input.size();
}

TEST(Quote, ResultHasNoRawControlBytes) {
  std::string every;
  for (int b = 0; b < 256; ++b)
    every += static_cast<char>(b);
  const std::string quoted = quote(every);
  for (char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "raw byte " << int(byte);
  }
}

TEST(EncodeUtf8, Table) {
  struct Case {
    char32_t codePoint;
    std::string expected;
  } cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {0xe9, "\xc3\xa9"},
      {0x20ac, "\xe2\x82\xac"},
      {0x1f600, "\xf0\x9f\x98\x80"},
      {0xd800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeUtf8(c.codePoint), c.expected) << "U+" << std::hex << uint32_t(c.codePoint);
}

}  // namespace
}  // namespace tools
