// A configured registry URL taken apart: the registry host as image references write it, and
// the host, AWS account, region and repository ARNs of an ECR private registry URL
// ("https://<account>.dkr.ecr.<region>.amazonaws.com"). None of them fails: a text that is no
// usable URL gives an empty or unchanged result. No state; any thread.

#ifndef KUBERNETES_PLUGIN_REGISTRY_REGISTRY_URL_HPP
#define KUBERNETES_PLUGIN_REGISTRY_REGISTRY_URL_HPP

#include <string>

namespace job_launcher::impls::kubernetes {

// The ECR registry URL form as messages spell it.
inline constexpr char kEcrRegistryUrlForm[] = "https://<account>.dkr.ecr.<region>.amazonaws.com";

// The host (an IPv6 literal without brackets), then ":" and the port unless the port is the
// scheme's default (443 for https, 80 for http, the scheme compared ignoring case).
std::string registryHostFromUrl(const std::string& url);

// The host without port and brackets; the whole text when it is not a URL (or names no
// host); empty for an empty text.
std::string hostFromRegistryUrl(const std::string& url);

// The region and the account id when the host is exactly an ECR private registry host, else
// empty.
std::string ecrRegionFromUrl(const std::string& url);
std::string ecrAccountFromUrl(const std::string& url);

// "arn:aws:ecr:<region>:<account>:repository/<name>" ("/" in the name kept), or empty when
// the URL names no ECR registry host.
std::string ecrRepositoryArn(const std::string& url, const std::string& repository);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_REGISTRY_URL_HPP
