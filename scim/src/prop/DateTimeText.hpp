// The date-time form of dateTime properties: "2024-05-01T10:20:30", read as UTC, with an
// optional fraction of a second and no zone.

#ifndef SCIM_PROP_DATE_TIME_TEXT_HPP
#define SCIM_PROP_DATE_TIME_TEXT_HPP

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scim::prop {

// Seconds since 1970-01-01T00:00:00 UTC (rounded down) and the nanoseconds after them.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  auto operator<=>(const Instant&) const = default;
};

// Four-digit year, "-", two-digit month, "-", two-digit day, "T", an hour of one or two
// digits, ":", two-digit minute, ":", two-digit second, then optionally "." or "," and one
// or more digits (kept to the nanosecond, further digits dropped). The date must exist;
// hours 0-23, minutes and seconds 0-59. Nothing may follow, a zone designator included.
std::optional<Instant> parseDateTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" in UTC, without the fraction.
std::string formatDateTime(const Instant& instant);

}  // namespace scim::prop

#endif  // SCIM_PROP_DATE_TIME_TEXT_HPP
