// Reading a date-time text in whatever common form it was written, for comparing a copied
// timestamp with the text it came from.

#ifndef SHIFTLODE_TIMESTAMP_HPP
#define SHIFTLODE_TIMESTAMP_HPP

#include <string_view>

#include <shared_core/Result.hpp>

#include <shiftlode/Store.hpp>

namespace shiftlode {

// Tries, in order: "2006-01-02 15:04:05"; RFC 3339 (twice: with and without nanoseconds);
// RFC 1123 with a zone name and with "-0700"; RFC 822 with a zone name and with "-0700";
// RFC 850; the C library's asctime form; the date command's form; and asctime with a two-digit
// day and "-0700" before the year. Names of months and weekdays in any letter case (the weekday
// is not checked against the date), a fraction after the seconds, two-digit years 1969 to 2068,
// UTC without a zone; a zone name has the local zone's offset when the local zone uses it,
// "GMT+n" n hours, any other name none. The whole text must be read:
// "could not parse timestamp: <text>" otherwise.
core::Result<store::Time> tryAsHardAsPossibleToParseTimestamp(std::string_view text);

}  // namespace shiftlode

#endif  // SHIFTLODE_TIMESTAMP_HPP
