// Texts of the core HTTP utilities.

#ifndef CORE_HTTP_HTTP_CONSTANTS_HPP
#define CORE_HTTP_HTTP_CONSTANTS_HPP

namespace core::http {

// Date-time facet format of HTTP dates, used both to write and to parse them (GMT).
inline constexpr char kHttpDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";
// Perl-syntax pattern, matched case-insensitively in a message's "Connection" header, that
// marks an upgrade request: the word Upgrade between word boundaries.
inline constexpr char kUpgradeConnectionPattern[] = "\\<Upgrade\\>";

}  // namespace core::http

#endif  // CORE_HTTP_HTTP_CONSTANTS_HPP
