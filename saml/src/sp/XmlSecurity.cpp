/*
 * Parses XML strictly and signs, verifies and decrypts elements of it with libxml2, xmlsec and
 * OpenSSL. Verification first checks the shape of the signature and the uniqueness of the ID, and
 * only then lets a restricted xmlsec context do the cryptography. Both verifyEnveloped and
 * decryptElement return bytes rather than nodes, so their callers parse the result anew. Failures
 * inside xmlsec arrive through a callback that stores a message per thread; each operation clears
 * it at the start and takes it when a step fails.
 */
#include "XmlSecurity.hpp"

#include <climits>
#include <cstring>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/io.h>
#include <xmlsec/keys.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <tools_common/Errors.hpp>

namespace saml::sp::xml {

namespace {

// Compared as exact strings with the Algorithm attributes, so the "#" at the end of the first one
// is part of the identifier.
constexpr const char* kExclusiveC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// The first message xmlsec reported on this thread since the last reset.
thread_local std::string xmlsecMessage;

// One failure makes xmlsec report several times, from the innermost function outwards. The first
// report names the actual cause, so later ones are dropped. The text is the report's own message,
// else the library's text for the reason code, else the number.
void collectXmlsecError(const char* /*file*/, int /*line*/, const char* /*func*/,
                        const char* /*errorObject*/, const char* /*errorSubject*/, int reason,
                        const char* msg) {
  if (!xmlsecMessage.empty())
    return;
  if (msg != nullptr && *msg != '\0')
    xmlsecMessage = msg;
  else if (const char* text = xmlSecErrorsGetMsg(static_cast<xmlSecSize>(reason)))
    xmlsecMessage = text;
  else
    xmlsecMessage = "xmlsec error " + std::to_string(reason);
}

// Clears the stored message as it hands it over, so that it cannot be attached to a later failure.
// The fallback covers failures for which xmlsec reported nothing.
std::string takeXmlsecMessage(const std::string& fallback) {
  std::string message = xmlsecMessage.empty() ? fallback : xmlsecMessage;
  xmlsecMessage.clear();
  return message;
}

const xmlChar* xc(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

core::Error securityError(const std::string& text) {
  return tools::newError(text, ERROR_LOCATION);
}

// Destroying the context also destroys the key in its signKey field. This is why a Key is released
// into the context and must not be freed separately.
struct DsigCtxFree {
  void operator()(xmlSecDSigCtx* ctx) const { xmlSecDSigCtxDestroy(ctx); }
};
// As with signatures, the context owns the key placed in encKey. It also owns its result buffer,
// which is gone once the context is destroyed.
struct EncCtxFree {
  void operator()(xmlSecEncCtx* ctx) const { xmlSecEncCtxDestroy(ctx); }
};
struct KeyFree {
  void operator()(xmlSecKey* key) const { xmlSecKeyDestroy(key); }
};
struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using DsigCtx = std::unique_ptr<xmlSecDSigCtx, DsigCtxFree>;
using EncCtx = std::unique_ptr<xmlSecEncCtx, EncCtxFree>;
using Key = std::unique_ptr<xmlSecKey, KeyFree>;

// An xmlsec key holding a reference of its own to `pkey`.
Key keyFromEvp(EVP_PKEY* pkey) {
  // Adopting takes over one reference, so an extra one is taken first and the caller's own stays
  // valid. Null input gives a null key.
  if (pkey == nullptr || EVP_PKEY_up_ref(pkey) != 1)
    return nullptr;
  xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(pkey);
  if (data == nullptr) {
    // The adoption failed, so the extra reference still belongs to this function and has to be
    // given back.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  Key key(xmlSecKeyCreate());
  // On success the key owns the data. On failure the data must be destroyed here, which also drops
  // the adopted reference; calling EVP_PKEY_free as well would release it twice.
  if (!key || xmlSecKeySetValue(key.get(), data) < 0) {
    xmlSecKeyDataDestroy(data);
    return nullptr;
  }
  return key;
}

// Returns null for a method that is not supported. Signing and checkSignatureShape both depend on
// this list; a method added here must also be enabled in restrictSignatureContext, or verification
// with it will fail.
xmlSecTransformId signatureTransform(const std::string& method) {
  if (method == "http://www.w3.org/2000/09/xmldsig#rsa-sha1")
    return xmlSecTransformRsaSha1Id;
  if (method == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256")
    return xmlSecTransformRsaSha256Id;
  if (method == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512")
    return xmlSecTransformRsaSha512Id;
  return nullptr;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> choices) {
  for (const char* choice : choices)
    if (value == choice)
      return true;
  return false;
}

// Takes elements of any namespace and skips text and comments. Shape checks use this so that
// foreign elements are seen and counted instead of being passed over.
std::vector<xmlNode*> elementChildren(const xmlNode* node) {
  std::vector<xmlNode*> result;
  for (xmlNode* child = node->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE)
      result.push_back(child);
  return result;
}

// How many elements of the tree under `node` carry `id` as an identifier attribute.
std::size_t countIdentifiers(const xmlNode* node, const std::string& id) {
  // Walks the siblings of the given node and recurses into their children, so the root element is
  // the right start for a whole document. Recursion is one call per nesting level; parseUntrusted
  // leaves out XML_PARSE_HUGE, so libxml2's own depth limit applies to what it parses.
  std::size_t count = 0;
  for (const xmlNode* current = node; current != nullptr; current = current->next) {
    if (current->type != XML_ELEMENT_NODE)
      continue;
    for (const xmlAttr* attr = current->properties; attr != nullptr; attr = attr->next) {
      const std::string name = reinterpret_cast<const char*>(attr->name);
      const bool xmlId = attr->ns != nullptr && attr->ns->prefix != nullptr &&
                         std::strcmp(reinterpret_cast<const char*>(attr->ns->prefix), "xml") == 0;
      // All three spellings count and the attribute's namespace is not compared, which makes the
      // count err towards refusing a document.
      if (name == "ID" || name == "Id" || name == "id" || xmlId) {
        // This returns a newly allocated string, which has to be released with xmlFree.
        xmlChar* value = xmlNodeListGetString(current->doc, attr->children, 1);
        if (value != nullptr && id == reinterpret_cast<const char*>(value))
          ++count;
        xmlFree(value);
      }
    }
    count += countIdentifiers(current->children, id);
  }
  return count;
}

// Makes the element's "ID" attribute the one that "#<id>" references resolve to.
bool registerIdentifier(xmlDoc* doc, xmlNode* element, const std::string& id) {
  // Without a DTD, libxml2 does not know that a plain "ID" attribute is an identifier, and a "#id"
  // reference would find nothing until it is registered.
  xmlAttr* attr = xmlHasProp(element, xc("ID"));
  if (attr == nullptr)
    return false;
  // An ID that is already known is left as it is. The final comparison then succeeds only if it
  // belongs to this very attribute, so a second element with the same ID gives false, while
  // registering one element twice is harmless.
  xmlAttr* known = xmlGetID(doc, xc(id.c_str()));
  if (known == nullptr)
    xmlAddID(nullptr, doc, xc(id.c_str()), attr);
  return xmlGetID(doc, xc(id.c_str())) == attr;
}

// The structure every counted signature must have; the reason when it does not.
std::string checkSignatureShape(const xmlNode* signature, const std::string& id) {
  // Returns the empty string when the signature is acceptable. It only reads the structure; digest
  // and signature value are left to xmlsec. The strict shape ensures that what is verified is the
  // element that contains the signature, whole and canonicalised in one known way.
  const std::vector<xmlNode*> parts = elementChildren(signature);
  if (parts.empty() || !isElement(parts[0], kDsigNs, "SignedInfo"))
    return "the signature has no SignedInfo";
  const xmlNode* signedInfo = parts[0];
  const xmlNode* c14n = firstChild(signedInfo, kDsigNs, "CanonicalizationMethod");
  if (c14n == nullptr || attribute(c14n, "Algorithm").value_or("") != kExclusiveC14N)
    return "the signature is not canonicalised with exclusive XML canonicalisation";
  const xmlNode* method = firstChild(signedInfo, kDsigNs, "SignatureMethod");
  if (method == nullptr ||
      signatureTransform(attribute(method, "Algorithm").value_or("")) == nullptr)
    return "the signature method is not supported";
  // Counted by local name in any namespace and again in the signature namespace; both counts must
  // be 1. One ds:Reference next to an x:Reference gives 2 and 1 and is refused, so no two readers
  // can disagree on which reference applies.
  std::size_t references = 0;
  for (const xmlNode* child : elementChildren(signedInfo))
    if (std::strcmp(reinterpret_cast<const char*>(child->name), "Reference") == 0)
      ++references;
  const std::vector<xmlNode*> referenceList = children(signedInfo, kDsigNs, "Reference");
  if (references != 1 || referenceList.size() != 1)
    return "the signature must have exactly one reference";
  const xmlNode* reference = referenceList[0];
  // With ID "a1" only "#a1" is accepted. A missing or empty URI, which would stand for the whole
  // document, is refused too.
  if (attribute(reference, "URI").value_or("") != "#" + id)
    return "the signature does not reference the element it belongs to";
  const xmlNode* transformsNode = firstChild(reference, kDsigNs, "Transforms");
  const std::vector<xmlNode*> transforms =
      transformsNode == nullptr ? std::vector<xmlNode*>() : elementChildren(transformsNode);
  // Exactly two, in this order: the first removes the signature from the content, the second makes
  // the bytes to be digested. Any additional transform could narrow the content, so that a part of
  // the element would be left unsigned.
  if (transforms.size() != 2 || !isElement(transforms[0], kDsigNs, "Transform") ||
      !isElement(transforms[1], kDsigNs, "Transform") ||
      attribute(transforms[0], "Algorithm").value_or("") != kEnvelopedSignature ||
      attribute(transforms[1], "Algorithm").value_or("") != kExclusiveC14N)
    return "the signature's transforms must be enveloped-signature and exclusive canonicalisation";
  const xmlNode* digest = firstChild(reference, kDsigNs, "DigestMethod");
  // These four digests match the ones enabled in restrictSignatureContext; the two lists have to
  // be changed together.
  if (digest == nullptr ||
      !oneOf(attribute(digest, "Algorithm").value_or(""),
             {"http://www.w3.org/2000/09/xmldsig#sha1", "http://www.w3.org/2001/04/xmlenc#sha256",
              "http://www.w3.org/2001/04/xmldsig-more#sha384",
              "http://www.w3.org/2001/04/xmlenc#sha512"}))
    return "the digest method is not supported";
  return {};
}

// Repeats the limits of checkSignatureShape inside xmlsec itself. Only references within the
// document are followed, and Manifest elements are not processed.
void restrictSignatureContext(xmlSecDSigCtx* ctx) {
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  ctx->transformCtx.enabledUris = xmlSecTransformUriTypeSameDocument;
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  // An empty list means that xmlsec permits every transform; the first entry turns it into a list
  // of the only ones permitted. The enveloped and canonicalisation transforms must be in it, since
  // every accepted signature uses both.
  for (xmlSecTransformId id :
       {xmlSecTransformExclC14NId, xmlSecTransformEnvelopedId, xmlSecTransformSha1Id,
        xmlSecTransformSha256Id, xmlSecTransformSha384Id, xmlSecTransformSha512Id})
    xmlSecDSigCtxEnableReferenceTransform(ctx, id);
  // The canonicalisation of SignedInfo counts as a signature transform as well, so it is listed
  // beside the RSA methods.
  for (xmlSecTransformId id : {xmlSecTransformExclC14NId, xmlSecTransformRsaSha1Id,
                               xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha512Id})
    xmlSecDSigCtxEnableSignatureTransform(ctx, id);
}

// Keeps xmlsec from following references or unwrapping nested keys by itself. decryptElement finds
// and decrypts the EncryptedKey in a step of its own, so the zero levels take nothing away from
// it.
void restrictEncryptionContext(xmlSecEncCtx* ctx) {
  ctx->transformCtx.enabledUris = xmlSecTransformUriTypeNone;
  ctx->keyInfoReadCtx.maxRetrievalMethodLevel = 0;
  ctx->keyInfoReadCtx.maxEncryptedKeyLevel = 0;
}

std::string bufferText(xmlSecBufferPtr buffer) {
  if (buffer == nullptr)
    return {};
  // Built from pointer and size because the buffer is raw bytes: it need not end in a zero byte
  // and may contain some.
  return std::string(reinterpret_cast<const char*>(xmlSecBufferGetData(buffer)),
                     xmlSecBufferGetSize(buffer));
}

// Refuses an EncryptedData or EncryptedKey whose cipher data is not carried inline.
bool inlineCipherValue(const xmlNode* node) {
  const xmlNode* data = firstChild(node, kXencNs, "CipherData");
  return data != nullptr && firstChild(data, kXencNs, "CipherValue") != nullptr &&
         firstChild(data, kXencNs, "CipherReference") == nullptr;
}

// A missing method or Algorithm gives the empty string, which is in none of the accepted lists and
// so leads to a refusal.
std::string encryptionMethod(const xmlNode* node) {
  const xmlNode* method = firstChild(node, kXencNs, "EncryptionMethod");
  return method == nullptr ? std::string() : attribute(method, "Algorithm").value_or("");
}

}  // namespace

// Called first by each function here that parses, signs, verifies or decrypts, so no start-up call
// is needed. call_once makes concurrent first calls wait until the set-up has finished. The I/O
// callbacks are removed last because xmlSecInit registers the default ones.
void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    if (xmlSecInit() < 0 || xmlSecCheckVersion() != 1 || xmlSecCryptoAppInit(nullptr) < 0 ||
        xmlSecCryptoInit() < 0)
      xmlsecMessage = "xmlsec could not be initialised";
    xmlSecErrorsSetCallback(collectXmlsecError);
    // References and cipher data are read from the document only, never fetched.
    xmlSecIOCleanupCallbacks();
  });
}

// Succeeds only for well-formed XML without a DOCTYPE. The returned document owns all of its
// nodes, so node pointers taken from it are valid only while it lives.
core::Result<Doc> parseUntrusted(std::string_view bytes) {
  initialize();
  // libxml2 takes the length as an int; a larger size would be cut by the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return core::unexpected(securityError("the document is too large"));
  std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt)
    return core::unexpected(securityError("out of memory"));
  // No network access, and no messages printed by the library, since the error is read from the
  // context instead. Recovery and entity substitution are not switched on.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  Doc doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                            nullptr, options));
  if (!doc || !ctxt->wellFormed) {
    const xmlError* error = xmlCtxtGetLastError(ctxt.get());
    std::string text = error != nullptr && error->message != nullptr
                           ? std::string(error->message)
                           : std::string("not well-formed XML");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    if (error != nullptr && error->line > 0)
      text = "line " + std::to_string(error->line) + ": " + text;
    return core::unexpected(securityError(text));
  }
  // A DTD can declare entities and can also declare attributes as IDs, which would change what a
  // "#id" reference resolves to.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr)
    return core::unexpected(securityError("a DOCTYPE is not allowed"));
  return doc;
}

// Accepts null and gives false for it. The namespace is compared by its URI and not by the prefix,
// so "ds:Signature" and "Signature" with a default namespace are equal; an element without a
// namespace does not match.
bool isElement(const xmlNode* node, const char* ns, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0 && node->ns != nullptr &&
         node->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

// Looks at direct children only and keeps document order. The node itself must not be null.
std::vector<xmlNode*> children(const xmlNode* node, const char* ns, const char* name) {
  std::vector<xmlNode*> result;
  for (xmlNode* child = node->children; child != nullptr; child = child->next)
    if (isElement(child, ns, name))
      result.push_back(child);
  return result;
}

xmlNode* firstChild(const xmlNode* node, const char* ns, const char* name) {
  for (xmlNode* child = node->children; child != nullptr; child = child->next)
    if (isElement(child, ns, name))
      return child;
  return nullptr;
}

// Tells a missing attribute, which is nullopt, from an empty one, which is "". Only attributes
// without a namespace are read, so "x:ID" does not pass for "ID".
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(const_cast<xmlNode*>(node), xc(name));
  if (value == nullptr)
    return std::nullopt;
  std::string result = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return result;
}

// Joins the text of all descendants and leaves comments out: "ad", a comment and "min" give
// "admin". Reading only the first text node would cut the value at the comment.
std::string text(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  if (value == nullptr)
    return {};
  std::string result = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return result;
}

// Dumped without formatting, because added indentation would change the content that a signature
// covers. An allocation or dump failure gives the empty string.
std::string serialize(xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  if (buffer == nullptr)
    return {};
  std::string result;
  if (xmlNodeDump(buffer, node->doc, node, 0, 0) >= 0)
    result.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return result;
}

// Only a direct child counts; a signature on a nested element does not make this one signed.
bool hasSignature(const xmlNode* element) {
  return firstChild(element, kDsigNs, "Signature") != nullptr;
}

// Inserts an empty signature template, completes its parts and lets xmlsec fill in the values.
// With `after` set the signature follows that node, which must be a child of the element,
// otherwise it becomes the first child. The element must not be changed after success, as that
// would break the digest.
core::Error signEnveloped(xmlDoc* doc, xmlNode* element, xmlNode* after,
                          const std::string& signatureMethod, const PrivateKey& privateKey,
                          const Certificate& certificate) {
  initialize();
  xmlsecMessage.clear();
  const xmlSecTransformId method = signatureTransform(signatureMethod);
  if (method == nullptr)
    return securityError("unsupported signature method " + signatureMethod);
  if (!privateKey || !certificate)
    return securityError("signing needs the service provider's key and certificate");
  const std::string id = attribute(element, "ID").value_or("");
  if (id.empty() || !registerIdentifier(doc, element, id))
    return securityError("the element to sign has no unique ID");

  xmlNode* signature =
      xmlSecTmplSignatureCreateNsPref(doc, xmlSecTransformExclC14NId, method, nullptr, xc("ds"));
  if (signature == nullptr)
    return securityError(takeXmlsecMessage("cannot create the signature template"));
  // The template must be inside the element before signing, because the enveloped transform
  // removes the signature that is being processed from the content. If a later step fails, the
  // unfinished signature remains in the tree, so the document must not be sent.
  if (after != nullptr)
    xmlAddNextSibling(after, signature);
  else if (element->children != nullptr)
    xmlAddPrevSibling(element->children, signature);
  else
    xmlAddChild(element, signature);
  const std::string uri = "#" + id;
  xmlNode* reference = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr,
                                                       xc(uri.c_str()), nullptr);
  xmlNode* keyInfo = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
  xmlNode* x509 = keyInfo == nullptr ? nullptr : xmlSecTmplKeyInfoAddX509Data(keyInfo);
  // The two transforms are added in the order that checkSignatureShape demands. The empty
  // certificate entry is a placeholder that xmlsec fills from the key when it signs.
  if (reference == nullptr ||
      xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId) == nullptr ||
      xmlSecTmplReferenceAddTransform(reference, xmlSecTransformExclC14NId) == nullptr ||
      x509 == nullptr || xmlSecTmplX509DataAddCertificate(x509) == nullptr)
    return securityError(takeXmlsecMessage("cannot create the signature template"));

  Key key = keyFromEvp(privateKey.get());
  // With a null pointer i2d_X509 allocates the buffer itself, and a negative length reports
  // failure. OPENSSL_free accepts null, so the one call below serves both outcomes.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  const bool certificateAdded =
      key && length > 0 &&
      xmlSecOpenSSLAppKeyCertLoadMemory(key.get(), der, static_cast<xmlSecSize>(length),
                                        xmlSecKeyDataFormatCertDer) >= 0;
  OPENSSL_free(der);
  if (!certificateAdded)
    return securityError(takeXmlsecMessage("cannot load the signing key"));
  DsigCtx ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx)
    return securityError("out of memory");
  // The context owns the key from here on; keeping it in the smart pointer too would destroy it
  // twice.
  ctx->signKey = key.release();
  if (xmlSecDSigCtxSign(ctx.get(), signature) < 0)
    return securityError(takeXmlsecMessage("signing failed"));
  return core::Success();
}

// On success returns the exact bytes that were digested: the canonical element without its
// signature. Callers should read their data from these bytes, since the tree also holds content
// that the signature does not cover. Cheap structural checks come first and the certificates are
// tried last.
core::Result<std::string> verifyEnveloped(xmlDoc* doc, xmlNode* element,
                                          const std::vector<Certificate>& certificates) {
  initialize();
  xmlsecMessage.clear();
  const std::vector<xmlNode*> signatures = children(element, kDsigNs, "Signature");
  if (signatures.empty())
    return core::unexpected(securityError("the element is not signed"));
  if (signatures.size() > 1)
    return core::unexpected(securityError("the element has more than one signature"));
  xmlNode* signature = signatures[0];
  const std::string id = attribute(element, "ID").value_or("");
  if (id.empty())
    return core::unexpected(securityError("the signed element has no ID"));
  // Needed before the reference is resolved. If two elements shared the ID, the signature could be
  // verified over one of them while the caller reads the other.
  if (countIdentifiers(xmlDocGetRootElement(doc), id) != 1)
    return core::unexpected(securityError("the ID " + id + " is not unique in the document"));
  if (std::string reason = checkSignatureShape(signature, id); !reason.empty())
    return core::unexpected(securityError(reason));
  if (!registerIdentifier(doc, element, id))
    return core::unexpected(securityError("the ID " + id + " is not unique in the document"));
  if (certificates.empty())
    return core::unexpected(
        securityError("cannot find any signing certificate in the IDP SSO descriptor"));

  // Keeps the reason of the latest failed attempt. With two certificates where the first does not
  // fit, its reason is recorded and the second one still decides; only when all fail is the last
  // reason returned.
  std::string reason = "the signature does not verify with any signing certificate";
  for (const Certificate& certificate : certificates) {
    // A borrowed pointer that must not be freed; keyFromEvp takes a reference of its own for the
    // context.
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate.get());
    Key key = keyFromEvp(publicKey);
    DsigCtx ctx(xmlSecDSigCtxCreate(nullptr));
    if (!key || !ctx)
      return core::unexpected(securityError("out of memory"));
    restrictSignatureContext(ctx.get());
    // Makes xmlsec keep the bytes it digested. Without this flag the buffer fetched below would be
    // null and even a valid signature would be refused.
    ctx->flags |= XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
    // Because the key is set beforehand, xmlsec does not look for one in the signature's KeyInfo;
    // a key sent along with the message has no influence.
    ctx->signKey = key.release();
    xmlsecMessage.clear();
    // A negative result means that processing broke off. A signature that merely does not match
    // returns normally, so success must be read from the status and not from this call.
    if (xmlSecDSigCtxVerify(ctx.get(), signature) < 0) {
      reason = takeXmlsecMessage("the signature cannot be processed");
      continue;
    }
    auto* referenceCtx =
        static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
    if (ctx->status != xmlSecDSigStatusSucceeded) {
      // Separates two cases for the error text: content whose digest differs, and intact content
      // whose signature value does not fit this key.
      if (referenceCtx != nullptr && referenceCtx->status != xmlSecDSigStatusSucceeded)
        reason = "the digest of the signed content does not match";
      else
        reason = "the signature value does not verify";
      continue;
    }
    // Checks again, on what xmlsec actually processed, the count that checkSignatureShape found in
    // the tree. The bytes returned below belong to item 0 only.
    if (xmlSecPtrListGetSize(&ctx->signedInfoReferences) != 1 || referenceCtx == nullptr)
      return core::unexpected(securityError("the signature must have exactly one reference"));
    xmlSecBufferPtr signedBytes = xmlSecDSigReferenceCtxGetPreDigestBuffer(referenceCtx);
    if (signedBytes == nullptr)
      return core::unexpected(securityError("the signed content is not available"));
    return bufferText(signedBytes);
  }
  return core::unexpected(securityError(reason));
}

// Decrypts in two stages: the RSA key opens the EncryptedKey, and the resulting session key opens
// the EncryptedData. Algorithms and structure are checked before any key is used. The plaintext is
// returned as bytes and the tree is not replaced, so the caller has to parse the result.
core::Result<std::string> decryptElement(xmlNode* encryptedAssertion,
                                         const PrivateKey& privateKey) {
  initialize();
  xmlsecMessage.clear();
  const std::vector<xmlNode*> data = children(encryptedAssertion, kXencNs, "EncryptedData");
  if (data.size() != 1)
    return core::unexpected(securityError("expected exactly one EncryptedData"));
  xmlNode* encryptedData = data[0];
  const std::string dataMethod = encryptionMethod(encryptedData);
  if (!oneOf(dataMethod, {"http://www.w3.org/2001/04/xmlenc#aes128-cbc",
                          "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
                          "http://www.w3.org/2001/04/xmlenc#aes256-cbc",
                          "http://www.w3.org/2009/xmlenc11#aes128-gcm",
                          "http://www.w3.org/2009/xmlenc11#aes192-gcm",
                          "http://www.w3.org/2009/xmlenc11#aes256-gcm"}))
    return core::unexpected(
        securityError("unsupported data encryption method \"" + dataMethod + "\""));
  // The key may be inside the data's KeyInfo or next to the EncryptedData. The inner one is
  // preferred, and the second place is searched only when the first has none.
  xmlNode* encryptedKey = nullptr;
  if (xmlNode* keyInfo = firstChild(encryptedData, kDsigNs, "KeyInfo"))
    encryptedKey = firstChild(keyInfo, kXencNs, "EncryptedKey");
  if (encryptedKey == nullptr)
    encryptedKey = firstChild(encryptedAssertion, kXencNs, "EncryptedKey");
  if (encryptedKey == nullptr)
    return core::unexpected(securityError("no EncryptedKey found"));
  const std::string keyMethod = encryptionMethod(encryptedKey);
  if (keyMethod != "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p")
    return core::unexpected(
        securityError("unsupported key transport method \"" + keyMethod + "\""));
  if (!inlineCipherValue(encryptedData) || !inlineCipherValue(encryptedKey))
    return core::unexpected(securityError("the cipher data must be carried in the document"));
  if (!privateKey)
    return core::unexpected(securityError("no service provider key is configured"));

  EncCtx keyCtx(xmlSecEncCtxCreate(nullptr));
  Key rsa = keyFromEvp(privateKey.get());
  if (!keyCtx || !rsa)
    return core::unexpected(securityError("out of memory"));
  restrictEncryptionContext(keyCtx.get());
  // Tells xmlsec to expect an EncryptedKey element; the default mode expects EncryptedData and
  // would refuse this node.
  keyCtx->mode = xmlEncCtxModeEncryptedKey;
  keyCtx->encKey = rsa.release();
  // The buffer belongs to keyCtx, so it is not freed here and keyCtx must live until the AES key
  // has been made from it.
  xmlSecBufferPtr sessionKey = xmlSecEncCtxDecryptToBuffer(keyCtx.get(), encryptedKey);
  if (sessionKey == nullptr)
    return core::unexpected(securityError(takeXmlsecMessage("the key does not decrypt")));

  // The decrypted bytes are the AES key itself, 32 of them for an aes256 method.
  Key aes(xmlSecKeyReadMemory(xmlSecKeyDataAesId, xmlSecBufferGetData(sessionKey),
                              xmlSecBufferGetSize(sessionKey)));
  EncCtx dataCtx(xmlSecEncCtxCreate(nullptr));
  if (!aes || !dataCtx)
    return core::unexpected(
        securityError(takeXmlsecMessage("the decrypted key is not an AES key")));
  restrictEncryptionContext(dataCtx.get());
  dataCtx->encKey = aes.release();
  xmlSecBufferPtr plaintext = xmlSecEncCtxDecryptToBuffer(dataCtx.get(), encryptedData);
  if (plaintext == nullptr)
    return core::unexpected(securityError(takeXmlsecMessage("the data does not decrypt")));
  // Copies the bytes out before dataCtx, which owns the buffer, is destroyed on return.
  return bufferText(plaintext);
}

}  // namespace saml::sp::xml
