#include <core/system/BindAddress.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>

#include <boost/thread/thread.hpp>

#include <shared_core/Logger.hpp>

#include <core/LogOptions.hpp>
#include <core/Thread.hpp>

namespace core::system {

namespace {

struct ParsedAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four only for IPv4
};

// IPv6 first, then dotted IPv4; anything else (host names included) gives nothing.
std::optional<ParsedAddress> parseAddress(const std::string& text) {
  ParsedAddress parsed;
  if (::inet_pton(AF_INET6, text.c_str(), parsed.bytes.data()) == 1) {
    parsed.v6 = true;
    return parsed;
  }
  if (::inet_pton(AF_INET, text.c_str(), parsed.bytes.data()) == 1)
    return parsed;
  return std::nullopt;
}

bool isAnyAddress(const ParsedAddress& address) {
  const std::size_t length = address.v6 ? 16 : 4;
  for (std::size_t i = 0; i < length; ++i) {
    if (address.bytes[i] != 0)
      return false;
  }
  return true;
}

// "fe80::1%eth0" -> "fe80::1"; IPv4 texts never carry a zone.
std::string stripZoneIndex(const std::string& text) {
  if (text.find(':') == std::string::npos)
    return text;
  const std::size_t percent = text.find('%');
  return percent == std::string::npos ? text : text.substr(0, percent);
}

bool isLinkLocalIpv4(const ParsedAddress& address) {
  return address.bytes[0] == 169 && address.bytes[1] == 254;
}

bool isLocalIpv6(const ParsedAddress& address, bool hadZone) {
  static const std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  if (hadZone || address.bytes == kLoopback)
    return true;
  return address.bytes[0] == 0xFE && address.bytes[1] >= 0x80 && address.bytes[1] <= 0xBF;
}

// "[<thread id>] ", the start of the trace lines. Built by appending: GCC 12 reports a false
// -Wrestrict for a short literal placed before a temporary string.
std::string threadTag() {
  std::string tag = "[";
  tag += safe_convert::numberToString(boost::this_thread::get_id());
  tag += "] ";
  return tag;
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

Error getIpAddresses(std::vector<posix::IpAddress>& addresses, bool includeIPv6) {
  return posix::getIpAddresses(addresses, includeIPv6);
}

namespace detail {

std::string resolveBindAddressForAddresses(const std::string& bindAddress,
                                           const std::vector<posix::IpAddress>& addresses) {
  const bool tracing = log::isTraceProxyEnabled() && log::isLogLevel(log::LogLevel::TRACE);
  const std::string tracePrefix = tracing ? threadTag() + "Address '" + bindAddress : std::string();
  auto trace = [&](const std::string& rest) {
    if (tracing)
      log::logTraceMessage(tracePrefix + rest);
  };

  if (tracing) {
    std::string list;
    for (const posix::IpAddress& address : addresses) {
      if (!list.empty())
        list += ", ";
      list += address.name + "=" + address.addr;
    }
    log::logTraceMessage(threadTag() + "Resolving bind address '" + bindAddress + "' for " +
                         std::to_string(addresses.size()) + " discovered interfaces: [" + list +
                         "]");
  }

  const std::optional<ParsedAddress> bind = parseAddress(bindAddress);
  if (!bind || !isAnyAddress(*bind))
    return bindAddress;

  if (bind->v6) {
    bool hasIpv6 = false;
    for (const posix::IpAddress& address : addresses) {
      const std::optional<ParsedAddress> parsed = parseAddress(stripZoneIndex(address.addr));
      if (parsed && parsed->v6) {
        hasIpv6 = true;
        break;
      }
    }
    trace(std::string("' hasIpv6=") + boolText(hasIpv6));
    if (!hasIpv6) {
      trace("' resolved to '0.0.0.0'");
      return "0.0.0.0";
    }
    return bindAddress;
  }

  bool hasIpv4 = false, hasIpv6 = false, hasNonLocalIpv4 = false, hasNonLocalIpv6 = false;
  for (const posix::IpAddress& address : addresses) {
    const bool hadZone = address.addr.find('%') != std::string::npos;
    const std::optional<ParsedAddress> parsed = parseAddress(stripZoneIndex(address.addr));
    if (!parsed)
      continue;
    if (parsed->v6) {
      hasIpv6 = true;
      if (!isLocalIpv6(*parsed, hadZone))
        hasNonLocalIpv6 = true;
    } else {
      hasIpv4 = true;
      if (parsed->bytes[0] != 127 && !isLinkLocalIpv4(*parsed))
        hasNonLocalIpv4 = true;
    }
  }
  trace(std::string("' hasNonLocalIpv4=") + boolText(hasNonLocalIpv4) +
        " hasNonLocalIpv6=" + boolText(hasNonLocalIpv6) + " hasIpv4=" + boolText(hasIpv4) +
        " hasIpv6=" + boolText(hasIpv6));
  if ((hasNonLocalIpv6 && !hasNonLocalIpv4) || (hasIpv6 && !hasIpv4)) {
    trace("' resolved to '::'");
    return "::";
  }
  return bindAddress;
}

}  // namespace detail

std::string resolveBindAddress(const std::string& bindAddress) {
  const std::optional<ParsedAddress> bind = parseAddress(bindAddress);
  if (!bind || !isAnyAddress(*bind))
    return bindAddress;

  std::vector<posix::IpAddress> addresses;
  Error error = core::system::getIpAddresses(addresses, true);
  if (error) {
    if (log::isLogLevel(log::LogLevel::DEBUG))
      log::logDebugMessage(threadTag() + "Falling back to configured bind address '" + bindAddress +
                           "' because interface discovery failed: " + error.asString());
    return bindAddress;
  }
  return detail::resolveBindAddressForAddresses(bindAddress, addresses);
}

}  // namespace core::system
