/*
 * Takes registry URLs apart: host with port, bare host, and the region and account held in an ECR
 * host name. The ECR lookups all go through hostFromRegistryUrl and one pattern, and give an empty
 * string when the host does not match.
 */
#include <kubernetes_plugin/registry/RegistryUrl.hpp>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <core/http/URL.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// The account id and the region of an ECR private registry host, the whole host matched.
const boost::regex& ecrHostPattern() {
  static const boost::regex pattern(R"(^([0-9]+)\.dkr\.ecr\.([A-Za-z0-9-]+)\.amazonaws\.com$)");
  return pattern;
}

std::string ecrHostPart(const std::string& url, int capture) {
  // Kept in a named variable because `match` holds iterators into this string.
  const std::string host = hostFromRegistryUrl(url);
  boost::smatch match;
  if (!boost::regex_match(host, match, ecrHostPattern()))
    return std::string();
  return match[capture].str();
}

}  // namespace

std::string registryHostFromUrl(const std::string& url) {
  const core::http::URL parsed(url);
  const std::string host = parsed.hostname();
  const std::string port = parsed.portString();
  const std::string& scheme = parsed.protocol();
  if ((boost::iequals(scheme, "https") && port == "443") ||
      (boost::iequals(scheme, "http") && port == "80"))
    return host;
  return host + ":" + port;
}

std::string hostFromRegistryUrl(const std::string& url) {
  if (url.empty())
    return std::string();
  const std::string hostPart = core::http::URL(url).host();
  std::string host;
  // A bracketed IPv6 host has colons of its own, so "[::1]:5000" must be cut at the bracket to
  // give "::1".
  const std::size_t close = hostPart.find(']');
  if (!hostPart.empty() && hostPart[0] == '[' && close != std::string::npos)
    host = hostPart.substr(1, close - 1);
  else
    host = hostPart.substr(0, hostPart.find(':'));
  // Input that yields no host is returned whole.
  return host.empty() ? url : host;
}

std::string ecrRegionFromUrl(const std::string& url) {
  return ecrHostPart(url, 2);
}

std::string ecrAccountFromUrl(const std::string& url) {
  return ecrHostPart(url, 1);
}

// Account 123456789012 in us-east-1 with repository "team/app" gives
// "arn:aws:ecr:us-east-1:123456789012:repository/team/app".
std::string ecrRepositoryArn(const std::string& url, const std::string& repository) {
  const std::string region = ecrRegionFromUrl(url);
  const std::string account = ecrAccountFromUrl(url);
  if (region.empty() || account.empty())
    return std::string();
  return "arn:aws:ecr:" + region + ":" + account + ":repository/" + repository;
}

}  // namespace job_launcher::impls::kubernetes
