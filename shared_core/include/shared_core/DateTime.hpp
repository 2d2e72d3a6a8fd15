// Conversions between time representations and time text.

#ifndef SHARED_CORE_DATE_TIME_HPP
#define SHARED_CORE_DATE_TIME_HPP

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core::date_time {

// Writes `time` through a date-time facet with `format` (strftime codes plus %F, which
// writes a point and the fraction only when it is not zero). No time-zone conversion.
std::string formatTime(const boost::posix_time::ptime& time, const std::string& format);

// Reads `text` through a date-time input facet with `format`. Stores the time and returns
// true when the stream is neither failed nor bad; otherwise returns false and leaves `out`
// as it was. With %F the fraction is optional; text after the time is not examined.
bool parseTime(const std::string& text, const std::string& format, boost::posix_time::ptime* out);

// Milliseconds since 1970-01-01 UTC: the microseconds truncated toward zero to whole
// milliseconds. Not-a-date-time and +infinity give the largest 64-bit count / 1000,
// -infinity its negation.
double millisecondsSinceEpoch(const boost::posix_time::ptime& time);
double secondsSinceEpoch(const boost::posix_time::ptime& time);

double millisecondsSinceEpoch(std::time_t time);
double secondsSinceEpoch(std::time_t time);

// The same for the current UTC time. Throw std::runtime_error when the C library cannot
// turn the clock into a UTC calendar time.
double millisecondsSinceEpoch();
double secondsSinceEpoch();

// The current UTC time with microsecond resolution, read once from the system clock.
boost::posix_time::ptime currentTimeWithMicroseconds();

// The epoch plus `seconds` truncated toward zero to whole seconds. A value beyond the time
// point's range gives an infinity, not-a-number gives not-a-date-time.
boost::posix_time::ptime timeFromSecondsSinceEpoch(double seconds);

// The epoch plus `milliseconds`; beyond the range, an infinity.
boost::posix_time::ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds);

// "%d %b %Y %H:%M:%S" of the epoch plus `milliseconds` (truncated to an integer).
std::string formatMillisecondsSinceEpoch(double milliseconds);

// Local wall-clock time minus UTC, both now at whole seconds (positive east of Greenwich,
// daylight saving included).
boost::posix_time::time_duration localUtcOffset();

// localUtcOffset() as a sign, two-digit hours, ":" and two-digit minutes ("+00:00" on UTC).
std::string localUtcOffsetString();

}  // namespace core::date_time

#endif  // SHARED_CORE_DATE_TIME_HPP
