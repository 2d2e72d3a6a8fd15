// The identity provider's response as the assertion consumer reads it: decoded, parsed,
// checked against the request, the identity provider's description and the clock, its
// signatures verified and its encrypted assertions decrypted. Only what a verified signature
// covers is read.

#ifndef SAML_SP_RESPONSE_PARSER_HPP
#define SAML_SP_RESPONSE_PARSER_HPP

#include <string>
#include <vector>

#include <shared_core/Result.hpp>

#include <saml/sp/Assertion.hpp>
#include <saml/sp/Metadata.hpp>

#include "Encoding.hpp"

namespace saml::sp {

// A response that fails a check: the message "Authentication failed" with the detailed
// reason as its cause.
inline constexpr const char* kInvalidResponseError = "InvalidResponseError";
// A response whose status is not success; the property "status" holds the status code.
inline constexpr const char* kBadStatusError = "BadStatusError";

inline constexpr const char* kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

// The first assertion of the posted form's "SAMLResponse" that passes every check.
// `possibleIds` are the request IDs a response may answer (the empty one admits unsolicited
// responses).
core::Result<Assertion> parseResponse(const ServiceProvider& provider, const Pairs& form,
                                      const std::vector<std::string>& possibleIds);

}  // namespace saml::sp

#endif  // SAML_SP_RESPONSE_PARSER_HPP
