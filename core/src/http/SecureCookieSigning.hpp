// The signed-value layout with the clock passed in, so that expiry can be checked at exact
// second boundaries and values can be built for chosen expiry texts.

#ifndef CORE_SRC_HTTP_SECURE_COOKIE_SIGNING_HPP
#define CORE_SRC_HTTP_SECURE_COOKIE_SIGNING_HPP

#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

namespace core::http::secure_cookie {

// Base64 of the HMAC-SHA-256 of value + expiry text under the loaded key.
Error cookieHmac(const std::string& value, const std::string& expiryText, std::string* pHmac);

// urlEncode(value) "|" urlEncode(expiry text) "|" urlEncode(HMAC); empty (and logged) when
// the HMAC cannot be computed.
std::string signedValue(const std::string& value, const std::string& expiryText);

// The expiry text for a value valid `validity` from `now`, with the active-login limit.
std::string expiryText(const boost::posix_time::ptime& now,
                       const boost::posix_time::time_duration& validity,
                       const std::optional<boost::posix_time::ptime>& loginExpiry);

void readSecureCookieAt(const std::string& signedValue, const boost::posix_time::ptime& now,
                        std::string* pValue, boost::posix_time::ptime* pExpires,
                        std::optional<boost::posix_time::ptime>* pLoginExpiry,
                        std::string* pReason);

}  // namespace core::http::secure_cookie

#endif  // CORE_SRC_HTTP_SECURE_COOKIE_SIGNING_HPP
