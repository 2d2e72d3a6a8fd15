// The authentication request the service provider sends to the identity provider, and its two
// transports: the HTTP-Redirect URL (DEFLATE, Base64, an optional query signature) and the
// HTTP-POST page (an enveloped XML Signature when requests are signed).

#ifndef SAML_SP_AUTHN_REQUEST_HPP
#define SAML_SP_AUTHN_REQUEST_HPP

#include <string>

#include <shared_core/Result.hpp>

#include <saml/sp/Metadata.hpp>

#include "XmlSecurity.hpp"

namespace saml::sp {

struct AuthnRequest {
  xml::Doc doc;
  xmlNode* root = nullptr;
  xmlNode* issuer = nullptr;
  xmlNode* nameIDPolicy = nullptr;
  std::string id;
  std::string destination;
};

// "id-" and the hexadecimal form of 20 random bytes.
std::string newRequestID();

// A request to `idpURL`, sent with `binding` and asking for the response by `resultBinding`.
// For the HTTP-POST binding with a signature method it is signed.
core::Result<AuthnRequest> makeAuthenticationRequest(const ServiceProvider& provider,
                                                     const std::string& idpURL,
                                                     const std::string& binding,
                                                     const std::string& resultBinding);

// The name-identifier policy's format; empty when it has none.
std::string nameIDPolicyFormat(const AuthnRequest& request);
void setNameIDPolicyFormat(AuthnRequest& request, const std::string& format);

// Drops the request's signature, if any.
void removeSignature(AuthnRequest& request);
// Signs the request enveloped, with the provider's key, certificate and signature method.
core::Error signRequest(AuthnRequest& request, const ServiceProvider& provider);

// A signed request without a name-identifier format asks for the unspecified one; the POST
// binding's enveloped signature is made again over the changed request.
core::Error fixAuthnNameIDPolicy(Config& cfg, AuthnRequest& request,
                                 const ServiceProvider& provider, const std::string& binding);

// The request XML as sent.
std::string requestXml(const AuthnRequest& request);

// The HTTP-Redirect URL: the destination with its own query kept, then SAMLRequest,
// RelayState and, with a signature method, SigAlg and Signature over the three before it.
core::Result<std::string> redirectURL(const AuthnRequest& request, const ServiceProvider& provider,
                                      const std::string& relayState);

// The HTML page of the HTTP-POST binding: a form that the browser submits at once.
std::string postPage(const AuthnRequest& request, const std::string& relayState);

}  // namespace saml::sp

#endif  // SAML_SP_AUTHN_REQUEST_HPP
