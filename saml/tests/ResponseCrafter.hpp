// Responses of an identity provider written field by field and signed with the xmlsec1
// command line, for the checks a real identity provider never fails: every field can be set,
// signatures can be left out or made over something else, and the result can be changed
// after signing.

#ifndef SAML_TESTS_RESPONSE_CRAFTER_HPP
#define SAML_TESTS_RESPONSE_CRAFTER_HPP

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <testing/ChildProcess.hpp>
#include <testing/CryptoTestSupport.hpp>
#include <testing/TestSupport.hpp>

#include <saml/sp/Config.hpp>

#include "SamlFlowSupport.hpp"
#include "SamlTestSupport.hpp"
#include "sp/Encoding.hpp"
#include "sp/MetadataXml.hpp"

namespace saml_test {

inline constexpr const char* kCraftedIdp = "https://idp.test/metadata";

// The identity provider's metadata for crafted responses: entity kCraftedIdp signing with
// "idp.pem" of the fixtures.
inline std::string craftedIdpMetadata() {
  return goodIdp(kCraftedIdp);
}

// Serves `saml` against the crafted identity provider, its metadata written into `dir`.
inline void serveAgainstCraftedIdp(
    InProcessSaml& saml, const testing_support::TempDir& dir,
    const std::string& metadata = craftedIdpMetadata(),
    const saml::sp::CacheConfig& cache = saml::sp::DefaultCacheConfig) {
  crypto_test::writeFile(dir.file("idp.xml"), metadata);
  saml.cfg.IDP.MetadataPath = dir.file("idp.xml");
  saml.cfg.SP.BaseURLPath = "/saml";
  saml.start(kSecret, cache);
}

struct CraftedResponse {
  std::string responseId = "_response";
  std::string assertionId = "_assertion";
  std::string destination = "https://sp.test/saml/acs";
  std::string inResponseTo;
  std::optional<std::string> responseIssuer = std::string(kCraftedIdp);
  std::string assertionIssuer = kCraftedIdp;
  std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success";
  saml::sp::Instant issueInstant;
  saml::sp::Instant assertionIssueInstant;
  std::optional<std::string> nameID = std::string("alice");
  std::string nameIDFormat = "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
  std::string recipient = "https://sp.test/saml/acs";
  std::string confirmationInResponseTo;
  std::optional<saml::sp::Instant> confirmationNotOnOrAfter;
  std::optional<saml::sp::Instant> notBefore;
  std::optional<saml::sp::Instant> notOnOrAfter;
  std::vector<std::string> audiences = {"https://sp.test/saml/metadata"};
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes = {
      {"mail", {"alice@example.org"}}};
  bool signResponse = false;
  bool signAssertion = true;

  // Every time field relative to `now`: issued now, valid five minutes.
  static CraftedResponse at(saml::sp::Instant now) {
    CraftedResponse r;
    r.issueInstant = now;
    r.assertionIssueInstant = now;
    r.confirmationNotOnOrAfter = now + std::chrono::minutes(5);
    r.notBefore = now - std::chrono::seconds(10);
    r.notOnOrAfter = now + std::chrono::minutes(5);
    return r;
  }
};

// An enveloped signature template for the element with `id`.
inline std::string signatureTemplate(const std::string& id) {
  return "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
         "<ds:Reference URI=\"#" +
         id +
         "\"><ds:Transforms>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
         "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
         "<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo>"
         "<ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature>";
}

inline constexpr const char* kResponseSignatureMark = "<!--response-signature-->";

inline std::string xmlTime(saml::sp::Instant instant) {
  return saml::sp::formatDateTime(instant);
}

// The assertion element; with `signatureTemplateInside` it carries a template after its Issuer.
inline std::string assertionXml(const CraftedResponse& r, bool signatureTemplateInside) {
  std::string x = "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
                  r.assertionId + "\" Version=\"2.0\" IssueInstant=\"" +
                  xmlTime(r.assertionIssueInstant) + "\"><saml:Issuer>" + r.assertionIssuer +
                  "</saml:Issuer>";
  if (signatureTemplateInside)
    x += signatureTemplate(r.assertionId);
  x += "<saml:Subject>";
  if (r.nameID)
    x += "<saml:NameID Format=\"" + r.nameIDFormat + "\">" + *r.nameID + "</saml:NameID>";
  x += "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
       "<saml:SubjectConfirmationData Recipient=\"" +
       r.recipient + "\"";
  if (!r.confirmationInResponseTo.empty())
    x += " InResponseTo=\"" + r.confirmationInResponseTo + "\"";
  if (r.confirmationNotOnOrAfter)
    x += " NotOnOrAfter=\"" + xmlTime(*r.confirmationNotOnOrAfter) + "\"";
  x += "/></saml:SubjectConfirmation></saml:Subject><saml:Conditions";
  if (r.notBefore)
    x += " NotBefore=\"" + xmlTime(*r.notBefore) + "\"";
  if (r.notOnOrAfter)
    x += " NotOnOrAfter=\"" + xmlTime(*r.notOnOrAfter) + "\"";
  x += ">";
  if (!r.audiences.empty()) {
    x += "<saml:AudienceRestriction>";
    for (const std::string& audience : r.audiences)
      x += "<saml:Audience>" + audience + "</saml:Audience>";
    x += "</saml:AudienceRestriction>";
  }
  x += "</saml:Conditions><saml:AuthnStatement AuthnInstant=\"" + xmlTime(r.assertionIssueInstant) +
       "\"><saml:AuthnContext><saml:AuthnContextClassRef>"
       "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"
       "</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>";
  if (!r.attributes.empty()) {
    x += "<saml:AttributeStatement>";
    for (const auto& [name, values] : r.attributes) {
      x += "<saml:Attribute Name=\"" + name + "\">";
      for (const std::string& value : values)
        x += "<saml:AttributeValue>" + value + "</saml:AttributeValue>";
      x += "</saml:Attribute>";
    }
    x += "</saml:AttributeStatement>";
  }
  return x + "</saml:Assertion>";
}

// The response around `assertions` (already rendered), with the response signature's place
// marked after its Issuer.
inline std::string responseXml(const CraftedResponse& r, const std::string& assertions) {
  std::string x =
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
      r.responseId + "\" Version=\"2.0\" IssueInstant=\"" + xmlTime(r.issueInstant) + "\"";
  if (!r.destination.empty())
    x += " Destination=\"" + r.destination + "\"";
  if (!r.inResponseTo.empty())
    x += " InResponseTo=\"" + r.inResponseTo + "\"";
  x += ">";
  if (r.responseIssuer)
    x += "<saml:Issuer>" + *r.responseIssuer + "</saml:Issuer>";
  x += kResponseSignatureMark;
  x += "<samlp:Status><samlp:StatusCode Value=\"" + r.status + "\"/></samlp:Status>";
  return x + assertions + "</samlp:Response>";
}

// Signs the first signature template of `xml` with the identity provider's key (or the one
// named) through `xmlsec1 --sign`.
inline std::string xmlsecSign(const std::string& xml, const std::string& keyName = "idp") {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::string in = dir.file("in.xml");
  const std::string out = dir.file("out.xml");
  crypto_test::writeFile(in, xml);
  const auto result = core::testing::runShell(
      "xmlsec1 --sign --privkey-pem " + crypto_test::quote(f.path(keyName + ".key")) + "," +
      crypto_test::quote(f.path(keyName + ".pem")) +
      " --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion"
      " --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:Response --output " +
      crypto_test::quote(out) + " " + crypto_test::quote(in) + " 2>&1");
  if (result.status != 0)
    throw std::runtime_error("xmlsec1 --sign failed: " + result.output);
  std::string signedXml = testing_support::readFile(out);
  // xmlsec1 writes a declaration of its own.
  if (signedXml.rfind("<?xml", 0) == 0)
    signedXml.erase(0, signedXml.find("?>") + 2);
  while (!signedXml.empty() && (signedXml.front() == '\n'))
    signedXml.erase(0, 1);
  return signedXml;
}

// The response XML with the signatures `r` asks for.
inline std::string craftXml(const CraftedResponse& r, const std::string& extraAssertions = "") {
  std::string xml = responseXml(r, assertionXml(r, r.signAssertion) + extraAssertions);
  if (r.signAssertion)
    xml = xmlsecSign(xml);
  const std::size_t mark = xml.find(kResponseSignatureMark);
  if (mark != std::string::npos)
    xml.replace(mark, std::strlen(kResponseSignatureMark),
                r.signResponse ? signatureTemplate(r.responseId) : "");
  if (r.signResponse)
    xml = xmlsecSign(xml);
  return xml;
}

inline std::string base64(const std::string& xml) {
  return saml::sp::encodeBase64(xml);
}

// `text` with the first `from` replaced by `to`; throws when `from` is not there.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos)
    throw std::runtime_error("not found: " + from);
  return text.replace(at, from.size(), to);
}

}  // namespace saml_test

#endif  // SAML_TESTS_RESPONSE_CRAFTER_HPP
