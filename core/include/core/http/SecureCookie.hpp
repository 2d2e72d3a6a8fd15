// Signed values for the "user-id" cookie and for bearer tokens: a value, its expiry as an
// HTTP date and the Base64 HMAC-SHA-256 of both under the process-wide secure-cookie key,
// each percent-encoded and joined by "|". Whoever holds the same key (the same key file or
// the same HALVERY_ENCRYPTION_KEY) can check that a holder of the key issued the value and
// that it has not expired.
//
// The key is loaded once during start-up, before threads start, and only read afterwards;
// creating and checking values may then run on any number of threads.

#ifndef CORE_HTTP_SECURE_COOKIE_HPP
#define CORE_HTTP_SECURE_COOKIE_HPP

#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/Cookie.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::http {

class Request;

namespace secure_cookie {

// Loads the key from HALVERY_ENCRYPTION_KEY, else from `keyFile`, else from the default key
// file "secure-cookie-key" (created when missing). Keys shorter than 32 bytes are refused
// with "system" EINVAL (and stay loaded).
Error initialize(const FilePath& keyFile);
// As initialize; with `useSystemLocation` and no `keyFile` only the system location is used,
// never a per-user key.
Error loadKey(bool useSystemLocation, const FilePath& keyFile);
Error loadDefaultKey();
// Stores `key` as `keyFile`, then loads it from there.
Error initializeWithKey(const std::string& key, const FilePath& keyFile);

const std::string& getKey();
// The key's CRC-32 as eight upper-case hex digits; the only form in which a key is logged.
const std::string& getKeyHash();
// Empty when the key came from the environment.
const std::string& getKeyFileUsed();

// Checks a signed value. On success `pValue`, `pExpires` and, when the value carries one,
// `pLoginExpiry` are set; on failure `pValue` is empty and `pReason` (when not null) says
// why. An empty signed value fails without a reason.
void readSecureCookie(const std::string& signedValue, std::string* pValue,
                      boost::posix_time::ptime* pExpires,
                      std::optional<boost::posix_time::ptime>* pLoginExpiry,
                      std::string* pReason = nullptr);
// The checked value up to its first ':'; empty when the check fails.
std::string readSecureCookie(const std::string& signedValue, std::string* pReason = nullptr);
// The same for the request's cookie `name`; empty when there is no such cookie.
std::string readSecureCookie(const Request& request, const std::string& name,
                             std::string* pReason = nullptr);

// A cookie whose value is signed to expire `validFor` from now (and, with `loginExpiry`, to
// carry that limit too). HttpOnly; no Expires attribute, so the browser keeps it for its
// session while the signed expiry limits its validity. An empty path comes from the request.
Cookie createSecureCookie(const std::string& name, const std::string& value, const Request& request,
                          const boost::posix_time::time_duration& validFor,
                          const std::optional<boost::posix_time::ptime>& loginExpiry,
                          const std::string& path, bool secure, Cookie::SameSite sameSite);

// createSecureCookie, with an Expires attribute `lifetime` from now when given, added to the
// response.
Cookie setSecureCookie(const std::string& name, const std::string& value, const Request& request,
                       const boost::posix_time::time_duration& validFor,
                       const std::optional<boost::posix_time::time_duration>& lifetime,
                       const std::optional<boost::posix_time::ptime>& loginExpiry,
                       const std::string& path, Response* response, bool secure,
                       Cookie::SameSite sameSite);

// Adds a cookie to the response that makes the browser drop `name`.
void removeSecureCookie(const Request& request, const std::string& name, const std::string& path,
                        Response* response, bool secure, Cookie::SameSite sameSite);

// A cookie for path "/" whose signed value is `value` + ":" + `secondText`.
Cookie createSecureRpcCookie(const std::string& name, const std::string& value,
                             const std::string& secondText,
                             const boost::posix_time::time_duration& validFor);

}  // namespace secure_cookie
}  // namespace core::http

#endif  // CORE_HTTP_SECURE_COOKIE_HPP
