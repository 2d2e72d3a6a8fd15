// The single sign-on flow through the front served in this process, with the clock injected:
// crafted responses for every check, the relay state, the request-id cache, initiation modes,
// the attribute table and seeded random mutations.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <testing/RandomInput.hpp>

#include <saml/cmd/Front.hpp>

#include "ResponseCrafter.hpp"
#include "SamlFlowSupport.hpp"

namespace saml_test {
namespace {

using saml::cmd::errorReply;
using std::chrono::seconds;

class CraftedFlow : public ::testing::Test {
 protected:
  void SetUp() override { startWith(craftedIdpMetadata()); }

  void startWith(const std::string& metadata, const std::string& initiation = "",
                 bool postBinding = false) {
    saml.stop();
    saml.cfg.IDP.SingleSignOnPostBinding = postBinding;
    saml.cfg.SSOInitiation.value = initiation;
    serveAgainstCraftedIdp(saml, dir, metadata);
    merrid = std::make_unique<Merrid>(saml.endpoint());
  }

  // A response of now with IDs of its own.
  CraftedResponse fresh() {
    CraftedResponse r = CraftedResponse::at(saml.clock.now());
    ++count;
    r.responseId = "_r" + std::to_string(count);
    r.assertionId = "_a" + std::to_string(count);
    return r;
  }

  HttpReply post(const std::string& xml, const std::string& relayState = "") {
    return merrid->postResponse(base64(xml), relayState);
  }

  testing_support::TempDir dir;
  InProcessSaml saml;
  std::unique_ptr<Merrid> merrid;
  int count = 0;
};

const std::string kAliceReply =
    "{\"attributes\":{\"NameID\":\"alice\",\"mail\":\"alice@example.org\"},\"state\":\"\","
    "\"error\":\"\"}";

std::string signatureOf(const std::string& xml) {
  const std::size_t start = xml.find("<ds:Signature");
  const std::size_t end = xml.find("</ds:Signature>") + std::strlen("</ds:Signature>");
  return xml.substr(start, end - start);
}

std::string withoutSignature(const std::string& xml) {
  return replaced(xml, signatureOf(xml), "");
}

// A forged assertion (NameID "admin", ID `forgedID`) that carries the signature of the genuine
// assertion of `r` and hides the genuine one, unsigned, in its Advice.
std::string forgedAroundGenuine(const CraftedResponse& r, const std::string& forgedID) {
  const std::string genuine = xmlsecSign(assertionXml(r, true));
  CraftedResponse forged = r;
  forged.assertionId = forgedID;
  forged.nameID = "admin";
  std::string evil = replaced(assertionXml(forged, false), "</saml:Issuer>",
                              "</saml:Issuer>" + signatureOf(genuine));
  return replaced(evil, "</saml:Assertion>",
                  "<saml:Advice>" + withoutSignature(genuine) + "</saml:Advice></saml:Assertion>");
}

// The response around already rendered assertions, without a response signature.
std::string around(const CraftedResponse& r, const std::string& assertions) {
  return replaced(responseXml(r, assertions), kResponseSignatureMark, "");
}

TEST_F(CraftedFlow, ValidResponsesLogInAndEachFailedCheckAnswersItsReason) {
  const saml::sp::Instant now = saml.clock.now();
  struct Row {
    const char* name;
    std::function<std::string(CraftedResponse&)> make;
    std::string expected;  // the whole reply body
  };
  auto plain = [](CraftedResponse& r) { return craftXml(r); };
  auto with = [](std::function<void(CraftedResponse&)> change) {
    return [change](CraftedResponse& r) {
      change(r);
      return craftXml(r);
    };
  };
  const std::string acs = "https://sp.test/saml/acs";
  const std::vector<Row> rows = {
      {"signed assertion", plain, kAliceReply},
      {"signed response and assertion", with([](CraftedResponse& r) { r.signResponse = true; }),
       kAliceReply},
      {"signed response only", with([](CraftedResponse& r) {
         r.signResponse = true;
         r.signAssertion = false;
       }),
       kAliceReply},
      {"nothing signed", with([](CraftedResponse& r) { r.signAssertion = false; }),
       errorReply("cannot validate signature on Assertion: the element is not signed")},
      {"NameID changed after signing",
       [](CraftedResponse& r) {
         return replaced(craftXml(r), ">alice</saml:NameID>", ">mallory</saml:NameID>");
       },
       errorReply("cannot validate signature on Assertion: the digest of the signed content does "
                  "not match")},
      {"signed by another key",
       [](CraftedResponse& r) { return xmlsecSign(around(r, assertionXml(r, true)), "other"); },
       errorReply("cannot validate signature on Assertion: the signature value does not verify")},
      {"forged assertion beside the signed one",
       [](CraftedResponse& r) {
         CraftedResponse forged = r;
         forged.assertionId = r.assertionId + "-forged";
         forged.nameID = "admin";
         return around(r, assertionXml(forged, false) + xmlsecSign(assertionXml(r, true)));
       },
       errorReply("cannot validate signature on Assertion: the element is not signed")},
      {"signature moved into a forged assertion that hides the signed one",
       [](CraftedResponse& r) {
         return around(r, forgedAroundGenuine(r, r.assertionId + "-forged"));
       },
       errorReply("cannot validate signature on Assertion: the signature does not reference the "
                  "element it belongs to")},
      {"forged assertion with the signed one's ID",
       [](CraftedResponse& r) {
         r.assertionId = "_twice";
         return around(r, forgedAroundGenuine(r, r.assertionId));
       },
       errorReply("cannot validate signature on Assertion: the ID _twice is not unique in the "
                  "document")},
      {"response signature that references the assertion",
       [](CraftedResponse& r) {
         const std::string genuine = xmlsecSign(assertionXml(r, true));
         return replaced(responseXml(r, withoutSignature(genuine)), kResponseSignatureMark,
                         signatureOf(genuine));
       },
       errorReply("cannot validate signature on Response: the signature does not reference the "
                  "element it belongs to")},
      {"signed response changed after signing",
       [](CraftedResponse& r) {
         r.signResponse = true;
         r.signAssertion = false;
         return replaced(craftXml(r), ">alice</saml:NameID>", ">admin</saml:NameID>");
       },
       errorReply("cannot validate signature on Response: the digest of the signed content does "
                  "not match")},
      {"audience of another service provider",
       with([](CraftedResponse& r) { r.audiences = {"https://other.test/saml/metadata"}; }),
       errorReply("assertion Conditions AudienceRestriction does not contain "
                  "\"https://sp.test/saml/metadata\"")},
      {"conditions expired",
       with([now](CraftedResponse& r) { r.notOnOrAfter = now - seconds(600); }),
       errorReply("assertion Conditions is expired")},
      {"conditions not yet valid",
       with([now](CraftedResponse& r) { r.notBefore = now + seconds(600); }),
       errorReply("assertion Conditions is not yet valid")},
      {"subject confirmation expired",
       with([now](CraftedResponse& r) { r.confirmationNotOnOrAfter = now - seconds(600); }),
       errorReply("assertion SubjectConfirmationData is expired")},
      {"subject confirmation without an end",
       with([](CraftedResponse& r) { r.confirmationNotOnOrAfter.reset(); }),
       errorReply("assertion SubjectConfirmationData is expired")},
      {"recipient elsewhere",
       with([](CraftedResponse& r) { r.recipient = "https://evil.test/saml/acs"; }),
       errorReply("assertion SubjectConfirmation Recipient is not " + acs)},
      {"destination elsewhere",
       with([](CraftedResponse& r) { r.destination = "https://evil.test/saml/acs"; }),
       errorReply("`Destination` does not match requested URL or AcsURL (destination "
                  "\"https://evil.test/saml/acs\", requested \"https://sp.test/saml/acs\", acs "
                  "\"https://sp.test/saml/acs\")")},
      {"signed response without destination", with([](CraftedResponse& r) {
         r.destination.clear();
         r.signResponse = true;
       }),
       errorReply("`Destination` does not match requested URL or AcsURL (destination \"\", "
                  "requested \"https://sp.test/saml/acs\", acs \"https://sp.test/saml/acs\")")},
      {"unsigned response without destination",
       with([](CraftedResponse& r) { r.destination.clear(); }), kAliceReply},
      {"response issued by another identity provider",
       with([](CraftedResponse& r) { r.responseIssuer = "https://evil.test/metadata"; }),
       errorReply("response Issuer does not match the IDP metadata (expected "
                  "\"https://idp.test/metadata\")")},
      {"assertion issued by another identity provider", with([](CraftedResponse& r) {
         r.responseIssuer.reset();
         r.assertionIssuer = "https://evil.test/metadata";
       }),
       errorReply("issuer is not \"https://idp.test/metadata\"")},
      {"failure status",
       with([](CraftedResponse& r) { r.status = "urn:oasis:names:tc:SAML:2.0:status:Requester"; }),
       errorReply("bad status returned: urn:oasis:names:tc:SAML:2.0:status:Requester")},
      {"response issued too long ago",
       with([now](CraftedResponse& r) { r.issueInstant = now - seconds(91); }),
       errorReply("response IssueInstant expired at 2029-12-31T23:59:59Z")},
      {"assertion issued too long ago",
       with([now](CraftedResponse& r) { r.assertionIssueInstant = now - seconds(91); }),
       errorReply("expired on 2029-12-31T23:59:59Z")},
      {"answer to an unknown request",
       with([](CraftedResponse& r) { r.inResponseTo = "id-unknown"; }),
       errorReply("`InResponseTo` does not match any of the possible request IDs (expected [])")},
      {"subject confirmation of an unknown request",
       with([](CraftedResponse& r) { r.confirmationInResponseTo = "id-unknown"; }),
       errorReply("assertion SubjectConfirmation one of the possible request IDs ([])")},
      {"a DOCTYPE",
       [](CraftedResponse& r) { return "<!DOCTYPE x [<!ENTITY e \"alice\">]>" + craftXml(r); },
       errorReply("invalid xml: a DOCTYPE is not allowed")},
      {"not a response", [](CraftedResponse&) { return std::string("<Assertion/>"); },
       errorReply("cannot unmarshal response: expected element type <Response> but have "
                  "<Assertion>")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CraftedResponse r = fresh();
    const HttpReply reply = post(row.make(r));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, row.expected);
  }

  EXPECT_EQ(
      post("<samlp:Response")
          .body.rfind("{\"attributes\":null,\"state\":\"\",\"error\":\"invalid xml: line 1: ", 0),
      0u);
  EXPECT_EQ(merrid->send("POST", "/saml/acs", "SAMLResponse=not+base64%21").body,
            errorReply("cannot parse base64: illegal base64 data at input byte 3"));
  EXPECT_EQ(merrid->send("POST", "/saml/acs", "SAMLart=AAQAAMh48").body,
            errorReply("artifact binding is not supported"));
  EXPECT_EQ(merrid->send("POST", "/saml/acs", "SAMLResponse=%zz").body,
            errorReply("invalid URL escape \"%zz\""));
}

TEST_F(CraftedFlow, ClockSkewAllowsExactly180Seconds) {
  struct Row {
    const char* name;
    std::function<void(CraftedResponse&, saml::sp::Instant)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"confirmation ended 180 s ago",
       [](CraftedResponse& r, saml::sp::Instant now) {
         r.confirmationNotOnOrAfter = now - seconds(180);
       },
       ""},
      {"confirmation ended 181 s ago",
       [](CraftedResponse& r, saml::sp::Instant now) {
         r.confirmationNotOnOrAfter = now - seconds(181);
       },
       "assertion SubjectConfirmationData is expired"},
      {"conditions ended 180 s ago",
       [](CraftedResponse& r, saml::sp::Instant now) { r.notOnOrAfter = now - seconds(180); }, ""},
      {"conditions ended 181 s ago",
       [](CraftedResponse& r, saml::sp::Instant now) { r.notOnOrAfter = now - seconds(181); },
       "assertion Conditions is expired"},
      {"conditions begin in 180 s",
       [](CraftedResponse& r, saml::sp::Instant now) { r.notBefore = now + seconds(180); }, ""},
      {"conditions begin in 181 s",
       [](CraftedResponse& r, saml::sp::Instant now) { r.notBefore = now + seconds(181); },
       "assertion Conditions is not yet valid"},
      {"issued 90 s ago",
       [](CraftedResponse& r, saml::sp::Instant now) {
         r.issueInstant = now - seconds(90);
         r.assertionIssueInstant = now - seconds(90);
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CraftedResponse r = fresh();
    row.change(r, saml.clock.now());
    const HttpReply reply = post(craftXml(r));
    EXPECT_EQ(reply.body, row.error.empty() ? kAliceReply : errorReply(row.error));
  }
}

TEST_F(CraftedFlow, AnAssertionLogsInOnlyOnce) {
  StderrCapture stderrText;
  CraftedResponse r = fresh();
  const std::string xml = craftXml(r);
  EXPECT_EQ(post(xml).body, kAliceReply);
  EXPECT_EQ(post(xml).body, errorReply("assertion _a1 has already been used"));
  EXPECT_NE(stderrText.text().find("SAML handling error trying to read assertion from SAML "
                                   "response: assertion _a1 has already been used"),
            std::string::npos)
      << stderrText.text();
  // The same assertion in another response is the same assertion.
  CraftedResponse again = r;
  again.responseId = "_r-again";
  again.signResponse = true;
  EXPECT_EQ(post(craftXml(again)).body, errorReply("assertion _a1 has already been used"));

  // Kept until its last valid moment (NotOnOrAfter + 180 s), then the tick forgets it.
  EXPECT_EQ(saml.cache().usedAssertionCount(), 1u);
  saml.clock.advance(seconds(300 + 180));
  saml.cache().cleanCache();
  EXPECT_EQ(saml.cache().usedAssertionCount(), 1u);
  saml.clock.advance(seconds(1));
  saml.cache().cleanCache();
  EXPECT_EQ(saml.cache().usedAssertionCount(), 0u);
}

TEST_F(CraftedFlow, AttributesAreTrimmedAndTheNameIDJoinsThem) {
  struct Row {
    const char* name;
    std::optional<std::string> nameID;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
    std::string attributesJson;
  };
  const std::vector<Row> rows = {
      {"values trimmed, empty ones dropped",
       std::string("  alice \n"),
       {{"groups", {" a ", "", "b"}},
        {"mail", {"alice@example.org"}},
        {"blank", {" ", ""}},
        {"none", {}}},
       "{\"NameID\":\"alice\",\"blank\":null,\"groups\":[\"a\",\"b\"],"
       "\"mail\":\"alice@example.org\",\"none\":null}"},
      {"a repeated name keeps its first values",
       std::string("alice"),
       {{"role", {"x"}}, {"role", {"y", "z"}}},
       "{\"NameID\":\"alice\",\"role\":\"x\"}"},
      {"the NameID replaces an attribute of its name",
       std::string("alice"),
       {{"NameID", {"from-attribute"}}},
       "{\"NameID\":\"alice\"}"},
      {"an empty NameID leaves the attribute",
       std::string("   "),
       {{"NameID", {"from-attribute"}}},
       "{\"NameID\":\"from-attribute\"}"},
      {"no NameID at all", std::nullopt, {{"mail", {"m"}}}, "{\"mail\":\"m\"}"},
      {"a name written with spaces is looked up as written",
       std::string("alice"),
       {{" spaced ", {"v"}}},
       "{\"NameID\":\"alice\",\"spaced\":null}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CraftedResponse r = fresh();
    r.nameID = row.nameID;
    r.attributes = row.attributes;
    EXPECT_EQ(post(craftXml(r)).body,
              "{\"attributes\":" + row.attributesJson + ",\"state\":\"\",\"error\":\"\"}");
  }
}

TEST_F(CraftedFlow, ASolicitedResponseReturnsTheCallersRelayStateOnce) {
  const HttpReply start = merrid->startLogin("state=abc");
  ASSERT_EQ(start.status, 301) << start.body;
  const saml::sp::Pairs query = queryOf(start.header("Location"));
  const std::string requestID = saml::sp::firstValue(query, "RelayState");
  EXPECT_EQ(requestID.rfind("id-", 0), 0u) << requestID;
  EXPECT_EQ(requestID.size(), 43u);
  EXPECT_EQ(saml.cache().getIds(), std::vector<std::string>{requestID});

  CraftedResponse r = fresh();
  r.inResponseTo = requestID;
  r.confirmationInResponseTo = requestID;
  const std::string xml = craftXml(r);
  EXPECT_EQ(post(xml, requestID).body,
            "{\"attributes\":{\"NameID\":\"alice\",\"mail\":\"alice@example.org\"},\"state\":"
            "\"abc\",\"error\":\"\"}");
  EXPECT_TRUE(saml.cache().getIds().empty());
  EXPECT_EQ(post(xml, requestID).body,
            errorReply("`InResponseTo` does not match any of the possible request IDs (expected "
                       "[])"));
}

TEST_F(CraftedFlow, The1001stOutstandingLoginIsRefusedUntilTheCleanerRuns) {
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(merrid->startLogin("state=s" + std::to_string(i)).status, 301) << i;
  StderrCapture stderrText;
  const HttpReply refused = merrid->startLogin("state=one-more");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, errorReply("too many open authentication requests"));
  EXPECT_NE(stderrText.text().find(
                "SAML handling error trying to log in: too many open authentication requests"),
            std::string::npos);

  // After the time to live the entries are dead, but only the next tick removes them.
  saml.clock.advance(seconds(901));
  EXPECT_EQ(merrid->startLogin().body, errorReply("too many open authentication requests"));
  saml.cache().cleanCache();
  EXPECT_EQ(merrid->startLogin().status, 301);
  EXPECT_EQ(saml.cache().getIds().size(), 1u);
}

TEST_F(CraftedFlow, InitiationModesDecideWhoMayBeginALogin) {
  const std::string metadata = idpEntity(
      kCraftedIdp, signingKey(Fixtures::get().body("idp.pem")) +
                       ssoService(saml::sp::kPostBinding, "https://idp.test/sso-post") +
                       ssoService(saml::sp::kRedirectBinding, "https://idp.test/sso-redirect"));

  // Only the identity provider: its redirect endpoint, even with POST configured, nothing
  // cached, and an unsolicited response accepted.
  startWith(metadata, "idp", true);
  const HttpReply start = merrid->startLogin("state=abc");
  EXPECT_EQ(start.status, 301);
  EXPECT_EQ(start.header("Location"), "https://idp.test/sso-redirect");
  EXPECT_TRUE(saml.cache().getIds().empty());
  EXPECT_EQ(post(craftXml(fresh())).body, kAliceReply);

  // Only the service provider: the same kind of response answers no request of its own.
  startWith(metadata, "sp", true);
  EXPECT_EQ(post(craftXml(fresh())).body,
            errorReply("`InResponseTo` does not match any of the possible request IDs (expected "
                       "[])"));
  const HttpReply page = merrid->startLogin("state=abc");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(readForm(page.body).action, "https://idp.test/sso-post");
  const std::string requestID = readForm(page.body).field("RelayState");
  EXPECT_EQ(saml.cache().getIds(), std::vector<std::string>{requestID});
  CraftedResponse r = fresh();
  r.confirmationInResponseTo = requestID;
  r.inResponseTo = requestID;
  EXPECT_EQ(post(craftXml(r)).body,
            "{\"attributes\":{\"NameID\":\"alice\",\"mail\":\"alice@example.org\"},\"state\":"
            "\"abc\",\"error\":\"\"}");
}

TEST_F(CraftedFlow, MutatedResponsesAnswerAJsonError) {
  CraftedResponse r = fresh();
  r.signResponse = true;
  r.attributes = {{"groups", {"a", "b"}}, {"mail", {"alice@example.org"}}};
  const std::string valid = craftXml(r);
  // The genuine response first: every mutation that still verifies is then a reuse.
  ASSERT_EQ(post(valid).status, 200);
  const std::vector<std::string> tokens = {"<",        ">",          "/",        "\"", "=",
                                           "saml:",    "ds:",        "&amp;",    "ID", "#",
                                           "<!--x-->", "xmlns:saml", "Assertion"};
  testing_support::forEachRandomInput(0x5a3105, [&](testing_support::RandomInput& input) {
    std::string body = input.mutate(valid, tokens);
    std::string encoded = base64(body);
    if (input.oneIn(8))
      encoded = input.mutate(encoded);
    const HttpReply reply = merrid->postResponse(encoded);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.rfind("{\"attributes\":null,\"state\":\"\",\"error\":\"", 0), 0u)
        << reply.body;
    EXPECT_EQ(reply.body.find("\"error\":\"\""), std::string::npos) << reply.body;
    core::json::Object parsed;
    EXPECT_FALSE(parsed.parse(reply.body)) << reply.body;
    EXPECT_TRUE(parsed["attributes"].isNull());
  });
}

}  // namespace
}  // namespace saml_test
