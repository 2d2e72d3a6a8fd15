/*
 * Signs values into cookies with an HMAC and checks them when they come back. One of the key
 * loaders must succeed first, because signing and checking take their key from the same file-level
 * string. Writing goes from an expiry text through signedValue into a Cookie. Reading splits the
 * same three fields, recomputes the HMAC over the decoded value and expiry, and looks at the dates
 * only once the HMAC matches. The value is encoded, not encrypted, so whoever holds the cookie can
 * read it.
 */
#include <core/http/SecureCookie.hpp>

#include <cerrno>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/crypto.h>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/SecureKeyFile.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <core/system/Crypto.hpp>
#include <core/system/Xdg.hpp>

#include "SecureCookieSigning.hpp"

namespace core::http::secure_cookie {

namespace {

using boost::posix_time::ptime;

constexpr const char* kKeyEnvironmentVariable = "HALVERY_ENCRYPTION_KEY";
constexpr const char* kKeyFileName = "secure-cookie-key";
constexpr const char* kServerStateDirectory = "/var/lib/vexmoor-server";
constexpr std::size_t kMinimumKeyBytes = 32;

// Written during start-up only (see the header).
std::string s_key;
std::string s_keyHash;
std::string s_keyFileUsed;

// Peers sign with the key's bytes up to its first zero byte, so the HMAC must do the same.
std::string signingKey() {
  // Building from c_str() stops at the first zero byte: a 40-byte key with a zero at offset 10
  // signs with 10 bytes, and ensureKeyStrength then rejects it.
  return std::string(s_key.c_str());
}

// Counted on the bytes that actually sign: a key that starts with a zero byte would
// otherwise pass and sign with no key at all.
Error ensureKeyStrength() {
  if (signingKey().size() >= kMinimumKeyBytes)
    return Success();
  const std::string message =
      "secure-cookie-key specified is not strong enough! It must be at least 256 bits (32 "
      "bytes/characters) long!";
  log::logErrorMessage(message, ERROR_LOCATION);
  return systemError(EINVAL, message, ERROR_LOCATION);
}

// UTC in whole seconds, which is also the zone and resolution of an HTTP date, so an expiry loses
// no fraction when it is written as text.
ptime nowInSeconds() {
  return boost::posix_time::second_clock::universal_time();
}

// Pieces between "|" separators; empty pieces are dropped.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The last piece sets end to text.size(), so start becomes size + 1 and the loop ends. "a||b"
  // gives "a" from 0 and "b" from 3; the empty piece at 2 is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('|', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// A forger must learn nothing from how long the comparison takes.
bool sameHmac(const std::string& first, const std::string& second) {
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes must be equal
  // before it runs.
  return first.size() == second.size() &&
         CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

void setReason(std::string* pReason, const std::string& reason) {
  if (pReason != nullptr)
    *pReason = reason;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The key

Error loadDefaultKey() {
  Error error = key_file::readSecureKeyFile(kKeyFileName, &s_key, &s_keyHash, &s_keyFileUsed);
  if (error)
    return error;
  return ensureKeyStrength();
}

// Sources in order: the environment variable, the given file, the system location if asked for,
// else the default lookup. A key from the environment leaves s_keyFileUsed as it was. Each
// successful path ends in the strength check, the default one inside loadDefaultKey.
Error loadKey(bool useSystemLocation, const FilePath& keyFile) {
  if (!key_file::readSecureKeyEnv(kKeyEnvironmentVariable, &s_key, &s_keyHash)) {
    if (keyFile.isEmpty() && !useSystemLocation)
      return loadDefaultKey();

    if (keyFile.isEmpty()) {
      FilePath systemFile = system::xdg::findSystemConfigFile("secure key", kKeyFileName);
      // The fallback path is not tested for existence, so when neither file is there the read
      // below gets the state directory path and its error is returned.
      if (!systemFile.exists())
        systemFile = FilePath(kServerStateDirectory).completePath(kKeyFileName);
      if (s_key.empty()) {
        Error error = key_file::readSecureKeyFile(systemFile, &s_key, &s_keyHash, &s_keyFileUsed);
        if (error)
          return error;
      }
    } else {
      Error error = key_file::readSecureKeyFile(keyFile, &s_key, &s_keyHash, &s_keyFileUsed);
      if (error)
        return error;
    }
  }
  return ensureKeyStrength();
}

Error initialize(const FilePath& keyFile) {
  return loadKey(false, keyFile);
}

// Reads the key back after writing it, so that the key, its hash and the file name are filled just
// as in a start from an existing file. The environment variable is not consulted here.
Error initializeWithKey(const std::string& key, const FilePath& keyFile) {
  Error error = key_file::writeSecureKeyFile(key, keyFile);
  if (error)
    return error;
  error = key_file::readSecureKeyFile(keyFile, &s_key, &s_keyHash, &s_keyFileUsed);
  if (error)
    return error;
  return ensureKeyStrength();
}

// The key as loaded, including bytes after a zero byte that signingKey leaves out. The reference
// is to the shared string, so a later load changes what it shows.
const std::string& getKey() {
  return s_key;
}

const std::string& getKeyHash() {
  return s_keyHash;
}

const std::string& getKeyFileUsed() {
  return s_keyFileUsed;
}

// ---------------------------------------------------------------------------------------------
// Signed values

Error cookieHmac(const std::string& value, const std::string& expiryText, std::string* pHmac) {
  std::vector<unsigned char> code;
  // The HMAC covers the texts before URL encoding, so a reader has to decode the fields before
  // recomputing it.
  Error error = system::crypto::HMAC_SHA2(value + expiryText, signingKey(), &code);
  if (error)
    return error;
  return system::crypto::base64Encode(code, *pHmac);
}

// Encoding each part keeps a "|" inside a value from being taken for a separator. The empty result
// on failure still goes into a cookie, and readSecureCookieAt treats an empty text as no value.
std::string signedValue(const std::string& value, const std::string& expiryText) {
  std::string hmac;
  Error error = cookieHmac(value, expiryText, &hmac);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return std::string();
  }
  return util::urlEncode(value) + "|" + util::urlEncode(expiryText) + "|" + util::urlEncode(hmac);
}

// With now 10:00:00, a validity of 30 minutes and a login limit of 18:00:00, the text is the date
// for 10:30:00, a semicolon, and the date for 18:00:00. HTTP dates contain commas but no
// semicolons, so the reader can split at the first one.
std::string expiryText(const ptime& now, const boost::posix_time::time_duration& validity,
                       const std::optional<ptime>& loginExpiry) {
  std::string text = util::httpDate(now + validity);
  if (loginExpiry) {
    // Appended rather than a literal + a temporary: GCC 12 warns falsely (-Wrestrict) on that.
    text += ';';
    text += util::httpDate(*loginExpiry);
  }
  return text;
}

// Callers must judge the outcome by *pValue, which stays empty unless every check passes.
// *pExpires is written only on success, but *pLoginExpiry may be set even though the value is then
// refused as expired. The reason is left untouched on success and for an empty input.
void readSecureCookieAt(const std::string& signedValue, const ptime& now, std::string* pValue,
                        ptime* pExpires, std::optional<ptime>* pLoginExpiry, std::string* pReason) {
  pValue->clear();
  pLoginExpiry->reset();
  if (signedValue.empty())
    return;

  const std::vector<std::string> fields = splitFields(signedValue);
  std::string value;
  std::string expiry;
  std::string hmac;
  if (fields.size() > 0)
    value = util::urlDecode(fields[0]);
  if (fields.size() > 1)
    expiry = util::urlDecode(fields[1]);
  if (fields.size() > 2)
    hmac = util::urlDecode(fields[2]);
  // Missing fields leave their strings empty, so this one test catches too few, too many and blank
  // fields. "v||h" arrives as two fields, which leaves hmac empty.
  if (fields.size() > 3 || value.empty() || expiry.empty() || hmac.empty()) {
    // The signed value is a credential: only its shape goes into the reason and the log.
    const std::string reason = "Invalid secure cookie (wrong number of fields): " +
                               safe_convert::numberToString(fields.size()) + " fields, length " +
                               safe_convert::numberToString(signedValue.size());
    log::logWarningMessage(reason, ERROR_LOCATION);
    setReason(pReason, reason);
    return;
  }

  std::string expected;
  Error error = cookieHmac(value, expiry, &expected);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    setReason(pReason, error.getSummary());
    return;
  }
  // Must stay ahead of the date handling, so that only dates signed with the key are parsed and
  // believed.
  if (!sameHmac(expected, hmac)) {
    setReason(pReason, "Hash for secure cookie did not match");
    return;
  }

  // The login limit is tested before the ordinary expiry, so its reason is the one reported when
  // both have passed.
  const std::size_t separator = expiry.find(';');
  if (separator != std::string::npos) {
    const ptime loginExpiry = util::parseHttpDate(expiry.substr(separator + 1));
    expiry = expiry.substr(0, separator);
    if (loginExpiry.is_special()) {
      setReason(pReason, "Max active login timeout invalid date format");
      return;
    }
    if (now >= loginExpiry) {
      setReason(pReason, "Max active login timeout cookie expired");
      return;
    }
    *pLoginExpiry = loginExpiry;
  }

  const ptime expires = util::parseHttpDate(expiry);
  if (expires.is_special()) {
    setReason(pReason, "Max login timeout invalid date format");
    return;
  }
  // Both limits are exclusive: a value that expires at 10:30:00 is accepted at 10:29:59 and
  // refused at 10:30:00.
  if (now < expires) {
    *pExpires = expires;
    *pValue = value;
    return;
  }
  setReason(pReason, "Max login timeout cookie expired");
}

void readSecureCookie(const std::string& signedValue, std::string* pValue, ptime* pExpires,
                      std::optional<ptime>* pLoginExpiry, std::string* pReason) {
  readSecureCookieAt(signedValue, nowInSeconds(), pValue, pExpires, pLoginExpiry, pReason);
}

std::string readSecureCookie(const std::string& signedValue, std::string* pReason) {
  std::string value;
  ptime expires;
  std::optional<ptime> loginExpiry;
  readSecureCookie(signedValue, &value, &expires, &loginExpiry, pReason);
  // Drops the second part that createSecureRpcCookie joins on: "u1:xyz" gives "u1". Without a
  // colon find returns npos and the whole value is kept.
  return value.substr(0, value.find(':'));
}

std::string readSecureCookie(const Request& request, const std::string& name,
                             std::string* pReason) {
  const std::string signedText = request.cookieValue(name);
  if (signedText.empty())
    return std::string();
  return readSecureCookie(signedText, pReason);
}

Cookie createSecureCookie(const std::string& name, const std::string& value, const Request& request,
                          const boost::posix_time::time_duration& validFor,
                          const std::optional<ptime>& loginExpiry, const std::string& path,
                          bool secure, Cookie::SameSite sameSite) {
  const std::string cookieValue =
      signedValue(value, expiryText(nowInSeconds(), validFor, loginExpiry));
  return Cookie(request, name, cookieValue, path, sameSite, true, secure);
}

// validFor is signed into the value and enforced on reading, while lifetime only sets the cookie's
// own expiry. Without a lifetime no such expiry is set here, but the signed limit still applies.
Cookie setSecureCookie(const std::string& name, const std::string& value, const Request& request,
                       const boost::posix_time::time_duration& validFor,
                       const std::optional<boost::posix_time::time_duration>& lifetime,
                       const std::optional<ptime>& loginExpiry, const std::string& path,
                       Response* response, bool secure, Cookie::SameSite sameSite) {
  Cookie cookie =
      createSecureCookie(name, value, request, validFor, loginExpiry, path, secure, sameSite);
  if (lifetime)
    cookie.setExpires(*lifetime);
  response->addCookie(cookie);
  return cookie;
}

// Browsers match a cookie by name and path, among others, so the path must be the one it was set
// with or the old cookie stays.
void removeSecureCookie(const Request& request, const std::string& name, const std::string& path,
                        Response* response, bool secure, Cookie::SameSite sameSite) {
  Cookie cookie(request, name, std::string(), path, sameSite, true, secure);
  cookie.setExpiresDelete();
  response->addCookie(cookie);
}

// The caller must add the returned cookie to a response itself. Because the short reader cuts at
// the first colon, value comes back whole only if it has none, while secondText may contain them:
// "u1" with "x:y" reads back as "u1".
Cookie createSecureRpcCookie(const std::string& name, const std::string& value,
                             const std::string& secondText,
                             const boost::posix_time::time_duration& validFor) {
  const std::string cookieValue =
      signedValue(value + ":" + secondText, expiryText(nowInSeconds(), validFor, std::nullopt));
  return Cookie(Request(), name, cookieValue, "/", Cookie::SameSite::Undefined, true, false);
}

}  // namespace core::http::secure_cookie
