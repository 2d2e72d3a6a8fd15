/*
 * Checks the SHA-512 crypt text the library produces against what the host's crypt and the openssl
 * command give for the same password and salt. Hashes with a generated salt are fed back as the
 * setting to recompute them, while fixed salts and round counts are compared with known settings.
 * The base-64 step beneath has its own table of byte strings.
 */
#include <idcrest/PasswordCrypt.hpp>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <tools_common/Errors.hpp>

#include "IdentityTestSupport.hpp"

namespace idcrest {
namespace {

// Passwords of 0, 1, 64 and 200 bytes and non-ASCII text; the long ones cross the digest's
// 64-byte blocks, which the scheme's repeat rules treat apart.
std::vector<std::string> cryptPasswords() {
  std::string sixtyFour;
  std::string twoHundred;
  for (int i = 0; i < 200; ++i) {
    // Steps through printable ASCII from '!' to 'z', so no blank or control character occurs. A
    // single quote comes up at i = 78 (546 % 90 = 6), so the 200-byte password also exercises the
    // escape in shellQuote.
    const char c = static_cast<char>('!' + (i * 7) % 90);
    if (i < 64)
      sixtyFour.push_back(c);
    twoHundred.push_back(c);
  }
  return {"", "x", sixtyFour, twoHundred, "pässwörd ✓ 日本"};
}

// Closes the quoted run, adds an escaped quote and reopens it, so it's becomes 'it'\''s' and the
// shell expands nothing in the text.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `openssl passwd -6` with the salt, as an independent implementation of the scheme.
std::string opensslPasswd(const std::string& password, const std::string& salt) {
  const auto ran = core::testing::runShell("openssl passwd -6 -salt " + shellQuote(salt) + " " +
                                           shellQuote(password) + " 2>&1");
  EXPECT_EQ(ran.status, 0) << ran.output;
  std::string out = ran.output;
  // The command ends its output with a newline, which would make the comparison with a stored hash
  // fail.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// A failure is recorded without ending the test, and the empty string returned then fails the
// caller's shape match.
std::string mustGenerate(const std::string& password) {
  auto hash = GenerateSHA512CryptFromPassword(password);
  EXPECT_TRUE(hash) << tools::errorText(hash.error());
  return hash ? *hash : std::string();
}

TEST(PasswordCrypt, StoredTextIsVerifiedByLibcryptAndOpenssl) {
  // The 64 digest bytes take 86 characters: 21 groups of three give 84, the last byte two more.
  // With "$6$", 16 salt characters and a "$" that makes 106.
  const std::regex shape(R"(\$6\$([./0-9A-Za-z]{16})\$[./0-9A-Za-z]{86})");
  for (const std::string& password : cryptPasswords()) {
    SCOPED_TRACE("password of " + std::to_string(password.size()) + " bytes");
    const std::string stored = mustGenerate(password);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(stored, parts, shape)) << stored;
    EXPECT_EQ(stored.size(), 106u);
    // Crypt takes the salt from the front of the stored text, so a matching password reproduces it
    // whole.
    EXPECT_EQ(testing::hostCrypt(password, stored), stored);
    // The CLI answers "<NULL>" for an empty password, so that one has libcrypt alone.
    if (!password.empty()) {
      EXPECT_EQ(opensslPasswd(password, parts[1].str()), stored);
    }
  }
}

TEST(PasswordCrypt, EachHashHasItsOwnSalt) {
  const std::string first = mustGenerate("secret");
  const std::string second = mustGenerate("secret");
  // The salt fills positions 3 to 18 and the digest starts at 20, after the "$".
  EXPECT_NE(first.substr(3, 16), second.substr(3, 16));
  EXPECT_NE(first.substr(20), second.substr(20));
  EXPECT_EQ(testing::hostCrypt("secret", second), second);
  EXPECT_NE(testing::hostCrypt("Secret", first), first);
}

TEST(PasswordCrypt, RoundsAndSaltLength) {
  struct Case {
    int rounds;
    std::string salt;
    std::string expectedPrefix;
    // The host's crypt setting that must give the same text; libxcrypt refuses counts below
    // 1000 instead of raising them, so those rows compare with its 1000-round output.
    std::string setting;
  };
  // 5000 rounds leave no "rounds=" in the text, 10 and -3 are raised to 1000, and the 26-letter
  // salt is cut to 16, ending at "p".
  const std::vector<Case> cases = {
      {5000, "saltstring", "$6$saltstring$", "$6$saltstring$"},
      {1000, "saltstring", "$6$rounds=1000$saltstring$", "$6$rounds=1000$saltstring$"},
      {10, "saltstring", "$6$rounds=1000$saltstring$", "$6$rounds=1000$saltstring$"},
      {-3, "saltstring", "$6$rounds=1000$saltstring$", "$6$rounds=1000$saltstring$"},
      {7777, "abcdefghijklmnopqrstuvwxyz", "$6$rounds=7777$abcdefghijklmnop$",
       "$6$rounds=7777$abcdefghijklmnop$"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.rounds) + " rounds, salt " + row.salt);
    auto hash = sha512crypt("Hello world!", row.salt, row.rounds);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->rfind(row.expectedPrefix, 0), 0u) << *hash;
    EXPECT_EQ(*hash, testing::hostCrypt("Hello world!", row.setting));
  }
  // The published scheme's own example.
  EXPECT_EQ(*sha512crypt("Hello world!", "saltstring", 5000),
            "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbY"
            "EdFCoEOfaS35inz1");
}

TEST(PasswordCrypt, Base64Crypt) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  // Low six bits come first: 'a' is 0x61, whose low bits are 33, 'V' in the alphabet. Leftover
  // bytes get no padding, so one gives two characters and two give three.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "V7qM"},
      {std::string(1, '\0'), ".."},
      {std::string(1, '\xff'), "z1"},
      {std::string(2, '\xff'), "zzD"},
      {std::string(3, '\xff'), "zzzz"},
      {"abcd", "V7qMY/"},
  };
  for (const Case& row : cases)
    EXPECT_EQ(base64Crypt(row.bytes), row.encoded) << "bytes of size " << row.bytes.size();
  EXPECT_EQ(base64Crypt(std::string(12, 'x')).size(), 16u);
}

}  // namespace
}  // namespace idcrest
