#include "AwsSignature.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/evp.h>

#include <core/http/Util.hpp>
#include <core/system/Crypto.hpp>

namespace template_engine::aws {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A header value as it is signed: trimmed, each run of blanks made one blank.
std::string canonicalValue(const std::string& value) {
  std::string result;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !result.empty();
      continue;
    }
    if (blank)
      result += ' ';
    blank = false;
    result += c;
  }
  return result;
}

}  // namespace

std::string uriEncode(const std::string& text, bool keepSlash) {
  namespace util = core::http::util;
  return util::percentEncode(text, keepSlash ? util::kUnreservedPathMarks : util::kUnreservedMarks);
}

std::string canonicalQuery(const NameValues& query) {
  NameValues encoded;
  for (const auto& [name, value] : query)
    encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string text;
  for (const auto& [name, value] : encoded) {
    if (!text.empty())
      text += '&';
    text += name + "=" + value;
  }
  return text;
}

std::string canonicalRequest(const SigningInput& input, std::string* signedHeaders) {
  NameValues headers;
  for (const auto& [name, value] : input.headers)
    headers.emplace_back(lower(name), canonicalValue(value));
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A header given twice is signed once, its values joined by commas.
  NameValues merged;
  for (const auto& header : headers) {
    if (!merged.empty() && merged.back().first == header.first)
      merged.back().second += "," + header.second;
    else
      merged.push_back(header);
  }
  std::string canonicalHeaders;
  std::string names;
  for (const auto& [name, value] : merged) {
    canonicalHeaders += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  if (signedHeaders != nullptr)
    *signedHeaders = names;
  const std::string path = input.path.empty() ? "/" : input.path;
  return input.method + "\n" + uriEncode(path, true) + "\n" + canonicalQuery(input.query) + "\n" +
         canonicalHeaders + "\n" + names + "\n" + sha256Hex(input.payload);
}

std::string sha256Hex(const std::string& data) {
  std::string hex;
  if (core::system::crypto::sha256Hex(data, &hex))
    throw std::runtime_error("SHA-256 failed");
  return hex;
}

std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  static const unsigned char kNoKey = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
                key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
                key.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                sizeof(out), &length) == nullptr)
    throw std::runtime_error("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hexEncode(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0f];
  }
  return hex;
}

std::string signingKey(const std::string& secretAccessKey, const std::string& date,
                       const std::string& region, const std::string& service) {
  const std::string dateKey = hmacSha256("AWS4" + secretAccessKey, date);
  const std::string regionKey = hmacSha256(dateKey, region);
  const std::string serviceKey = hmacSha256(regionKey, service);
  return hmacSha256(serviceKey, "aws4_request");
}

Signature sign(const SigningInput& input, const Credentials& credentials, const std::string& region,
               const std::string& service, const std::string& amzDate) {
  Signature result;
  std::string signedHeaders;
  result.canonicalRequest = canonicalRequest(input, &signedHeaders);
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  result.stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(result.canonicalRequest);
  result.signature = hexEncode(hmacSha256(
      signingKey(credentials.secretAccessKey, date, region, service), result.stringToSign));
  result.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope +
                         ", SignedHeaders=" + signedHeaders + ", Signature=" + result.signature;
  return result;
}

}  // namespace template_engine::aws
