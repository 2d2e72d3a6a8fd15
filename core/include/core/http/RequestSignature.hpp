// Proof that an HTTP request comes from a holder of the right RSA private key and is fresh:
// the sender signs the "Date" header and the body (and, when asked, the acting user) into
// "X-VX-Message-Signature"; the receiver checks the date against its clock (900 seconds
// either way), optionally the user, and the signature. A CSRF-bypass token has its own
// signature header. Keys are PEM texts; nothing is kept between calls and nothing is logged.
//
// Refusals are "system" EACCES errors whose "description" says why; key, Base64 and
// signature failures come from the crypto layer unchanged.

#ifndef CORE_HTTP_REQUEST_SIGNATURE_HPP
#define CORE_HTTP_REQUEST_SIGNATURE_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace core::http {
class Request;
}

namespace server_core::sessions {

using core::Error;

// Adds "Date" (now) when the request has none, and adds or replaces
// "X-VX-Message-Signature". With `signUser` the user of "X-VexmoorSystemUserIdentity", else of
// "X-VexmoorUserIdentity", is signed too.
Error signRequest(const std::string& privateKey, core::http::Request& request, bool signUser);

// Success when the signature, the date and, with a non-empty `expectedUser`, the user all
// check out. Never changes the request.
Error verifyRequestSignature(const std::string& publicKey, const std::string& expectedUser,
                             const core::http::Request& request, bool signUser);
Error verifyRequestSignature(const std::string& publicKey, const core::http::Request& request,
                             bool signUser);

// Signs the token of "X-VX-CSRF-Bypass" into "X-VX-CSRF-Bypass-Sig"; no token, no change.
Error signCSRFBypass(const std::string& privateKey, core::http::Request& request);
// On success `pToken` receives the token.
Error verifyCSRFBypass(const std::string& publicKey, const core::http::Request& request,
                       std::string* pToken);

}  // namespace server_core::sessions

#endif  // CORE_HTTP_REQUEST_SIGNATURE_HPP
