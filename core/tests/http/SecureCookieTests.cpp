#include <core/http/SecureCookie.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/CryptoTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include "http/SecureCookieSigning.hpp"

namespace core::http::secure_cookie {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using crypto_test::quote;
using crypto_test::shell;

const std::string kKey = "0123456789abcdef0123456789ABCDEF-key";
const std::string kExpiryText = "Tue, 15 Dec 2026 17:36:05 GMT";
const ptime kExpiry(boost::gregorian::date(2026, 12, 15),
                    boost::posix_time::hours(17) + boost::posix_time::minutes(36) + seconds(5));

// Percent-encoding written here on its own, so that the layout is checked against more than
// the code under test.
std::string percentEncode(const std::string& text) {
  static const std::string kKept = "-_.!~*'()";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string::npos) {
      encoded += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
      encoded += escaped;
    }
  }
  return encoded;
}

class SecureCookieTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(initializeWithKey(kKey, keyFile())); }
  FilePath keyFile() const { return FilePath(dir_.file("secure-cookie-key")); }
  void writeFileForHmac(const std::string& data) const {
    crypto_test::writeFile(dir_.file("data"), data);
  }

  struct Check {
    std::string value;
    ptime expires;
    std::optional<ptime> loginExpiry;
    std::string reason;
  };
  static Check check(const std::string& signedText, const ptime& now) {
    Check result;
    result.value = "junk";
    result.reason = "none";
    readSecureCookieAt(signedText, now, &result.value, &result.expires, &result.loginExpiry,
                       &result.reason);
    return result;
  }

  testing_support::TempDir dir_;
};

TEST_F(SecureCookieTest, KeyStateFollowsTheKeyFile) {
  EXPECT_EQ(getKey(), kKey);
  EXPECT_EQ(getKeyFileUsed(), keyFile().getPath());
  EXPECT_EQ(getKeyHash().size(), 8u);
  EXPECT_EQ(crypto_test::fileMode(keyFile().getPath()), 0600u);

  // A configured file that does not exist yet is created with a fresh key.
  const FilePath created(dir_.file("conf/other-key"));
  auto result = core::testing::runInChild([&](int out) {
    ::unsetenv("HALVERY_ENCRYPTION_KEY");
    Error error = initialize(created);
    core::testing::writeText(out, error ? "error" : getKey() + " " + getKeyFileUsed());
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, crypto_test::readFile(created.getPath()) + " " + created.getPath());
}

TEST_F(SecureCookieTest, SignedValueMatchesAnIndependentBuild) {
  const std::string value = "alice:rpc |x;y,z/\xc3\xa9";
  writeFileForHmac(value + kExpiryText);
  const std::string hmac = shell("openssl dgst -sha256 -hmac " + quote(kKey) + " -binary " +
                                 quote(dir_.file("data")) + " | base64 -w0");
  ASSERT_EQ(hmac.size(), 44u);
  const std::string expected =
      percentEncode(value) + "|" + percentEncode(kExpiryText) + "|" + percentEncode(hmac);

  EXPECT_EQ(signedValue(value, kExpiryText), expected);
  Check result = check(expected, kExpiry - seconds(1));
  EXPECT_EQ(result.value, value);
  EXPECT_EQ(result.expires, kExpiry);
  EXPECT_FALSE(result.loginExpiry);
  EXPECT_EQ(result.reason, "none");
}

TEST_F(SecureCookieTest, ValueIsValidUntilItsExpirySecond) {
  const std::string text = signedValue("bob", kExpiryText);
  EXPECT_EQ(check(text, kExpiry - seconds(1)).value, "bob");
  Check atExpiry = check(text, kExpiry);
  EXPECT_EQ(atExpiry.value, "");
  EXPECT_EQ(atExpiry.reason, "Max login timeout cookie expired");
  EXPECT_EQ(expiryText(kExpiry - seconds(300), seconds(300), std::nullopt), kExpiryText);
}

TEST_F(SecureCookieTest, ActiveLoginLimitEndsTheValueEarlier) {
  const ptime login = kExpiry - seconds(60);
  const std::string text =
      signedValue("carol", expiryText(kExpiry - seconds(600), seconds(600), login));
  Check before = check(text, login - seconds(1));
  EXPECT_EQ(before.value, "carol");
  ASSERT_TRUE(before.loginExpiry);
  EXPECT_EQ(*before.loginExpiry, login);
  EXPECT_EQ(before.expires, kExpiry);

  Check at = check(text, login);
  EXPECT_EQ(at.value, "");
  EXPECT_EQ(at.reason, "Max active login timeout cookie expired");
}

TEST_F(SecureCookieTest, EveryFailureGivesItsReasonAndNoValue) {
  const ptime now = kExpiry - seconds(10);
  const std::string good = signedValue("dave", kExpiryText);
  const std::string otherValue = signedValue("erin", kExpiryText);
  const std::string hmacField = good.substr(good.rfind('|') + 1);
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"four fields", good + "|x",
       "Invalid secure cookie (wrong number of fields): 4 fields, length " +
           std::to_string(good.size() + 2)},
      {"two fields", "dave|" + hmacField,
       "Invalid secure cookie (wrong number of fields): 2 fields, length " +
           std::to_string(5 + hmacField.size())},
      {"changed value", "erin" + good.substr(4), "Hash for secure cookie did not match"},
      {"changed expiry",
       good.substr(0, good.find('|') + 1) + percentEncode("Wed, 16 Dec 2026 17:36:05 GMT") +
           good.substr(good.rfind('|')),
       "Hash for secure cookie did not match"},
      {"other HMAC", good.substr(0, good.rfind('|')) + otherValue.substr(otherValue.rfind('|')),
       "Hash for secure cookie did not match"},
      {"short HMAC", good.substr(0, good.size() - 3), "Hash for secure cookie did not match"},
      {"unreadable login limit", signedValue("dave", kExpiryText + ";soon"),
       "Max active login timeout invalid date format"},
      {"login limit reached", signedValue("dave", kExpiryText + ";" + util::httpDate(now)),
       "Max active login timeout cookie expired"},
      {"unreadable expiry", signedValue("dave", "tomorrow"),
       "Max login timeout invalid date format"},
      {"expired", signedValue("dave", util::httpDate(now)), "Max login timeout cookie expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check result = check(c.text, now);
    EXPECT_EQ(result.value, "");
    EXPECT_EQ(result.reason, c.reason);
  }
  EXPECT_EQ(check(good, now).value, "dave");
}

TEST_F(SecureCookieTest, FieldCountWarningDoesNotRevealTheValue) {
  const std::string text = signedValue("frank", kExpiryText) + "|extra";
  test_support::LogCapture log;
  Check result = check(text, kExpiry - seconds(1));
  EXPECT_EQ(result.value, "");
  EXPECT_TRUE(log.contains(log::LogLevel::WARNING,
                           "Invalid secure cookie (wrong number of fields): 4 fields"));
  for (const auto& [level, line] : log.lines())
    EXPECT_EQ(line.find("frank"), std::string::npos) << line;
}

TEST_F(SecureCookieTest, EmptyPiecesAreDroppedAndSeparatorsInsideFieldsSurvive) {
  const std::string text = signedValue("a|b:c", kExpiryText);
  const std::size_t first = text.find('|');
  const std::string doubled = text.substr(0, first) + "||" + text.substr(first + 1);
  EXPECT_EQ(check(doubled, kExpiry - seconds(1)).value, "a|b:c");
  EXPECT_EQ(check("|" + text + "|", kExpiry - seconds(1)).value, "a|b:c");

  Check empty;
  empty.reason = "kept";
  std::optional<ptime> login = kExpiry;
  readSecureCookieAt("", kExpiry, &empty.value, &empty.expires, &login, &empty.reason);
  EXPECT_EQ(empty.value, "");
  EXPECT_EQ(empty.reason, "kept");
  EXPECT_FALSE(login);
}

TEST_F(SecureCookieTest, TextFormsCutAtTheFirstColon) {
  const std::string rpc = signedValue(
      "alice:secret:more",
      expiryText(boost::posix_time::second_clock::universal_time(), seconds(3600), std::nullopt));
  std::string reason;
  EXPECT_EQ(readSecureCookie(rpc, &reason), "alice");
  const std::string user = signedValue(
      "bob",
      expiryText(boost::posix_time::second_clock::universal_time(), seconds(3600), std::nullopt));
  EXPECT_EQ(readSecureCookie(user), "bob");
  EXPECT_EQ(readSecureCookie(signedValue("bob", kExpiryText) + "|x"), "");

  Request request;
  request.setHeader("Cookie", "other=1; user-id=" + rpc);
  EXPECT_EQ(readSecureCookie(request, "user-id"), "alice");
  EXPECT_EQ(readSecureCookie(request, "missing"), "");
  Request legacy;
  legacy.setHeader("Cookie", "user-id-legacy=" + user);
  EXPECT_EQ(readSecureCookie(legacy, "user-id"), "bob");
}

TEST_F(SecureCookieTest, CookiesCarryTheSignedValue) {
  Request request;
  request.setUri("/app/page");
  const Cookie cookie = createSecureCookie("user-id", "alice", request, seconds(300), std::nullopt,
                                           "/", true, Cookie::SameSite::Lax);
  EXPECT_EQ(readSecureCookie(cookie.value()), "alice");
  const std::string header = cookie.cookieHeaderValue();
  EXPECT_NE(header.find("HttpOnly"), std::string::npos) << header;
  EXPECT_NE(header.find("secure"), std::string::npos) << header;
  EXPECT_EQ(header.find("expires"), std::string::npos) << header;

  Response response;
  const Cookie withLifetime =
      setSecureCookie("user-id", "bob", request, seconds(300), seconds(60), std::nullopt, "/",
                      &response, false, Cookie::SameSite::Undefined);
  EXPECT_EQ(readSecureCookie(withLifetime.value()), "bob");
  EXPECT_NE(withLifetime.cookieHeaderValue().find("expires"), std::string::npos);
  const std::string written =
      response.getCookies().empty() ? "" : response.getCookies().front().value;
  EXPECT_NE(written.find("user-id="), std::string::npos) << written;

  Response removal;
  removeSecureCookie(request, "user-id", "/", &removal, false, Cookie::SameSite::Undefined);
  ASSERT_FALSE(removal.getCookies().empty());
  EXPECT_NE(removal.getCookies().front().value.find("user-id=;"), std::string::npos)
      << removal.getCookies().front().value;

  const Cookie rpc = createSecureRpcCookie("rpc", "carol", "token", seconds(60));
  EXPECT_EQ(readSecureCookie(rpc.value()), "carol");
  std::string full;
  ptime expires;
  std::optional<ptime> login;
  readSecureCookie(rpc.value(), &full, &expires, &login);
  EXPECT_EQ(full, "carol:token");
  EXPECT_EQ(rpc.path(), "/");
}

TEST_F(SecureCookieTest, KeySignsUpToItsFirstZeroByte) {
  const std::string base(32, 'A');
  ASSERT_FALSE(initializeWithKey(base + std::string("\0BBB", 4), keyFile()));
  const std::string first = signedValue("x", kExpiryText);
  ASSERT_FALSE(initializeWithKey(base + std::string("\0CCC", 4), keyFile()));
  EXPECT_EQ(signedValue("x", kExpiryText), first);
  ASSERT_FALSE(initializeWithKey(base, keyFile()));
  EXPECT_EQ(signedValue("x", kExpiryText), first);

  // The strength check counts the bytes that sign, not those after a zero.
  test_support::LogCapture log;
  Error error = initializeWithKey(std::string("\0", 1) + std::string(40, 'Z'), keyFile());
  EXPECT_EQ(error.getCode(), 22);
  EXPECT_TRUE(
      log.contains(log::LogLevel::ERROR, "secure-cookie-key specified is not strong enough!"));
}

TEST(SecureCookieKeyTest, EnvironmentKeyMustHold32Bytes) {
  for (std::size_t length : {31u, 32u}) {
    SCOPED_TRACE(length);
    auto result = core::testing::runInChild([&](int out) {
      ::setenv("HALVERY_ENCRYPTION_KEY", std::string(length, 'e').c_str(), 1);
      test_support::LogCapture log;
      testing_support::TempDir dir;
      Error error = initialize(FilePath(dir.file("unused-key")));
      std::string report = std::to_string(error.getCode()) + " " + std::to_string(getKey().size()) +
                           " [" + getKeyFileUsed() + "]";
      if (log.contains(log::LogLevel::ERROR,
                       "secure-cookie-key specified is not strong enough! It must be at least 256 "
                       "bits (32 bytes/characters) long!"))
        report += " logged";
      if (std::filesystem::exists(dir.file("unused-key")))
        report += " file";
      core::testing::writeText(out, report);
      return 0;
    });
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, length == 31 ? "22 31 [] logged" : "0 32 []");
  }
}

}  // namespace
}  // namespace core::http::secure_cookie
