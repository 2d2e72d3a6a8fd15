// XML documents of the single sign-on flow and their security: parsing untrusted documents,
// reading elements by namespace, the enveloped XML Signature (making and checking) and the
// decryption of encrypted assertions, with libxml2 and xmlsec.

#ifndef SAML_SP_XML_SECURITY_HPP
#define SAML_SP_XML_SECURITY_HPP

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include <shared_core/Result.hpp>

#include <saml/sp/Config.hpp>

namespace saml::sp::xml {

inline constexpr const char* kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr const char* kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* kXencNs = "http://www.w3.org/2001/04/xmlenc#";

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// libxml2 and xmlsec with the OpenSSL back end, once per process. xmlsec's messages are kept
// for the error texts instead of being printed.
void initialize();

// An untrusted document: no network, no DTD loading, no entity substitution, and a document
// with a DOCTYPE is refused. The error is the parser's reason.
core::Result<Doc> parseUntrusted(std::string_view bytes);

bool isElement(const xmlNode* node, const char* ns, const char* name);
// The element children of `node` in that namespace with that local name, in order.
std::vector<xmlNode*> children(const xmlNode* node, const char* ns, const char* name);
xmlNode* firstChild(const xmlNode* node, const char* ns, const char* name);
// An attribute without namespace.
std::optional<std::string> attribute(const xmlNode* node, const char* name);
// The text of the element's descendants (comments left out).
std::string text(const xmlNode* node);
// The element serialised as it stands, without an XML declaration.
std::string serialize(xmlNode* node);

// Signs `element` with an enveloped signature inserted after `after` (or as its first child):
// prefix "ds", one reference to the element's "ID" with the enveloped and exclusive
// canonicalisation transforms, a SHA-256 digest, `signatureMethod` (an XML Signature RSA
// identifier) and the certificate in the key information.
core::Error signEnveloped(xmlDoc* doc, xmlNode* element, xmlNode* after,
                          const std::string& signatureMethod, const PrivateKey& key,
                          const Certificate& certificate);

// Checks the signature that is a direct child of `element`. It counts only when it is the
// only one there, has exactly one reference, to the element's "ID" (which no other element
// of the document carries), with exactly the enveloped and exclusive canonicalisation
// transforms, and verifies with one of `certificates`. Gives the canonical bytes that the
// signature covers, for the caller to read instead of the document. An error names the reason.
core::Result<std::string> verifyEnveloped(xmlDoc* doc, xmlNode* element,
                                          const std::vector<Certificate>& certificates);

// True when `element` has a signature as a direct child.
bool hasSignature(const xmlNode* element);

// The plaintext of the EncryptedData in `encryptedAssertion`, whose key is RSA-OAEP
// encrypted for `key` and whose data is AES (CBC or GCM) encrypted.
core::Result<std::string> decryptElement(xmlNode* encryptedAssertion, const PrivateKey& key);

}  // namespace saml::sp::xml

#endif  // SAML_SP_XML_SECURITY_HPP
