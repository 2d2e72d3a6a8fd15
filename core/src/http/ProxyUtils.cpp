/*
 * Decides whether a connection goes through a proxy, and through which one. The proxy addresses
 * and the bypass list are read from the environment once, when proxyUtils() is first called.
 * createNoProxyRule turns each bypass entry into a wildcard, domain, address block or single host
 * rule, and shouldProxy asks the rules in turn until one matches. An empty optional from the URL
 * functions means that no proxy is to be used.
 */
#include <core/http/ProxyUtils.hpp>

#include <bit>
#include <cerrno>
#include <limits>

#include <shared_core/Logger.hpp>
#include <shared_core/system/Environment.hpp>

namespace core::http {

namespace {

// Empty pieces are kept, and there is always at least one: "a,,b" gives three pieces and "" gives
// one empty piece. The piece counts checked by the parsers below rely on this.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    auto found = text.find(separator, start);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

// Plain decimal digits only: a sign, a blank or an empty text is refused, so that nothing but
// a well-formed number can make an entry an address block.
bool parseDecimal(const std::string& text, std::uint32_t limit, std::uint32_t* value,
                  std::string* reason) {
  if (text.empty()) {
    *reason = "empty number";
    return false;
  }
  // The limit is tested after every digit, so the value is at most 4,294,967,295 before the next
  // multiplication by ten and cannot overflow 64 bits.
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      *reason = "not a decimal number: " + text;
      return false;
    }
    result = result * 10 + static_cast<std::uint64_t>(c - '0');
    if (result > limit) {
      *reason = "number out of range: " + text;
      return false;
    }
  }
  *value = static_cast<std::uint32_t>(result);
  return true;
}

// A variable that is set but empty counts as unset, so the fallback is read in that case too.
std::string getenvWithFallback(const std::string& name, const std::string& fallback) {
  std::string value = system::getenv(name);
  return value.empty() ? system::getenv(fallback) : value;
}

// A dot followed by ASCII letters, digits, hyphens and dots only.
bool isDomainEntry(const std::string& entry) {
  if (entry.size() < 2 || entry[0] != '.')
    return false;
  for (std::size_t i = 1; i < entry.size(); ++i) {
    char c = entry[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

bool NoProxyRuleWildcard::match(const std::string&, const std::string&) const {
  return true;
}

std::string NoProxyRuleWildcard::toString() const {
  return "*";
}

bool NoProxyRuleDomain::match(const std::string& address, const std::string&) const {
  // The leading dot lets ".example.com" match "example.com" itself but not "badexample.com".
  std::string dotted = "." + address;
  return dotted.size() >= domain_.size() &&
         dotted.compare(dotted.size() - domain_.size(), domain_.size(), domain_) == 0;
}

std::string NoProxyRuleDomain::toString() const {
  return domain_;
}

// A rule without a port covers every port of the host.
bool NoProxyRuleAddress::match(const std::string& address, const std::string& port) const {
  return address == host_ && (port_.empty() || port == port_);
}

std::string NoProxyRuleAddress::toString() const {
  if (port_.empty())
    return host_;
  // Puts back the brackets that createNoProxyRule took off, so "[::1]:80" reads the same again
  // instead of as "::1:80".
  if (host_.find(':') != std::string::npos && host_.rfind('[', 0) != 0)
    return "[" + host_ + "]:" + port_;
  return host_ + ":" + port_;
}

bool NoProxyRuleCidrBlock::match(const std::string& address, const std::string&) const {
  Result<std::uint32_t> parsed = parseIpAddress(address);
  // Host names end up here as well; they are not resolved, so a block matches only an address
  // written as four decimal numbers.
  if (!parsed)
    return false;
  // Both sides are masked: a block written with host bits set ("10.1.2.3/8") still means
  // the whole block instead of matching nothing.
  return (*parsed & block_.mask) == (block_.address & block_.mask);
}

std::string NoProxyRuleCidrBlock::toString() const {
  const std::uint32_t a = block_.address;
  // The mask is a run of leading one bits, so counting them gives back the prefix length. The
  // address is printed as written, host bits included.
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + "/" +
         std::to_string(std::popcount(block_.mask));
}

Result<std::uint32_t> parseIpAddress(const std::string& text) {
  std::vector<std::string> parts = splitAt(text, '.');
  if (parts.size() != 4)
    return unexpected(systemError(EINVAL, "Invalid IP address: " + text, ERROR_LOCATION));
  std::uint32_t result = 0;
  for (const std::string& part : parts) {
    std::uint32_t value = 0;
    std::string reason;
    if (!parseDecimal(part, 255, &value, &reason)) {
      Error error = systemError(EINVAL, "Invalid IP address: " + text + ". Unable to parse octets.",
                                ERROR_LOCATION);
      error.addProperty("what", reason);
      return unexpected(error);
    }
    result = (result << 8) | value;
  }
  return result;
}

Result<CidrBlock> parseCidrBlock(const std::string& text) {
  std::vector<std::string> parts = splitAt(text, '/');
  if (parts.size() != 2)
    return unexpected(systemError(EINVAL, "Invalid CIDR block: " + text, ERROR_LOCATION));
  Result<std::uint32_t> address = parseIpAddress(parts[0]);
  if (!address) {
    Error error = address.error();
    error.addProperty("description", "Unable to parse CIDR range.");
    return unexpected(error);
  }
  std::uint32_t prefix = 0;
  std::string reason;
  // The wide limit lets a number such as 33 through to the range check below, which has the more
  // exact message.
  if (!parseDecimal(parts[1], std::numeric_limits<std::uint32_t>::max(), &prefix, &reason)) {
    Error error = systemError(
        EINVAL, "Invalid CIDR block: " + text + ". Unable to parse CIDR mask.", ERROR_LOCATION);
    error.addProperty("what", reason);
    return unexpected(error);
  }
  if (prefix > 32) {
    return unexpected(
        systemError(EINVAL, "Invalid CIDR block: " + text + ". Mask must be between 0 and 32.",
                    ERROR_LOCATION));
  }
  CidrBlock block;
  block.address = *address;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart and gives a mask that
  // matches every address. A prefix of 24 shifts by 8 and gives 0xFFFFFF00.
  block.mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return block;
}

// The forms are tried from the most specific to the most general, and the first that fits wins.
// The result is never null: text that fits no special form becomes a rule for a host of exactly
// that name.
std::unique_ptr<NoProxyRule> createNoProxyRule(const std::string& entry) {
  if (entry == "*")
    return std::make_unique<NoProxyRuleWildcard>();
  if (isDomainEntry(entry))
    return std::make_unique<NoProxyRuleDomain>(entry);
  // A parse error only means that the entry is not an address block; it is dropped and the next
  // form is tried.
  if (Result<CidrBlock> block = parseCidrBlock(entry))
    return std::make_unique<NoProxyRuleCidrBlock>(*block);

  auto close = entry.find(']');
  // Brackets mark where the host ends, so the colons of an IPv6 address are not taken for a port
  // separator: "[::1]:443" gives host "::1" and port "443".
  if (!entry.empty() && entry[0] == '[' && close != std::string::npos) {
    std::string host = entry.substr(1, close - 1);
    std::string port;
    if (close + 1 < entry.size() && entry[close + 1] == ':')
      port = entry.substr(close + 2);
    return std::make_unique<NoProxyRuleAddress>(host, port);
  }

  std::vector<std::string> pieces = splitAt(entry, ':');
  // Exactly one colon means host and port, as in "localhost:8080"; "::1" splits into three pieces
  // and falls through.
  if (pieces.size() == 2)
    return std::make_unique<NoProxyRuleAddress>(pieces[0], pieces[1]);
  // Anything else, an IPv6 address without brackets included, is one host on any port.
  return std::make_unique<NoProxyRuleAddress>(entry, std::string());
}

ProxyUtils::ProxyUtils()
    : httpProxy_(getenvWithFallback("http_proxy", "HTTP_PROXY")),
      httpsProxy_(getenvWithFallback("https_proxy", "HTTPS_PROXY")) {
  std::string noProxy = getenvWithFallback("no_proxy", "NO_PROXY");
  // Splitting an empty text would give one empty entry, and with it a rule for an empty host.
  if (noProxy.empty())
    return;
  // Entries are split at commas only and not trimmed: ", host" is the entry " host".
  for (const std::string& entry : splitAt(noProxy, ','))
    noProxyRules_.push_back(createNoProxyRule(entry));
}

bool ProxyUtils::shouldProxy(const std::string& address, const std::string& port) const {
  // With nothing to compare, the rules are not asked at all, so not even "*" turns the proxy off
  // here.
  if (address.empty() && port.empty())
    return true;
  for (const auto& rule : noProxyRules_) {
    if (rule->match(address, port)) {
      if (log::isLogLevel(log::LogLevel::DEBUG))
        log::logDebugMessage("Bypassing proxy for address: " + address, ERROR_LOCATION);
      return false;
    }
  }
  return true;
}

// An empty result covers both cases, no proxy configured and a bypass rule that matched; callers
// cannot tell them apart.
std::optional<URL> ProxyUtils::proxyUrl(const std::string& proxy, const std::string& address,
                                        const std::string& port) const {
  if (proxy.empty() || !shouldProxy(address, port))
    return std::nullopt;
  return URL(proxy);
}

std::optional<URL> ProxyUtils::httpProxyUrl(const std::string& address,
                                            const std::string& port) const {
  return proxyUrl(httpProxy_, address, port);
}

std::optional<URL> ProxyUtils::httpsProxyUrl(const std::string& address,
                                             const std::string& port) const {
  return proxyUrl(httpsProxy_, address, port);
}

const ProxyUtils& proxyUtils() {
  // Built on the first call, and by one thread only even if several arrive together. Changes to
  // the environment after that have no effect.
  static const ProxyUtils instance;
  return instance;
}

}  // namespace core::http
