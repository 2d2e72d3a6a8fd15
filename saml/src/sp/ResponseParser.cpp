/*
 * Turns a posted SAML response into one checked Assertion. parseResponse tests the envelope first
 * (destination, request ID, age, issuer, status), then moves on to content covered by a signature,
 * either the Response's or each assertion's own. The assertions are gathered as borrowed node
 * pointers, copied out by readAssertion and judged by checkAssertion, and the first to pass is
 * returned. The provider's clock is sampled once, so the response and its assertions are measured
 * against the same instant. usableUntil applies the same time limits to an assertion that has
 * already been read.
 */
#include "ResponseParser.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

#include "Files.hpp"
#include "MetadataXml.hpp"
#include "XmlSecurity.hpp"

namespace saml::sp {

namespace {

using std::chrono::seconds;

// Age limit on IssueInstant, for the Response and for each assertion. The comparisons are strict,
// so something issued at 12:00:00 still passes at 12:01:30 and is refused after that.
constexpr seconds kMaxIssueDelay{90};
// Tolerance for clocks that disagree. It widens validity windows at both ends but is not added to
// the issue age: a Conditions window of 12:00:00 to 12:05:00 is accepted from 11:57:00 through
// 12:08:00.
constexpr seconds kMaxClockSkew{180};

// The refusals of parseResponse pass through here, so a caller sees one error type and has to look
// at the cause to tell a bad status from a bad signature.
core::Error invalidResponse(const core::Error& cause) {
  return core::Error(kInvalidResponseError, 1, "Authentication failed", cause, ERROR_LOCATION);
}

core::Error invalidResponse(const std::string& reason) {
  return invalidResponse(tools::newError(reason, ERROR_LOCATION));
}

// Used as the cause inside invalidResponse, so the "status" property sits on the inner error. The
// status is empty when the response carried no StatusCode value.
core::Error badStatus(const std::string& status) {
  core::Error error(kBadStatusError, 1, "bad status returned: " + status, ERROR_LOCATION);
  error.addProperty("status", status);
  return error;
}

// Exact, case-sensitive match. An empty value matches only if the list itself holds an empty
// string, which is how a missing InResponseTo can be allowed.
bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// An optional xs:dateTime attribute; a malformed one is an error naming it.
core::Result<std::optional<Instant>> timeAttribute(const xmlNode* node, const char* name) {
  auto text = xml::attribute(node, name);
  // An absent attribute is a success holding an empty optional, so callers test the Result first
  // and the optional afterwards.
  if (!text)
    return std::optional<Instant>();
  auto instant = parseDateTime(*text);
  if (!instant)
    return core::unexpected(tools::newError(
        std::string("parsing time ") + tools::quote(*text) + " of " + name, ERROR_LOCATION));
  return instant;
}

// The identity provider's signing certificates: key descriptors used for signing or for
// everything, their Base64 with white space removed.
core::Result<std::vector<Certificate>> signingCertificates(const EntityDescriptor& idp) {
  std::vector<Certificate> certificates;
  for (const IDPSSODescriptor& descriptor : idp.idpSSODescriptors) {
    for (const KeyDescriptor& key : descriptor.keyDescriptors) {
      if (key.use != "signing" && !key.use.empty())
        continue;
      for (const std::string& text : key.certificates) {
        // Metadata often wraps Base64 over several indented lines; "MIIC", a line break and "AbCd"
        // become "MIICAbCd" before parsing.
        std::string body;
        for (char c : text)
          if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            body += c;
        // A blank certificate element is passed over, whereas one that has text but cannot be
        // parsed fails the whole collection, even if other certificates are good.
        if (body.empty())
          continue;
        auto certificate = parseCertificateBody(body);
        if (!certificate)
          return core::unexpected(
              tools::newError("cannot parse certificate: " + tools::errorText(certificate.error()),
                              ERROR_LOCATION));
        certificates.push_back(*certificate);
      }
    }
  }
  // Reaching this point with nothing collected means there is no key to verify against, so it is
  // an error rather than an empty list.
  if (certificates.empty())
    return core::unexpected(tools::newError(
        "cannot find any signing certificate in the IDP SSO descriptor", ERROR_LOCATION));
  return certificates;
}

// Copies the element into plain values, so the result does not depend on the libxml2 document
// staying alive. Apart from a missing ID and malformed times it refuses nothing; judging the
// values is left to checkAssertion.
core::Result<Assertion> readAssertion(const xmlNode* node) {
  auto fail = [](const core::Error& cause) {
    return core::unexpected(
        tools::wrapAfter("cannot unmarshal assertion: ", cause, ERROR_LOCATION));
  };
  Assertion assertion;
  // A missing ID and an empty one are folded into the same case and refused together.
  assertion.id = xml::attribute(node, "ID").value_or("");
  if (assertion.id.empty())
    return fail(tools::newError("the Assertion has no ID", ERROR_LOCATION));
  auto issued = timeAttribute(node, "IssueInstant");
  if (!issued)
    return fail(issued.error());
  // A missing IssueInstant is not a reading error: it falls back to the default Instant, which the
  // age check in checkAssertion then judges.
  assertion.issueInstant = issued->value_or(Instant{});
  if (const xmlNode* issuer = xml::firstChild(node, xml::kAssertionNs, "Issuer"))
    assertion.issuer = xml::text(issuer);

  if (const xmlNode* subjectNode = xml::firstChild(node, xml::kAssertionNs, "Subject")) {
    Subject subject;
    if (const xmlNode* nameID = xml::firstChild(subjectNode, xml::kAssertionNs, "NameID"))
      subject.nameID = NameID{xml::text(nameID), xml::attribute(nameID, "Format").value_or("")};
    for (const xmlNode* confirmationNode :
         xml::children(subjectNode, xml::kAssertionNs, "SubjectConfirmation")) {
      SubjectConfirmation confirmation;
      confirmation.method = xml::attribute(confirmationNode, "Method").value_or("");
      // Without this element the confirmation keeps no data. checkAssertion then puts empty data
      // in its place, which fails there at the latest for want of an end of validity.
      if (const xmlNode* dataNode =
              xml::firstChild(confirmationNode, xml::kAssertionNs, "SubjectConfirmationData")) {
        SubjectConfirmationData data;
        data.inResponseTo = xml::attribute(dataNode, "InResponseTo").value_or("");
        data.recipient = xml::attribute(dataNode, "Recipient").value_or("");
        auto notBefore = timeAttribute(dataNode, "NotBefore");
        auto notOnOrAfter = timeAttribute(dataNode, "NotOnOrAfter");
        if (!notBefore)
          return fail(notBefore.error());
        if (!notOnOrAfter)
          return fail(notOnOrAfter.error());
        data.notBefore = *notBefore;
        data.notOnOrAfter = *notOnOrAfter;
        confirmation.data = std::move(data);
      }
      subject.confirmations.push_back(std::move(confirmation));
    }
    assertion.subject = std::move(subject);
  }

  if (const xmlNode* conditionsNode = xml::firstChild(node, xml::kAssertionNs, "Conditions")) {
    Conditions conditions;
    auto notBefore = timeAttribute(conditionsNode, "NotBefore");
    auto notOnOrAfter = timeAttribute(conditionsNode, "NotOnOrAfter");
    if (!notBefore)
      return fail(notBefore.error());
    if (!notOnOrAfter)
      return fail(notOnOrAfter.error());
    conditions.notBefore = *notBefore;
    conditions.notOnOrAfter = *notOnOrAfter;
    // Audiences stay grouped by restriction, so the structure of the document is kept in the
    // result.
    for (const xmlNode* restriction :
         xml::children(conditionsNode, xml::kAssertionNs, "AudienceRestriction")) {
      std::vector<std::string> audiences;
      for (const xmlNode* audience : xml::children(restriction, xml::kAssertionNs, "Audience"))
        audiences.push_back(xml::text(audience));
      conditions.audienceRestrictions.push_back(std::move(audiences));
    }
    assertion.conditions = std::move(conditions);
  }

  // Statements and attributes keep document order and are not merged by name. An Attribute without
  // values is kept with an empty list.
  for (const xmlNode* statementNode :
       xml::children(node, xml::kAssertionNs, "AttributeStatement")) {
    AttributeStatement statement;
    for (const xmlNode* attributeNode :
         xml::children(statementNode, xml::kAssertionNs, "Attribute")) {
      Attribute attribute;
      attribute.name = xml::attribute(attributeNode, "Name").value_or("");
      attribute.nameFormat = xml::attribute(attributeNode, "NameFormat").value_or("");
      attribute.friendlyName = xml::attribute(attributeNode, "FriendlyName").value_or("");
      for (const xmlNode* value : xml::children(attributeNode, xml::kAssertionNs, "AttributeValue"))
        attribute.values.push_back(xml::text(value));
      statement.attributes.push_back(std::move(attribute));
    }
    assertion.attributeStatements.push_back(std::move(statement));
  }
  return assertion;
}

// The checks of one assertion against the request and the clock; the first failure.
core::Error checkAssertion(const Assertion& assertion, const ServiceProvider& provider,
                           const std::vector<std::string>& possibleIds, Instant now) {
  auto fail = [](const std::string& reason) { return tools::newError(reason, ERROR_LOCATION); };
  // With an IssueInstant of 12:00:00 and a clock at 12:01:31, the sum 12:01:30 lies before now,
  // and the error names 12:01:30 as the expiry.
  if (assertion.issueInstant + kMaxIssueDelay < now)
    return fail("expired on " + formatDateTime(assertion.issueInstant + kMaxIssueDelay));
  if (assertion.issuer != provider.idp.entityID)
    return fail("issuer is not " + tools::quote(provider.idp.entityID));
  if (assertion.subject) {
    // One confirmation that fails refuses the assertion; a later good one does not make up for it.
    for (const SubjectConfirmation& confirmation : assertion.subject->confirmations) {
      const SubjectConfirmationData data = confirmation.data.value_or(SubjectConfirmationData());
      // The same ID list that parseResponse applied to the Response, here applied to what the
      // assertion itself says.
      if (!contains(possibleIds, data.inResponseTo))
        return fail("assertion SubjectConfirmation one of the possible request IDs (" +
                    formatList(possibleIds) + ")");
      // Compared as plain strings, so a different case or a trailing slash in the URL counts as a
      // mismatch.
      if (data.recipient != provider.acsURL)
        return fail("assertion SubjectConfirmation Recipient is not " + provider.acsURL);
      // A bearer confirmation without an end of validity never counts as current.
      if (!data.notOnOrAfter || *data.notOnOrAfter + kMaxClockSkew < now)
        return fail("assertion SubjectConfirmationData is expired");
    }
  }
  if (assertion.conditions) {
    const Conditions& conditions = *assertion.conditions;
    // Either bound may be absent, which leaves that side of the window open.
    if (conditions.notBefore && *conditions.notBefore - kMaxClockSkew > now)
      return fail("assertion Conditions is not yet valid");
    if (conditions.notOnOrAfter && *conditions.notOnOrAfter + kMaxClockSkew < now)
      return fail("assertion Conditions is expired");
    // The audience looked for is metadataURL, the same value ServiceProvider::metadata publishes
    // as the entity ID, so the two have to change together.
    if (!conditions.audienceRestrictions.empty()) {
      bool found = false;
      for (const auto& audiences : conditions.audienceRestrictions)
        found = found || contains(audiences, provider.metadataURL);
      if (!found)
        return fail("assertion Conditions AudienceRestriction does not contain " +
                    tools::quote(provider.metadataURL));
    }
  }
  // Success converts to false in a condition, which is what parseResponse tests to accept the
  // assertion.
  return core::Success();
}

// Borrowed pointers: the document belongs to `document`, `signedResponseDoc` or `ownDocs` in
// parseResponse, and must outlive the entry.
struct AssertionSource {
  xmlDoc* doc;
  xmlNode* node;
};

}  // namespace

// The latest of the issue limit and each end of validity with the clock skew added, so it is an
// upper bound on acceptance and not the exact moment of refusal. Issued at 12:00:00 with an end of
// 12:05:00, the candidates are 12:01:30 and 12:08:00, and 12:08:00 is returned.
Instant Assertion::usableUntil() const {
  Instant until = issueInstant + kMaxIssueDelay;
  auto later = [&](const std::optional<Instant>& end) {
    // An absent end leaves the bound as it is, and max keeps an earlier end from shortening it.
    if (end)
      until = std::max(until, *end + kMaxClockSkew);
  };
  if (subject)
    for (const SubjectConfirmation& confirmation : subject->confirmations)
      if (confirmation.data)
        later(confirmation.data->notOnOrAfter);
  if (conditions)
    later(conditions->notOnOrAfter);
  return until;
}

// What is read from the envelope before the signature step can only lead to a refusal; none of it
// is copied into the returned Assertion.
core::Result<Assertion> parseResponse(const ServiceProvider& provider, const Pairs& form,
                                      const std::vector<std::string>& possibleIds) {
  if (hasKey(form, "SAMLart"))
    return core::unexpected(invalidResponse("artifact binding is not supported"));
  auto bytes = decodeBase64(firstValue(form, "SAMLResponse"));
  if (!bytes)
    return core::unexpected(
        invalidResponse("cannot parse base64: " + tools::errorText(bytes.error())));
  auto document = xml::parseUntrusted(*bytes);
  if (!document)
    return core::unexpected(invalidResponse("invalid xml: " + tools::errorText(document.error())));
  xmlNode* root = xmlDocGetRootElement(document->get());
  if (root == nullptr)
    return core::unexpected(invalidResponse("invalid xml: no root"));
  if (!xml::isElement(root, xml::kProtocolNs, "Response")) {
    // libxml2 stores names as unsigned char, hence the cast. The name is kept to tell a Response
    // in the wrong namespace from a different element altogether.
    const std::string name = reinterpret_cast<const char*>(root->name);
    return core::unexpected(invalidResponse(
        name == "Response"
            ? std::string("cannot unmarshal response: the Response is not in the namespace ") +
                  xml::kProtocolNs
            : "cannot unmarshal response: expected element type <Response> but have <" + name +
                  ">"));
  }
  auto issued = timeAttribute(root, "IssueInstant");
  if (!issued)
    return core::unexpected(
        invalidResponse("cannot unmarshal response: " + tools::errorText(issued.error())));

  const std::string destination = xml::attribute(root, "Destination").value_or("");
  const bool signedResponse = xml::hasSignature(root);
  // An unsigned response may leave Destination out, but a signed one must carry it. When present,
  // it has to equal the requested URL or the ACS URL exactly.
  if ((signedResponse || !destination.empty()) && destination != provider.requestURL &&
      destination != provider.acsURL)
    return core::unexpected(invalidResponse(
        "`Destination` does not match requested URL or AcsURL (destination " +
        tools::quote(destination) + ", requested " + tools::quote(provider.requestURL) + ", acs " +
        tools::quote(provider.acsURL) + ")"));
  // An absent attribute reads as the empty ID, so it passes just when the caller put an empty
  // string into `possibleIds`.
  const std::string inResponseTo = xml::attribute(root, "InResponseTo").value_or("");
  if (!contains(possibleIds, inResponseTo))
    return core::unexpected(
        invalidResponse("`InResponseTo` does not match any of the possible request IDs (expected " +
                        formatList(possibleIds) + ")"));
  const Instant now = provider.now();
  const Instant issueInstant = issued->value_or(Instant{});
  if (issueInstant + kMaxIssueDelay < now)
    return core::unexpected(invalidResponse("response IssueInstant expired at " +
                                            formatDateTime(issueInstant + kMaxIssueDelay)));
  // The Response may omit its Issuer, and then this check is skipped; checkAssertion still
  // compares the assertion's own issuer.
  if (const xmlNode* issuer = xml::firstChild(root, xml::kAssertionNs, "Issuer")) {
    if (xml::text(issuer) != provider.idp.entityID)
      return core::unexpected(
          invalidResponse("response Issuer does not match the IDP metadata (expected " +
                          tools::quote(provider.idp.entityID) + ")"));
  }
  // Stays empty if Status, StatusCode or Value is missing, and so counts as a failure. Just the
  // top-level code is looked at, not codes nested inside it.
  std::string status;
  if (const xmlNode* statusNode = xml::firstChild(root, xml::kProtocolNs, "Status"))
    if (const xmlNode* code = xml::firstChild(statusNode, xml::kProtocolNs, "StatusCode"))
      status = xml::attribute(code, "Value").value_or("");
  if (status != kStatusSuccess)
    return core::unexpected(invalidResponse(badStatus(status)));

  // Filled on the first call of `verify` and reused, so several signed assertions do not parse the
  // metadata certificates again.
  std::optional<std::vector<Certificate>> certificates;
  // Checks one element's signature and returns a new document parsed from the covered content
  // alone. Callers must continue with that document and drop the element they passed in, since the
  // rest of the original tree cannot be reached from the new one.
  auto verify = [&](xmlDoc* doc, xmlNode* element, const char* what) -> core::Result<xml::Doc> {
    auto refused = [what](const core::Error& reason) {
      return core::unexpected(tools::newError(
          std::string("cannot validate signature on ") + what + ": " + tools::errorText(reason),
          ERROR_LOCATION));
    };
    if (!certificates) {
      auto found = signingCertificates(provider.idp);
      if (!found)
        return core::unexpected(found.error());
      certificates = std::move(*found);
    }
    auto covered = xml::verifyEnveloped(doc, element, *certificates);
    if (!covered)
      return refused(covered.error());
    auto signedPart = xml::parseUntrusted(*covered);
    if (!signedPart)
      return refused(signedPart.error());
    return signedPart;
  };

  // From here on only what a verified signature covers is read.
  xmlNode* response = root;
  // Declared at this level because `response` and the entries in `sources` point into it until the
  // last loop ends.
  xml::Doc signedResponseDoc;
  if (signedResponse) {
    auto verified = verify(document->get(), root, "Response");
    if (!verified)
      return core::unexpected(invalidResponse(verified.error()));
    signedResponseDoc = std::move(*verified);
    response = xmlDocGetRootElement(signedResponseDoc.get());
  }

  // Keeps decrypted and verified documents alive for the pointers in `sources`.
  std::vector<xml::Doc> ownDocs;
  std::vector<AssertionSource> sources;
  // Looks at direct children only, so an assertion nested deeper is not picked up.
  for (xmlNode* child = response->children; child != nullptr; child = child->next) {
    if (xml::isElement(child, xml::kAssertionNs, "Assertion")) {
      sources.push_back({response->doc, child});
    } else if (xml::isElement(child, xml::kAssertionNs, "EncryptedAssertion")) {
      auto fail = [](const std::string& reason) {
        return core::unexpected(invalidResponse("failed to decrypt EncryptedAssertion: " + reason));
      };
      auto plaintext = xml::decryptElement(child, provider.key);
      if (!plaintext)
        return fail(tools::errorText(plaintext.error()));
      auto decrypted = xml::parseUntrusted(*plaintext);
      if (!decrypted)
        return fail(tools::errorText(decrypted.error()));
      xmlNode* assertion = xmlDocGetRootElement(decrypted->get());
      // The plaintext is parsed as a document of its own, so its root has to be the Assertion
      // itself and not a wrapper around it.
      if (!xml::isElement(assertion, xml::kAssertionNs, "Assertion"))
        return fail("the decrypted content is not an Assertion");
      // The pointers are taken before the move; moving the handle hands over ownership and leaves
      // the document where it is.
      sources.push_back({decrypted->get(), assertion});
      ownDocs.push_back(std::move(*decrypted));
    }
  }

  // A Response signature already covers the assertions inside it, encrypted ones included, so
  // their own signatures are checked only without it. One assertion that fails verification
  // refuses the whole response, unlike a failed check in the loop below.
  if (!signedResponse) {
    for (AssertionSource& source : sources) {
      auto verified = verify(source.doc, source.node, "Assertion");
      if (!verified)
        return core::unexpected(invalidResponse(verified.error()));
      // Redirects the entry to the verified copy, so that readAssertion never sees the element as
      // it was before verification.
      source.doc = verified->get();
      source.node = xmlDocGetRootElement(verified->get());
      ownDocs.push_back(std::move(*verified));
    }
  }

  // Remembers the earliest failure for the case that nothing passes. With a first assertion
  // expired and a second valid, the second is returned and this error is dropped.
  core::Error firstFailure;
  for (const AssertionSource& source : sources) {
    auto assertion = readAssertion(source.node);
    core::Error failure =
        assertion ? checkAssertion(*assertion, provider, possibleIds, now) : assertion.error();
    if (!failure)
      return std::move(*assertion);
    if (!firstFailure)
      firstFailure = failure;
  }
  // No failure recorded here means that `sources` was empty, which gets its own message below.
  if (firstFailure)
    return core::unexpected(invalidResponse(firstFailure));
  return core::unexpected(invalidResponse("expected at least one valid Assertion, none found"));
}

}  // namespace saml::sp
