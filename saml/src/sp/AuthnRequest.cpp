#include "AuthnRequest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <tools_common/Errors.hpp>

#include "Encoding.hpp"
#include "MetadataXml.hpp"

namespace saml::sp {

namespace {

constexpr const char* kEntityFormat = "urn:oasis:names:tc:SAML:2.0:nameid-format:entity";

const xmlChar* requestText(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

const EVP_MD* digestOf(const std::string& signatureMethod) {
  if (signatureMethod == "http://www.w3.org/2000/09/xmldsig#rsa-sha1")
    return EVP_sha1();
  if (signatureMethod == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256")
    return EVP_sha256();
  if (signatureMethod == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512")
    return EVP_sha512();
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// RSA PKCS #1 v1.5 over `text` with the method's digest.
core::Result<std::string> signQuery(const std::string& text, const std::string& signatureMethod,
                                    const PrivateKey& key) {
  const EVP_MD* md = digestOf(signatureMethod);
  if (md == nullptr)
    return core::unexpected(
        tools::newError("unsupported signature method " + signatureMethod, ERROR_LOCATION));
  if (!key)
    return core::unexpected(
        tools::newError("signing needs the service provider's key", ERROR_LOCATION));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    return core::unexpected(tools::newError("cannot sign the redirect URL", ERROR_LOCATION));
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    return core::unexpected(tools::newError("cannot sign the redirect URL", ERROR_LOCATION));
  signature.resize(length);
  return signature;
}

}  // namespace

std::string newRequestID() {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1)
    return {};
  static const char* hex = "0123456789abcdef";
  std::string id = "id-";
  for (unsigned char byte : bytes) {
    id += hex[byte >> 4];
    id += hex[byte & 15];
  }
  return id;
}

core::Result<AuthnRequest> makeAuthenticationRequest(const ServiceProvider& provider,
                                                     const std::string& idpURL,
                                                     const std::string& binding,
                                                     const std::string& resultBinding) {
  xml::initialize();
  AuthnRequest request;
  request.id = newRequestID();
  if (request.id.empty())
    return core::unexpected(tools::newError("no random bytes for the request ID", ERROR_LOCATION));
  request.destination = idpURL;
  request.doc.reset(xmlNewDoc(requestText("1.0")));
  if (!request.doc)
    return core::unexpected(tools::newError("out of memory", ERROR_LOCATION));
  xmlNode* root = xmlNewDocNode(request.doc.get(), nullptr, requestText("AuthnRequest"), nullptr);
  xmlDocSetRootElement(request.doc.get(), root);
  xmlNs* samlp = xmlNewNs(root, requestText(xml::kProtocolNs), requestText("samlp"));
  xmlNs* saml = xmlNewNs(root, requestText(xml::kAssertionNs), requestText("saml"));
  xmlSetNs(root, samlp);
  const std::string issueInstant = formatDateTime(provider.now());
  xmlNewProp(root, requestText("ID"), requestText(request.id.c_str()));
  xmlNewProp(root, requestText("Version"), requestText("2.0"));
  xmlNewProp(root, requestText("IssueInstant"), requestText(issueInstant.c_str()));
  xmlNewProp(root, requestText("Destination"), requestText(idpURL.c_str()));
  xmlNewProp(root, requestText("AssertionConsumerServiceURL"),
             requestText(provider.acsURL.c_str()));
  xmlNewProp(root, requestText("ProtocolBinding"), requestText(resultBinding.c_str()));
  request.root = root;

  request.issuer = xmlNewChild(root, saml, requestText("Issuer"), nullptr);
  xmlNewProp(request.issuer, requestText("Format"), requestText(kEntityFormat));
  xmlNodeAddContent(request.issuer, requestText(provider.metadataURL.c_str()));

  request.nameIDPolicy = xmlNewChild(root, samlp, requestText("NameIDPolicy"), nullptr);
  if (provider.nameIDFormat != kUnspecifiedNameIDFormat)
    setNameIDPolicyFormat(request, provider.nameIDFormat);
  xmlNewProp(request.nameIDPolicy, requestText("AllowCreate"), requestText("true"));

  if (binding == kPostBinding && !provider.signatureMethod.empty()) {
    if (core::Error error = signRequest(request, provider))
      return core::unexpected(error);
  }
  return request;
}

std::string nameIDPolicyFormat(const AuthnRequest& request) {
  if (request.nameIDPolicy == nullptr)
    return {};
  return xml::attribute(request.nameIDPolicy, "Format").value_or("");
}

void setNameIDPolicyFormat(AuthnRequest& request, const std::string& format) {
  if (request.nameIDPolicy != nullptr)
    xmlSetProp(request.nameIDPolicy, requestText("Format"), requestText(format.c_str()));
}

void removeSignature(AuthnRequest& request) {
  for (xmlNode* signature : xml::children(request.root, xml::kDsigNs, "Signature")) {
    xmlUnlinkNode(signature);
    xmlFreeNode(signature);
  }
}

core::Error signRequest(AuthnRequest& request, const ServiceProvider& provider) {
  return xml::signEnveloped(request.doc.get(), request.root, request.issuer,
                            provider.signatureMethod, provider.key, provider.certificate);
}

core::Error fixAuthnNameIDPolicy(Config& cfg, AuthnRequest& request,
                                 const ServiceProvider& provider, const std::string& binding) {
  if (provider.signatureMethod.empty() || !nameIDPolicyFormat(request).empty())
    return core::Success();
  cfg.Debugf(
      "Setting NameIDPolicy Format to 'unspecified' due to signed request with no NameIDPolicy "
      "format");
  setNameIDPolicyFormat(request, kUnspecifiedNameIDFormat);
  if (binding != kPostBinding)
    return core::Success();
  removeSignature(request);
  return signRequest(request, provider);
}

std::string requestXml(const AuthnRequest& request) {
  return xml::serialize(request.root);
}

core::Result<std::string> redirectURL(const AuthnRequest& request, const ServiceProvider& provider,
                                      const std::string& relayState) {
  auto deflated = deflateRaw(requestXml(request));
  if (!deflated)
    return core::unexpected(deflated.error());
  std::string query = "SAMLRequest=" + queryEscape(encodeBase64(*deflated)) +
                      "&RelayState=" + queryEscape(relayState);
  if (!provider.signatureMethod.empty()) {
    query += "&SigAlg=" + queryEscape(provider.signatureMethod);
    auto signature = signQuery(query, provider.signatureMethod, provider.key);
    if (!signature)
      return core::unexpected(signature.error());
    query += "&Signature=" + queryEscape(encodeBase64(*signature));
  }
  std::string url = request.destination;
  const std::size_t fragment = url.find('#');
  if (fragment != std::string::npos)
    url.erase(fragment);
  const std::size_t mark = url.find('?');
  if (mark == std::string::npos)
    url += '?';
  else if (mark + 1 < url.size() && url.back() != '&')
    url += '&';
  return url + query;
}

std::string postPage(const AuthnRequest& request, const std::string& relayState) {
  return "<form method=\"post\" action=\"" + htmlEscape(request.destination) +
         "\" id=\"SAMLRequestForm\"><input type=\"hidden\" name=\"SAMLRequest\" value=\"" +
         htmlEscape(encodeBase64(requestXml(request))) +
         "\" /><input type=\"hidden\" name=\"RelayState\" value=\"" + htmlEscape(relayState) +
         "\" /><input id=\"SAMLSubmitButton\" type=\"submit\" value=\"Submit\" /></form>"
         "<script>document.getElementById('SAMLSubmitButton').style.visibility=\"hidden\";"
         "document.getElementById('SAMLRequestForm').submit();</script>";
}

}  // namespace saml::sp
