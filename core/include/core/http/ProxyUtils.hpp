// Which outgoing connections go through the configured HTTP or HTTPS proxy: the proxy
// variables of the environment and the rules of the no-proxy list.

#ifndef CORE_HTTP_PROXY_UTILS_HPP
#define CORE_HTTP_PROXY_UTILS_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Result.hpp>

#include <core/http/URL.hpp>

namespace core::http {

// One entry of the no-proxy list. Rules never change once built.
class NoProxyRule {
 public:
  // Whether a connection to `address` on `port` is exempt from the proxy.
  virtual bool match(const std::string& address, const std::string& port) const = 0;
  virtual std::string toString() const = 0;
  virtual ~NoProxyRule() = default;
};

// "*": every destination.
class NoProxyRuleWildcard : public NoProxyRule {
 public:
  bool match(const std::string& address, const std::string& port) const override;
  std::string toString() const override;
};

// ".example.com": the domain itself and every name below it, on any port.
class NoProxyRuleDomain : public NoProxyRule {
 public:
  explicit NoProxyRuleDomain(std::string domain) : domain_(std::move(domain)) {}
  bool match(const std::string& address, const std::string& port) const override;
  std::string toString() const override;

 private:
  std::string domain_;  // as written, leading dot included
};

// One host name or address (an IPv6 address without brackets), on one port or any port.
class NoProxyRuleAddress : public NoProxyRule {
 public:
  NoProxyRuleAddress(std::string host, std::string port)
      : host_(std::move(host)), port_(std::move(port)) {}
  bool match(const std::string& address, const std::string& port) const override;
  std::string toString() const override;

 private:
  std::string host_;
  std::string port_;  // empty: any port
};

// An IPv4 block as written: the address with its first dotted number in the top byte, and a
// mask whose leading prefix-length bits are set.
struct CidrBlock {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};

// "a.b.c.d/n": every IPv4 address inside the block, on any port; never a host name.
class NoProxyRuleCidrBlock : public NoProxyRule {
 public:
  explicit NoProxyRuleCidrBlock(const CidrBlock& block) : block_(block) {}
  bool match(const std::string& address, const std::string& port) const override;
  std::string toString() const override;

 private:
  CidrBlock block_;
};

// Four dotted decimal numbers of 0 to 255 each; any other text is an EINVAL error.
Result<std::uint32_t> parseIpAddress(const std::string& text);
// "a.b.c.d/n" with n from 0 to 32; any other text is an EINVAL error.
Result<CidrBlock> parseCidrBlock(const std::string& text);
// The rule for one entry of the no-proxy list; never fails (an entry of no other kind is an
// address rule, which at worst matches nothing).
std::unique_ptr<NoProxyRule> createNoProxyRule(const std::string& entry);

class ProxyUtils {
 public:
  // Reads "http_proxy", "https_proxy" and "no_proxy", each falling back to its upper-case
  // name when the lower-case value is empty.
  ProxyUtils();
  ProxyUtils(const ProxyUtils&) = delete;
  ProxyUtils& operator=(const ProxyUtils&) = delete;

  // False when a no-proxy rule exempts the destination.
  bool shouldProxy(const std::string& address, const std::string& port) const;
  // The proxy to use for plain HTTP (respectively HTTPS) to that destination, if any.
  std::optional<URL> httpProxyUrl(const std::string& address, const std::string& port) const;
  std::optional<URL> httpsProxyUrl(const std::string& address, const std::string& port) const;

  const std::vector<std::unique_ptr<NoProxyRule>>& noProxyRulesForTest() const {
    return noProxyRules_;
  }

 private:
  std::optional<URL> proxyUrl(const std::string& proxy, const std::string& address,
                              const std::string& port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  std::vector<std::unique_ptr<NoProxyRule>> noProxyRules_;
};

// The process-wide instance, built from the environment on the first call; later changes to
// the environment do not reach it.
const ProxyUtils& proxyUtils();

}  // namespace core::http

#endif  // CORE_HTTP_PROXY_UTILS_HPP
