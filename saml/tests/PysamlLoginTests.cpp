// Logins against a real identity provider: pysaml2 (idp.py) reads the built program's
// AuthnRequest in either binding, checks its signature, and answers with a signed response
// whose assertion is signed or encrypted; the `merrid` stand-in plays the browser.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <saml/cmd/Front.hpp>

#include "SamlFlowSupport.hpp"

namespace saml_test {
namespace {

using saml::cmd::errorReply;

const char* kAttributes =
    "\"attributes\": {\"mail\": [\"alice@example.org\"], \"groups\": [\"staff\", \"admins\"]}";
const char* kAliceJson =
    "{\"attributes\":{\"NameID\":\"alice\",\"groups\":[\"staff\",\"admins\"],"
    "\"mail\":\"alice@example.org\"},\"state\":\"abc\",\"error\":\"\"}";

const char* kSignEverything =
    "\"require_signed\": true, \"sign_response\": true, \"sign_assertion\": true, ";

// Requests signed with SHA-256 by the fixtures' RSA key.
std::vector<std::string> signingOptions() {
  const Fixtures& f = Fixtures::get();
  return {"--sp-signing-key-path", f.path("rsa.key"),     "--sp-signing-cert-path",
          f.path("rsa.pem"),       "--sp-signing-method", "sha256"};
}

// The program against the identity provider, with the signing or encryption options given.
std::vector<std::string> against(const PysamlIdp& idp, std::vector<std::string> options) {
  options.insert(options.begin(), {"--idp-metadata-url", idp.url("/metadata")});
  return options;
}

// Hands the program's metadata to the identity provider with the answer settings.
void introduce(PysamlIdp& idp, const Merrid& merrid, const std::string& settings) {
  const HttpReply metadata = merrid.send("GET", "/saml/metadata");
  ASSERT_EQ(metadata.status, 200) << metadata.body;
  idp.configure("\"sp_metadata\": " + jsonText(metadata.body) + ", " + settings);
}

std::string lastRequest(const PysamlIdp& idp) {
  return idp.get("/last").body;
}

TEST(PysamlLogin, RedirectBindingSignedAndUnsignedAndBothInitiations) {
  PysamlIdp idp;

  // Signed with SHA-256: the identity provider checks the query signature.
  {
    SamlProgram saml(against(idp, signingOptions()));
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    const Merrid merrid(saml.endpoint());
    introduce(idp, merrid, std::string(kSignEverything) + kAttributes);
    const HttpReply start = merrid.startLogin("state=abc");
    ASSERT_EQ(start.status, 301) << start.body;
    const std::string location = start.header("Location");
    EXPECT_EQ(location.rfind(idp.url("/sso/redirect?SAMLRequest="), 0), 0u) << location;
    const saml::sp::Pairs query = queryOf(location);
    const std::string requestID = saml::sp::firstValue(query, "RelayState");
    EXPECT_NE(requestID, "abc");
    EXPECT_NE(redirectRequestXml(location).find("ID=\"" + requestID + "\""), std::string::npos);
    EXPECT_EQ(saml::sp::firstValue(query, "SigAlg"),
              "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_FALSE(saml::sp::firstValue(query, "Signature").empty());

    const HttpReply page = Merrid::toIdentityProvider(start);
    ASSERT_EQ(page.status, 200) << page.body << idp.err();
    EXPECT_NE(lastRequest(idp).find("\"verified\": true"), std::string::npos) << lastRequest(idp);
    const HtmlForm form = readForm(page.body);
    EXPECT_EQ(form.action, kPublicAcs);
    EXPECT_EQ(form.field("RelayState"), requestID);
    EXPECT_EQ(merrid.postForm(form).body, kAliceJson);
    // The request ID went with the first posting.
    EXPECT_EQ(merrid.postForm(form).body.rfind(
                  "{\"attributes\":null,\"state\":\"\",\"error\":\"`InResponseTo` does not match "
                  "any of the possible request IDs (expected [",
                  0),
              0u);

    // A changed query no longer verifies.
    HttpReply tampered = start;
    tampered.headers = {{"Location", replaced(location, "RelayState=id-", "RelayState=id-0")}};
    EXPECT_EQ(Merrid::toIdentityProvider(tampered).status, 400);
  }

  // Unsigned requests, and only the service provider may begin: the unsolicited response of the
  // identity provider is refused.
  {
    SamlProgram saml(against(idp, {"--sso-initiation", "sp"}));
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    const Merrid merrid(saml.endpoint());
    introduce(idp, merrid,
              std::string("\"sign_response\": true, \"sign_assertion\": true, ") + kAttributes);
    const HttpReply start = merrid.startLogin("state=abc");
    ASSERT_EQ(start.status, 301);
    EXPECT_EQ(saml::sp::firstValue(queryOf(start.header("Location")), "SigAlg"), "");
    const HttpReply page = Merrid::toIdentityProvider(start);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(lastRequest(idp).find("\"verified\": false"), std::string::npos);
    EXPECT_EQ(merrid.postForm(readForm(page.body)).body, kAliceJson);

    const HttpReply unsolicited = idp.get("/unsolicited");
    ASSERT_EQ(unsolicited.status, 200) << unsolicited.body;
    EXPECT_EQ(merrid.postForm(readForm(unsolicited.body)).body,
              errorReply("`InResponseTo` does not match any of the possible request IDs "
                         "(expected [])"));
  }

  // Only the identity provider: the login start is its redirect endpoint, even with the POST
  // binding configured, and its unsolicited response logs in without relay state.
  {
    SamlProgram saml(against(idp, {"--sso-initiation", "idp", "--idp-post-binding"}));
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    const Merrid merrid(saml.endpoint());
    introduce(idp, merrid, std::string("\"sign_response\": true, ") + kAttributes);
    const HttpReply start = merrid.startLogin("state=abc");
    EXPECT_EQ(start.status, 301);
    EXPECT_EQ(start.header("Location"), idp.url("/sso/redirect"));
    const HttpReply unsolicited = idp.get("/unsolicited");
    ASSERT_EQ(unsolicited.status, 200) << unsolicited.body;
    const std::string expected = replaced(kAliceJson, "\"state\":\"abc\"", "\"state\":\"\"");
    const HtmlForm form = readForm(unsolicited.body);
    EXPECT_EQ(merrid.postForm(form).body, expected);
    // Captured and posted again, the same assertion does not log in twice.
    EXPECT_EQ(merrid.postForm(form).body.rfind(
                  "{\"attributes\":null,\"state\":\"\",\"error\":\"assertion ", 0),
              0u);
  }
}

TEST(PysamlLogin, PostBindingSignatureAndEncryptedAssertions) {
  const Fixtures& f = Fixtures::get();
  PysamlIdp idp;

  // The POST page's enveloped signature: xmlsec1 accepts it, and so does the identity provider.
  {
    std::vector<std::string> options = signingOptions();
    options.push_back("--idp-post-binding");
    SamlProgram saml(against(idp, options));
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    const Merrid merrid(saml.endpoint());
    introduce(idp, merrid, std::string(kSignEverything) + kAttributes);
    const HttpReply start = merrid.startLogin("state=abc");
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(start.header("Content-Type"), "text/html");
    const HtmlForm request = readForm(start.body);
    EXPECT_EQ(request.action, idp.url("/sso/post"));
    const std::string xml = saml::sp::decodeBase64(request.field("SAMLRequest")).value();
    // An empty name-identifier format with a signature asks for the unspecified one.
    EXPECT_NE(xml.find("Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified\""),
              std::string::npos)
        << xml;
    for (const char* part :
         {"<ds:Signature", "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"",
          "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"",
          "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"",
          "<ds:Reference URI=\"#id-"})
      EXPECT_NE(xml.find(part), std::string::npos) << part;
    testing_support::TempDir dir;
    crypto_test::writeFile(dir.file("request.xml"), xml);
    const auto verified = core::testing::runShell(
        "xmlsec1 --verify --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest "
        "--pubkey-cert-pem " +
        crypto_test::quote(f.path("rsa.pem")) + " " + crypto_test::quote(dir.file("request.xml")) +
        " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.output;
    crypto_test::writeFile(dir.file("changed.xml"),
                           replaced(xml, "AllowCreate=\"true\"", "AllowCreate=\"false\""));
    EXPECT_NE(core::testing::runShell(
                  "xmlsec1 --verify --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest "
                  "--pubkey-cert-pem " +
                  crypto_test::quote(f.path("rsa.pem")) + " " +
                  crypto_test::quote(dir.file("changed.xml")) + " >/dev/null 2>&1")
                  .status,
              0);

    const HttpReply page = Merrid::toIdentityProvider(start);
    ASSERT_EQ(page.status, 200) << page.body << idp.err();
    EXPECT_NE(lastRequest(idp).find("nameid-format:unspecified"), std::string::npos);
    EXPECT_EQ(merrid.postForm(readForm(page.body)).body, kAliceJson);
  }

  // An encrypted assertion (AES-256-CBC, RSA-OAEP) in a response that is not signed itself.
  {
    SamlProgram saml(against(idp, {"--sp-encryption-key-path", f.path("rsa.key"),
                                   "--sp-encryption-cert-path", f.path("rsa.pem")}));
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    const Merrid merrid(saml.endpoint());
    introduce(idp, merrid,
              std::string("\"sign_assertion\": true, \"encrypt_assertion\": true, ") + kAttributes);
    HttpReply start = merrid.startLogin("state=abc");
    HttpReply page = Merrid::toIdentityProvider(start);
    ASSERT_EQ(page.status, 200) << page.body << idp.err();
    const std::string response =
        saml::sp::decodeBase64(readForm(page.body).field("SAMLResponse")).value();
    EXPECT_NE(response.find("EncryptedAssertion"), std::string::npos);
    EXPECT_NE(response.find("http://www.w3.org/2001/04/xmlenc#aes256-cbc"), std::string::npos);
    EXPECT_NE(response.find("http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"), std::string::npos);
    EXPECT_EQ(merrid.postForm(readForm(page.body)).body, kAliceJson);

    // Encrypted for another key: the helper cannot read it.
    introduce(idp, merrid,
              "\"sign_assertion\": true, \"encrypt_assertion\": true, \"encrypt_cert\": " +
                  jsonText(f.text("other.pem")));
    start = merrid.startLogin("state=abc");
    page = Merrid::toIdentityProvider(start);
    ASSERT_EQ(page.status, 200) << page.body << idp.err();
    EXPECT_EQ(merrid.postForm(readForm(page.body))
                  .body.rfind("{\"attributes\":null,\"state\":\"\",\"error\":\"failed to decrypt "
                              "EncryptedAssertion: ",
                              0),
              0u);
  }
}

}  // namespace
}  // namespace saml_test
