// Absolute URLs split into their parts, for the identity provider's endpoints and metadata.

#ifndef SAML_SP_URL_HPP
#define SAML_SP_URL_HPP

#include <string>

#include <shared_core/Result.hpp>

namespace saml::sp {

struct ParsedUrl {
  std::string scheme;  // lower case; empty for a reference without one
  bool hasAuthority = false;
  std::string host;          // without brackets and port
  std::string port;          // digits as written; empty when absent
  std::string pathAndQuery;  // everything after the authority, fragment dropped
};

// Fails on control characters, spaces, an invalid scheme or port, or an unclosed IPv6 bracket.
core::Result<ParsedUrl> parseUrl(const std::string& text);

// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(const std::string& host);

}  // namespace saml::sp

#endif  // SAML_SP_URL_HPP
