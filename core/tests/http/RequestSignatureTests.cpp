/*
 * Signs requests with a private key and checks them with the matching public key: what the
 * signature covers, how old a date may be and which header names the user. Most tests build a POST
 * with makeRequest, let signRequest add the signature header (and a Date if there is none) and
 * then call a verify function, whose error is empty on success. Refusals by rule carry code 13 and
 * a description, which expectRefused compares; a signature that does not match gives a different
 * error. Tests that depend on time pass a clock based on kNow to verifyRequestSignatureAt, so
 * their results do not change with the real time.
 */
#include <core/http/RequestSignature.hpp>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <core/http/Util.hpp>

#include <testing/CryptoTestSupport.hpp>
#include "http/RequestSignatureClock.hpp"

namespace server_core::sessions {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using core::http::Request;
using crypto_test::opensslKeyPair2048;
using crypto_test::quote;
using crypto_test::shell;

const char* const kSignature = "X-VX-Message-Signature";

// The verifier's clock in these tests.
const ptime kNow(boost::gregorian::date(2026, 12, 15),
                 boost::posix_time::hours(17) + boost::posix_time::minutes(36) + seconds(5));

// An empty date leaves the Date header out, so that signRequest has to add one or the verifier has
// to report it missing.
Request makeRequest(const std::string& date, const std::string& body) {
  Request request;
  request.setMethod("POST");
  request.setUri("/v1/jobs");
  if (!date.empty())
    request.setHeader("Date", date);
  request.setBody(body);
  return request;
}

// Code 13 alone does not tell the refusals apart, so the description is compared in full.
void expectRefused(const core::Error& error, const std::string& description) {
  EXPECT_EQ(error.getCode(), 13) << error.asString();
  EXPECT_EQ(error.getProperty("description"), description);
}

// Compares the header with a signature made by the openssl command line, so a change to the signed
// text or the encoding shows even if signing and verifying still agree with each other.
TEST(RequestSignatureTest, SignatureHeaderIsTheOpensslSignatureOfDateAndBody) {
  const auto& keys = opensslKeyPair2048();
  const std::string date = "Tue, 15 Dec 2026 17:36:05 GMT";
  const std::string body = "{\"job\": {\"name\": \"x y\"}}\n";
  Request request = makeRequest(date, body);
  ASSERT_FALSE(signRequest(keys.privateKey, request, false));

  // The signed text is the date, one line feed and the body as it stands, with no line feed added
  // after it. The -w0 option keeps base64 from wrapping, since the header value is one line.
  const std::string expected =
      shell("printf '%s\\n%s' " + quote(date) + " " + quote(body) +
            " | openssl dgst -sha256 -sign " + quote(keys.privatePath) + " | base64 -w0");
  EXPECT_EQ(request.headerValue(kSignature), expected);
  // A 2048-bit key gives a signature of 256 bytes. Base64 writes 4 characters for every 3 bytes
  // begun: 86 * 4 = 344.
  EXPECT_EQ(expected.size(), 344u);
  EXPECT_EQ(request.headerValue("Date"), date);
}

TEST(RequestSignatureTest, SignedRequestVerifiesUntilOneBodyByteChanges) {
  const auto& keys = opensslKeyPair2048();
  Request request = makeRequest("", "payload");
  ASSERT_FALSE(signRequest(keys.privateKey, request, false));
  // The date of signing was added.
  EXPECT_TRUE(core::http::util::isValidHttpDate(request.headerValue("Date")));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, request, false));

  // Signature and Date stay as they were, so the failure comes from the signature check and not
  // from a header rule, which would give 13.
  request.setBody("paylOad");
  core::Error error = verifyRequestSignature(keys.publicKey, request, false);
  EXPECT_EQ(error.getCode(), 74);

  // An empty body signs as the date and a line feed.
  Request empty = makeRequest("", "");
  ASSERT_FALSE(signRequest(keys.privateKey, empty, false));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, empty, false));
}

// The limit itself is still fresh, and one second more on either side is not: a clock at +901 sees
// a message that is too old, one at -901 a message from the future. Both get the stale
// description.
TEST(RequestSignatureTest, DatesWithin900SecondsEitherWayAreFresh) {
  const auto& keys = opensslKeyPair2048();
  const std::string date = core::http::util::httpDate(kNow);
  Request request = makeRequest(date, "body");
  // One signature serves all the cases, because the offset moves the verifier's clock and not the
  // signed date.
  ASSERT_FALSE(signRequest(keys.privateKey, request, false));

  const struct {
    long offset;
    bool fresh;
  } cases[] = {{0, true}, {900, true}, {-900, true}, {901, false}, {-901, false}, {86400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("clock offset " + std::to_string(c.offset));
    core::Error error =
        verifyRequestSignatureAt(keys.publicKey, "", request, false, kNow + seconds(c.offset));
    if (c.fresh)
      EXPECT_FALSE(error) << error.asString();
    else
      expectRefused(error, "Received stale message with date " + date);
  }
}

// The requests with a malformed date carry a genuine signature over that date, so the date is the
// one reason left for refusing them.
TEST(RequestSignatureTest, MissingOrMalformedHeadersAreRefused) {
  const auto& keys = opensslKeyPair2048();
  const struct {
    const char* name;
    std::string date;
    const char* description;
  } cases[] = {
      {"one-digit day", "Tue, 5 Dec 2026 17:36:05 GMT", "Invalid date specified on request"},
      {"other zone", "Tue, 15 Dec 2026 17:36:05 UTC", "Invalid date specified on request"},
      {"other format", "2026-12-15T17:36:05Z", "Invalid date specified on request"},
      // The form check finds a date among other text; the time then cannot be read.
      {"date among text", "on Tue, 15 Dec 2026 17:36:05 GMT!",
       "Received stale message with date on Tue, 15 Dec 2026 17:36:05 GMT!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = makeRequest(c.date, "body");
    // A date already present is signed as it is, never checked or replaced.
    ASSERT_FALSE(signRequest(keys.privateKey, request, false));
    EXPECT_EQ(request.headerValue("Date"), c.date);
    expectRefused(verifyRequestSignatureAt(keys.publicKey, "", request, false, kNow),
                  c.description);
  }

  Request noDate = makeRequest("", "body");
  // The signature is set by hand because signRequest would also add the Date that has to be
  // missing here.
  noDate.setHeader(kSignature, "QUJD");
  expectRefused(verifyRequestSignatureAt(keys.publicKey, "", noDate, false, kNow),
                "No date specified on request");

  Request noSignature = makeRequest(core::http::util::httpDate(kNow), "body");
  expectRefused(verifyRequestSignatureAt(keys.publicKey, "", noSignature, false, kNow),
                "No signature specified on request");

  Request badBase64 = makeRequest(core::http::util::httpDate(kNow), "body");
  badBase64.setHeader(kSignature, "not*base64");
  core::Error error = verifyRequestSignatureAt(keys.publicKey, "", badBase64, false, kNow);
  EXPECT_TRUE(error.isError());
  // The asterisk is outside the base64 alphabet. The test pins down that this is an error and that
  // it differs from a refusal by the header rules, but not which code it has.
  EXPECT_NE(error.getCode(), 13);
}

// With the last argument true, a user line becomes part of the signed text. Signer and verifier
// must pass the same flag, or they work on different texts.
TEST(RequestSignatureTest, SignedUserComesFromEitherHeader) {
  const auto& keys = opensslKeyPair2048();

  Request bySystemUser = makeRequest("", "b");
  bySystemUser.setHeader("X-VexmoorSystemUserIdentity", "alice");
  ASSERT_FALSE(signRequest(keys.privateKey, bySystemUser, true));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, bySystemUser, true));
  // The user line is part of the signature.
  EXPECT_TRUE(verifyRequestSignature(keys.publicKey, bySystemUser, false).isError());
  // The copy still carries the signature made for alice, so the new name no longer fits the signed
  // user line.
  Request renamed = bySystemUser;
  renamed.setHeader("X-VexmoorSystemUserIdentity", "mallory");
  EXPECT_TRUE(verifyRequestSignature(keys.publicKey, renamed, true).isError());

  // Only the user header: the first attempt (empty system user line) fails, the second holds.
  Request byUser = makeRequest("", "b");
  byUser.setHeader("X-VexmoorUserIdentity", "bob");
  ASSERT_FALSE(signRequest(keys.privateKey, byUser, true));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, byUser, true));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, "bob", byUser, true));

  Request nobody = makeRequest("", "b");
  expectRefused(signRequest(keys.privateKey, nobody, true), "No user specified");
  // A refused signing leaves no signature header behind.
  EXPECT_EQ(nobody.headerValue(kSignature), "");
  // Signing without the user gives the request a date and a signature, so the missing name is all
  // the verifier can object to.
  ASSERT_FALSE(signRequest(keys.privateKey, nobody, false));
  expectRefused(verifyRequestSignature(keys.publicKey, nobody, true),
                "No username specified on request");
}

// The refusal names the system user first, then the user, as in u2/u3. Equal names appear once and
// an absent one is left out. The last row shows that names are compared exactly: neither the
// capital in U1 nor the trailing space in "u1 " is forgiven.
TEST(RequestSignatureTest, ExpectedUserMustBeNamedByAHeader) {
  const auto& keys = opensslKeyPair2048();
  const struct {
    const char* systemUser;
    const char* user;
    const char* description;
  } cases[] = {
      {"u2", "u3", "Request from invalid user u2/u3, expected u1"},
      {"u2", "u2", "Request from invalid user u2, expected u1"},
      {"u2", "", "Request from invalid user u2, expected u1"},
      {"", "u3", "Request from invalid user u3, expected u1"},
      {"", "", "Request from invalid user , expected u1"},
      {"U1", "u1 ", "Request from invalid user U1/u1 , expected u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Request request = makeRequest("", "b");
    // An empty string in the table means that the header is absent, not that it is sent with an
    // empty value.
    if (*c.systemUser)
      request.setHeader("X-VexmoorSystemUserIdentity", c.systemUser);
    if (*c.user)
      request.setHeader("X-VexmoorUserIdentity", c.user);
    ASSERT_FALSE(signRequest(keys.privateKey, request, false));
    expectRefused(verifyRequestSignature(keys.publicKey, "u1", request, false), c.description);
  }

  // With the user flag off the user is checked but not signed.
  Request request = makeRequest("", "b");
  request.setHeader("X-VexmoorUserIdentity", "u1");
  ASSERT_FALSE(signRequest(keys.privateKey, request, false));
  EXPECT_FALSE(verifyRequestSignature(keys.publicKey, "u1", request, false));
  // The verifier now expects a user line that signing left out, so the signature fails although
  // the name is the right one.
  EXPECT_TRUE(verifyRequestSignature(keys.publicKey, "u1", request, true).isError());
}

TEST(RequestSignatureTest, CsrfBypassTokenIsSignedAndChecked) {
  const auto& keys = opensslKeyPair2048();
  Request plain = makeRequest("", "b");
  // Without a token there is nothing to sign: the call succeeds and adds no header.
  ASSERT_FALSE(signCSRFBypass(keys.privateKey, plain));
  EXPECT_EQ(plain.headerValue("X-VX-CSRF-Bypass-Sig"), "");

  Request request = makeRequest("", "b");
  request.setHeader("X-VX-CSRF-Bypass", "token-123");
  ASSERT_FALSE(signCSRFBypass(keys.privateKey, request));
  std::string token;
  ASSERT_FALSE(verifyCSRFBypass(keys.publicKey, request, &token));
  EXPECT_EQ(token, "token-123");

  Request altered = request;
  altered.setHeader("X-VX-CSRF-Bypass", "token-124");
  // A marker value, to show that a failed check leaves the caller's string alone.
  token = "unchanged";
  EXPECT_TRUE(verifyCSRFBypass(keys.publicKey, altered, &token).isError());
  EXPECT_EQ(token, "unchanged");

  Request onlyToken = makeRequest("", "b");
  onlyToken.setHeader("X-VX-CSRF-Bypass", "t");
  expectRefused(verifyCSRFBypass(keys.publicKey, onlyToken, &token), "Missing CSRF bypass headers");
  Request onlySignature = makeRequest("", "b");
  // This signature is a genuine one, so the absent token is the reason for the refusal.
  onlySignature.setHeader("X-VX-CSRF-Bypass-Sig", request.headerValue("X-VX-CSRF-Bypass-Sig"));
  expectRefused(verifyCSRFBypass(keys.publicKey, onlySignature, &token),
                "Missing CSRF bypass headers");
}

}  // namespace
}  // namespace server_core::sessions
