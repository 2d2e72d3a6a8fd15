/*
 * Checks the base64 encoder and decoder, in the plain and URL alphabets, through their string,
 * raw-byte and file overloads. Calls report failure through the returned Error and results through
 * an output pointer, so each check looks at both. Output strings are often preset to a marker:
 * success has to replace the marker, and a refusal has to leave it as it was. Refusals of bad
 * bytes go through one shared helper that compares the error's name, code and reason text, so a
 * change in wording shows up here.
 */
#include <core/Base64.hpp>

#include <cerrno>
#include <string>

#include <fstream>

#include <gtest/gtest.h>
#include <testing/TestSupport.hpp>

#include <shared_core/FilePath.hpp>

namespace core::base64 {
namespace {

// Malformed text is a system error with code EILSEQ, and the exact cause sits in the "reason"
// property. Callers pass the full reason text, because the comparison is for equality and not for
// a part of it.
void expectMalformed(const Error& error, const std::string& reason) {
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), EILSEQ);
  EXPECT_EQ(error.getProperty("reason"), reason);
}

TEST(Base64, EncodesAndDecodesKnownTexts) {
  // The rows cover each remainder modulo 3: three bytes give no padding, two give one "=", one
  // gives two. The "\xFB\xFF" row yields the sextets 62, 63 and 60, which brings in both "+" and
  // "/".
  const std::pair<std::string, std::string> cases[] = {{"abc", "YWJj"},
                                                       {"ab", "YWI="},
                                                       {"a", "YQ=="},
                                                       {"", ""},
                                                       {"\xFB\xFF", "+/8="},
                                                       {std::string(1, '\0'), "AA=="},
                                                       {"hello world", "aGVsbG8gd29ybGQ="}};
  for (const auto& [plain, encoded] : cases) {
    // The preset text shows that encode replaces the output; an appending encoder would leave
    // "previousYWJj" for "abc".
    std::string out = "previous";
    ASSERT_FALSE(encode(plain, &out));
    EXPECT_EQ(out, encoded) << plain;

    out = "previous";
    // The pointer and size overload has to give the same text as the string one, also for the row
    // whose only byte is NUL, where the size alone tells the length.
    ASSERT_FALSE(encode(reinterpret_cast<const Byte*>(plain.data()), plain.size(), &out));
    EXPECT_EQ(out, encoded) << plain;

    if (encoded.empty())
      continue;
    std::string decoded = "previous";
    ASSERT_FALSE(decode(encoded, &decoded)) << encoded;
    EXPECT_EQ(decoded, plain) << encoded;

    decoded = "previous";
    ASSERT_FALSE(decode(reinterpret_cast<const Byte*>(encoded.data()), encoded.size(), &decoded));
    EXPECT_EQ(decoded, plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  // The counter is an int because a char cannot reach 256, so the loop would not end.
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so successive prefixes have remainders 0, 1, 2, 0 and
  // so on, and each padding form comes up with longer input.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    std::string input = all.substr(0, length), encoded, url, back;
    ASSERT_FALSE(encode(input, &encoded));
    // Every started group of three bytes takes four characters: 37 bytes give (37 + 2) / 3 = 13
    // groups, hence 52 characters.
    EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
    if (length > 0) {
      ASSERT_FALSE(decode(encoded, &back));
      EXPECT_EQ(back, input);
    }
    ASSERT_FALSE(encodeUrl(input, &url));
    // The URL form has neither the two characters it replaces nor any padding.
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    if (length > 0) {
      ASSERT_FALSE(decodeUrl(url, &back));
      EXPECT_EQ(back, input);
    }
  }
}

TEST(Base64, UrlForms) {
  std::string out;
  // The plain form of these bytes is "+/8="; the URL form swaps "+" for "-" and "/" for "_" and
  // drops the "=".
  ASSERT_FALSE(encodeUrl("\xFB\xFF", &out));
  EXPECT_EQ(out, "-_8");

  // Padding is optional when URL text is decoded: "YQ" and "YQ==" both give "a".
  const std::pair<std::string, std::string> cases[] = {
      {"YQ", "a"}, {"YWI", "ab"}, {"YWJj", "abc"}, {"-_8", "\xFB\xFF"}, {"YQ==", "a"}};
  for (const auto& [text, plain] : cases) {
    out = "previous";
    ASSERT_FALSE(decodeUrl(text, &out)) << text;
    EXPECT_EQ(out, plain) << text;
  }
}

TEST(Base64, MalformedTextNamesLengthOrByteAndKeepsTheOutput) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The explicit size 16 in one reason keeps the NUL between the quotes and the closing quote
  // after it; built from the bare literal, the string would end at the NUL. The row with "-_8="
  // shows that the plain decoder does not take the URL alphabet.
  const Case cases[] = {
      {"abc", "string length 3 is not a multiple of 4"},
      {"Y*Jj", "invalid byte '*'"},
      // The length is checked before any character.
      {"YWJjYWJj ", "string length 9 is not a multiple of 4"},
      {"", std::string("invalid byte '\0'", 16)},
      {"YW J", "invalid byte ' '"},
      {"YWJj\n", "string length 5 is not a multiple of 4"},
      {"-_8=", "invalid byte '-'"},
      {"YWJ\xC3", "invalid byte '\xC3'"},
      // Padding anywhere but at the end of the last group.
      {"YQ==YWJj", "invalid byte '='"},
      {"=QAA", "invalid byte '='"},
      {"Y===", "invalid byte '='"},
      {"YQ=A", "invalid byte '='"},
  };
  for (const auto& c : cases) {
    // The output must not be touched on failure, even where whole valid groups come before the bad
    // byte, as in "YQ==YWJj".
    std::string out = "kept";
    expectMalformed(decode(c.text, &out), c.reason);
    EXPECT_EQ(out, "kept") << c.text;
  }
}

// OpenSSL's block decoder, which does the decoding, skips white space at either end and reads
// "=" anywhere as zero bits; such text must still be refused, naming the same byte.
TEST(Base64, TextTheBlockDecoderWouldAcceptIsRefused) {
  // 4096 characters are 1024 complete groups, so the bad group appended below comes only after a
  // long valid run. The output still has to stay "kept", so no part of that run may reach the
  // caller.
  const std::string longValid(4096, 'A');
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"    YWJj", "invalid byte ' '"},         {"YWJj    ", "invalid byte ' '"},
      {"YWJj\n\n\n\n", "invalid byte '\n'"},    {"\tYWJ", "invalid byte '\t'"},
      {"YWJjYQ==YWJj", "invalid byte '='"},     {longValid + "YW=j", "invalid byte '='"},
      {longValid + "YW*j", "invalid byte '*'"},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    expectMalformed(decode(c.text, &out), c.reason);
    EXPECT_EQ(out, "kept") << c.text;
  }
}

TEST(Base64, FirstOffendingByteIsReported) {
  std::string out;
  // Both "*" and "!" are invalid here; the one further left is named.
  expectMalformed(decode("YW*!", &out), "invalid byte '*'");
}

TEST(Base64, UrlLengthOfOneModuloFourIsRefused) {
  // One character left over after the groups of four carries only 6 bits, too few for a byte.
  // Lengths 1 and 5 are both such cases.
  for (const std::string text : {"Y", "YWJjY"}) {
    std::string out = "kept";
    Error error = decodeUrl(text, &out);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), EILSEQ);
    // This error carries its text in "description" and not in "reason", which is why
    // expectMalformed is not used for it.
    EXPECT_EQ(error.getProperty("description"), "Invalid base64url length");
    EXPECT_EQ(out, "kept");
  }
  std::string out = "kept";
  // Length 4 passes the length rule, so this text gets as far as the check of its bytes.
  expectMalformed(decodeUrl("Y*Jj", &out), "invalid byte '*'");
  EXPECT_EQ(out, "kept");
}

TEST(Base64, DecodedOutputMayHoldZeroBytes) {
  std::string out;
  ASSERT_FALSE(decode("AA==", &out));
  // The expected strings are built from a count, so the comparison includes the length: "AA=="
  // must give one zero byte and "AAAA" three.
  EXPECT_EQ(out, std::string(1, '\0'));
  ASSERT_FALSE(decode("AAAA", &out));
  EXPECT_EQ(out, std::string(3, '\0'));
}

}  // namespace
}  // namespace core::base64

namespace core::base64 {
namespace {

TEST(Base64File, EncodesTheWholeFileAndPassesReadErrorsOn) {
  testing_support::TempDir dir;
  // The explicit length carries the string past its NUL byte, and the "\r\n" would show any
  // translation of line ends on the way.
  const std::string bytes("line one\r\nline two\n\0\xff tail", 24);
  {
    // The inner scope destroys the stream, which flushes and closes the file before encode opens
    // it.
    std::ofstream out(dir.file("data.bin"), std::ios::binary);
    out << bytes;
  }
  std::string fromFile, fromText;
  ASSERT_FALSE(encode(FilePath(dir.file("data.bin")), &fromFile));
  ASSERT_FALSE(encode(bytes, &fromText));
  EXPECT_EQ(fromFile, fromText);

  std::string kept = "kept";
  // A file that cannot be opened passes its own system code on, ENOENT here, and not the EILSEQ of
  // malformed text.
  Error error = encode(FilePath(dir.file("missing.bin")), &kept);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace core::base64
