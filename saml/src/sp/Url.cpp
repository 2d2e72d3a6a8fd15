/*
 * Splits URL text into scheme, host, port and path with query, and recognises loopback hosts.
 * parseUrl works from left to right on a shrinking remainder: it cuts the fragment, takes off a
 * scheme, then an authority, and keeps what is left as path and query. Errors are returned as
 * results that quote the whole input. Nothing is percent-decoded and no name is resolved.
 */
#include "Url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include <tools_common/Errors.hpp>

namespace saml::sp {

namespace {

core::Error urlError(const std::string& text, const std::string& reason) {
  return tools::newError("parse \"" + text + "\": " + reason, ERROR_LOCATION);
}

// The cast matters: isalnum is undefined for negative values, which bytes above 0x7f have where
// char is signed.
bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

core::Result<ParsedUrl> parseUrl(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return core::unexpected(urlError(text, "invalid control character in URL"));
    if (c == ' ')
      return core::unexpected(urlError(text, "invalid character \" \" in URL"));
  }
  ParsedUrl url;
  std::string rest = text.substr(0, text.find('#'));

  // A scheme is a letter followed by scheme characters up to the first ':'.
  const std::size_t colon = rest.find(':');
  const std::size_t firstSpecial = rest.find_first_of("/?");
  if (colon != std::string::npos && (firstSpecial == std::string::npos || colon < firstSpecial)) {
    const std::string scheme = rest.substr(0, colon);
    if (scheme.empty())
      return core::unexpected(urlError(text, "missing protocol scheme"));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter))
      return core::unexpected(urlError(text, "first path segment in URL cannot contain colon"));
    url.scheme = scheme;
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = rest.substr(colon + 1);
  }

  if (rest.rfind("//", 0) == 0) {
    url.hasAuthority = true;
    const std::size_t end = rest.find_first_of("/?", 2);
    std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    // The last '@' ends the user information, which is dropped and does not reach ParsedUrl.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
      authority = authority.substr(at + 1);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string::npos)
        return core::unexpected(urlError(text, "missing ']' in host"));
      // Brackets are removed here, which suits inet_pton in isLoopbackHost; whoever writes the
      // host back into a URL must add them again.
      url.host = authority.substr(1, close - 1);
      const std::string after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':')
          return core::unexpected(urlError(text, "invalid port \"" + after + "\" after host"));
        portText = after.substr(1);
        url.port = portText;
      }
    } else {
      const std::size_t portColon = authority.rfind(':');
      url.host = authority.substr(0, portColon);
      if (portColon != std::string::npos) {
        portText = authority.substr(portColon + 1);
        url.port = portText;
      }
    }
    // The order of the tests matters: digits and length are checked first, so stoul gets at most
    // five digits and cannot throw. "99999" passes those two and fails the range check. An empty
    // port, as in "host:", is accepted.
    if (!std::all_of(portText.begin(), portText.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        portText.size() > 5 || (!portText.empty() && std::stoul(portText) > 65535))
      return core::unexpected(urlError(text, "invalid port \":" + portText + "\" after host"));
  }
  url.pathAndQuery = rest;
  return url;
}

// Expects the host as ParsedUrl holds it, without brackets or port. Other names give false even if
// they would resolve to a loopback address.
bool isLoopbackHost(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost")
    return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace saml::sp
