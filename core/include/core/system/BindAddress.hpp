// Which "any" address a server should bind on this host: a configured "0.0.0.0" becomes "::"
// on a host without usable IPv4 addresses, and "::" becomes "0.0.0.0" on a host without
// IPv6; and the host's interface addresses themselves.

#ifndef CORE_SYSTEM_BIND_ADDRESS_HPP
#define CORE_SYSTEM_BIND_ADDRESS_HPP

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace core::system {

// Appends every interface address (IPv6 ones only when asked); IPv6 link-local texts carry
// their interface as a "%name" suffix.
Error getIpAddresses(std::vector<posix::IpAddress>& addresses, bool includeIPv6);

// The configured text unless it is an any-address and the host's interfaces call for the
// other family's any-address. A failed interface listing keeps the configured text.
std::string resolveBindAddress(const std::string& bindAddress);

namespace detail {

// The decision alone, on a given list of interface addresses.
std::string resolveBindAddressForAddresses(const std::string& bindAddress,
                                           const std::vector<posix::IpAddress>& addresses);

}  // namespace detail

}  // namespace core::system

#endif  // CORE_SYSTEM_BIND_ADDRESS_HPP
