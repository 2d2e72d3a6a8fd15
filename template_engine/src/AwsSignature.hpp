// Signature Version 4 of AWS requests: the canonical request, the string to sign, the signing
// key derived from the secret key for one date, region and service, and the Authorization
// header that carries the signature. The secret key and the session token never leave the
// request they sign. No state; any thread.

#ifndef TEMPLATE_ENGINE_AWS_SIGNATURE_HPP
#define TEMPLATE_ENGINE_AWS_SIGNATURE_HPP

#include <string>
#include <utility>
#include <vector>

namespace template_engine::aws {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
  std::string source;        // where the chain found them, for messages
};

using NameValues = std::vector<std::pair<std::string, std::string>>;

// One request as it is signed: the path (already as it goes on the wire, "/" for the root),
// the query parameters decoded, every header that is signed, and the payload.
struct SigningInput {
  std::string method;
  std::string path;
  NameValues query;
  NameValues headers;
  std::string payload;
};

// RFC 3986 encoding as AWS asks: unreserved characters stay, every other byte is "%XX" in
// upper case; "/" too unless `keepSlash`.
std::string uriEncode(const std::string& text, bool keepSlash);

// The canonical query string: each name and value encoded, sorted by name, then by value.
std::string canonicalQuery(const NameValues& query);

// The canonical request; `signedHeaders` receives the ";"-joined lower-case header names.
std::string canonicalRequest(const SigningInput& input, std::string* signedHeaders);

std::string sha256Hex(const std::string& data);
// HMAC-SHA-256 of `data` under `key`, 32 raw bytes.
std::string hmacSha256(const std::string& key, const std::string& data);
std::string hexEncode(const std::string& bytes);

// The signing key of `date` (YYYYMMDD), region and service, 32 raw bytes.
std::string signingKey(const std::string& secretAccessKey, const std::string& date,
                       const std::string& region, const std::string& service);

struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the whole Authorization header value
};

// Signs `input` for the time `amzDate` (YYYYMMDD'T'HHMMSS'Z'); the headers must already hold
// "host", "x-amz-date" and, with a session token, "x-amz-security-token".
Signature sign(const SigningInput& input, const Credentials& credentials, const std::string& region,
               const std::string& service, const std::string& amzDate);

}  // namespace template_engine::aws

#endif  // TEMPLATE_ENGINE_AWS_SIGNATURE_HPP
