#include <core/http/RequestSignature.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Request.hpp>
#include <core/http/Util.hpp>
#include <core/system/Crypto.hpp>

#include "RequestSignatureClock.hpp"

namespace server_core::sessions {

namespace {

namespace crypto = core::system::crypto;

constexpr const char* kDateHeader = "Date";
constexpr const char* kSignatureHeader = "X-VX-Message-Signature";
constexpr const char* kSystemUserHeader = "X-VexmoorSystemUserIdentity";
constexpr const char* kUserHeader = "X-VexmoorUserIdentity";
constexpr const char* kCsrfBypassHeader = "X-VX-CSRF-Bypass";
constexpr const char* kCsrfBypassSignatureHeader = "X-VX-CSRF-Bypass-Sig";

Error refused(const std::string& description, const core::ErrorLocation& location) {
  return core::systemError(EACCES, description, location);
}

// Peers build these same bytes in their own code: no trimming, no trailing line feed.
std::string payload(const std::string& date, const std::string& body) {
  std::string text;
  text.reserve(date.size() + 1 + body.size());
  text.append(date).append(1, '\n').append(body);
  return text;
}

std::string userPayload(const std::string& user, const std::string& date, const std::string& body) {
  std::string text;
  text.reserve(user.size() + 1 + date.size() + 1 + body.size());
  text.append(user).append(1, '\n').append(date).append(1, '\n').append(body);
  return text;
}

Error decodeSignature(const std::string& text, std::string* pSignature) {
  std::vector<unsigned char> bytes;
  Error error = crypto::base64Decode(text, bytes);
  if (error)
    return error;
  pSignature->assign(bytes.begin(), bytes.end());
  return core::Success();
}

Error encodeSignature(const std::string& signature, std::string* pText) {
  return crypto::base64Encode(std::vector<unsigned char>(signature.begin(), signature.end()),
                              *pText);
}

// Signs `message` and stores the Base64 signature in the request's `header`.
Error signIntoHeader(const std::string& message, const std::string& privateKey, const char* header,
                     core::http::Request& request) {
  std::string signature;
  Error error = crypto::rsaSign(message, privateKey, &signature);
  if (error)
    return error;
  std::string text;
  error = encodeSignature(signature, &text);
  if (error)
    return error;
  request.setHeader(header, text);
  return core::Success();
}

}  // namespace

Error signRequest(const std::string& privateKey, core::http::Request& request, bool signUser) {
  std::string user;
  if (signUser) {
    user = request.headerValue(kSystemUserHeader);
    if (user.empty())
      user = request.headerValue(kUserHeader);
    if (user.empty())
      return refused("No user specified", ERROR_LOCATION);
  }

  std::string date = request.headerValue(kDateHeader);
  if (date.empty()) {
    date = core::http::util::httpDate(boost::posix_time::second_clock::universal_time());
    request.setHeader(kDateHeader, date);
  }

  const std::string message =
      signUser ? userPayload(user, date, request.body()) : payload(date, request.body());
  return signIntoHeader(message, privateKey, kSignatureHeader, request);
}

Error verifyRequestSignatureAt(const std::string& publicKey, const std::string& expectedUser,
                               const core::http::Request& request, bool signUser,
                               const boost::posix_time::ptime& now) {
  const std::string signatureText = request.headerValue(kSignatureHeader);
  if (signatureText.empty())
    return refused("No signature specified on request", ERROR_LOCATION);
  std::string signature;
  Error error = decodeSignature(signatureText, &signature);
  if (error)
    return error;

  const std::string date = request.headerValue(kDateHeader);
  if (date.empty())
    return refused("No date specified on request", ERROR_LOCATION);
  if (!core::http::util::isValidHttpDate(date))
    return refused("Invalid date specified on request", ERROR_LOCATION);

  // A date that reads as no time at all is as stale as one from long ago.
  const boost::posix_time::ptime sent = core::http::util::parseHttpDate(date);
  bool stale = sent.is_special();
  if (!stale) {
    const long long skew = (now - sent).total_seconds();
    stale = std::llabs(skew) > kMaxDateSkewSeconds;
  }
  if (stale)
    return refused("Received stale message with date " + date, ERROR_LOCATION);

  const std::string systemUser = request.headerValue(kSystemUserHeader);
  const std::string user = request.headerValue(kUserHeader);
  if (signUser && systemUser.empty() && user.empty())
    return refused("No username specified on request", ERROR_LOCATION);

  std::string signingUser;
  if (!expectedUser.empty()) {
    if (systemUser == expectedUser) {
      signingUser = systemUser;
    } else if (user == expectedUser) {
      signingUser = user;
    } else {
      std::string shown = systemUser.empty() ? user : systemUser;
      if (!systemUser.empty() && !user.empty() && user != systemUser)
        shown += "/" + user;
      return refused("Request from invalid user " + shown + ", expected " + expectedUser,
                     ERROR_LOCATION);
    }
  }

  const std::string& body = request.body();
  if (!signUser)
    return crypto::rsaVerify(payload(date, body), signature, publicKey);
  if (!expectedUser.empty())
    return crypto::rsaVerify(userPayload(signingUser, date, body), signature, publicKey);

  // Either header may carry the signed user; the second attempt's failure is the answer.
  error = crypto::rsaVerify(userPayload(systemUser, date, body), signature, publicKey);
  if (!error)
    return core::Success();
  return crypto::rsaVerify(userPayload(user, date, body), signature, publicKey);
}

Error verifyRequestSignature(const std::string& publicKey, const std::string& expectedUser,
                             const core::http::Request& request, bool signUser) {
  return verifyRequestSignatureAt(publicKey, expectedUser, request, signUser,
                                  boost::posix_time::second_clock::universal_time());
}

Error verifyRequestSignature(const std::string& publicKey, const core::http::Request& request,
                             bool signUser) {
  return verifyRequestSignature(publicKey, std::string(), request, signUser);
}

Error signCSRFBypass(const std::string& privateKey, core::http::Request& request) {
  const std::string token = request.headerValue(kCsrfBypassHeader);
  if (token.empty())
    return core::Success();
  return signIntoHeader(token, privateKey, kCsrfBypassSignatureHeader, request);
}

Error verifyCSRFBypass(const std::string& publicKey, const core::http::Request& request,
                       std::string* pToken) {
  const std::string token = request.headerValue(kCsrfBypassHeader);
  const std::string signatureText = request.headerValue(kCsrfBypassSignatureHeader);
  if (token.empty() || signatureText.empty())
    return refused("Missing CSRF bypass headers", ERROR_LOCATION);
  std::string signature;
  Error error = decodeSignature(signatureText, &signature);
  if (error)
    return error;
  error = crypto::rsaVerify(token, signature, publicKey);
  if (error)
    return error;
  *pToken = token;
  return core::Success();
}

}  // namespace server_core::sessions
