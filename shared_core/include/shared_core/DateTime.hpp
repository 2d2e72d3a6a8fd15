// Conversions between time representations and time text.

#ifndef SHARED_CORE_DATE_TIME_HPP
#define SHARED_CORE_DATE_TIME_HPP

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core::date_time {

// Writes `time` as a date-time facet does with `format` (strftime codes plus %F, which writes
// a point and the fraction only when it is not zero). No time-zone conversion. The codes of
// time stamps and HTTP dates (%Y %m %d %a %b %H %M %S %F) are written from the time's fields;
// other codes and special times go through the facet.
std::string formatTime(const boost::posix_time::ptime& time, std::string_view format);

// The same text, appended to `out`.
void appendTime(const boost::posix_time::ptime& time, std::string_view format, std::string& out);

// "%Y-%m-%dT%H:%M:%S%FZ" of `seconds` since 1970-01-01 UTC plus `microseconds` (0 to 999,999),
// the text formatTime writes for that time (years 1400 to 9999), into `buffer`, which holds
// at least kTimeStampSize characters. Returns the length written; nothing is allocated.
inline constexpr std::size_t kTimeStampSize = 32;
std::size_t writeTimeStamp(std::int64_t seconds, long microseconds, char* buffer);

// Reads `text` as a date-time input facet with `format` does. Stores the time and returns true
// when the stream is neither failed nor bad; otherwise returns false and leaves `out` as it
// was. With %F the fraction is optional; text after the time is not examined. A text in the
// form the format writes is read field by field; only other texts and formats go through the
// facet, with the same result.
bool parseTime(std::string_view text, std::string_view format, boost::posix_time::ptime* out);

// The field-by-field reading behind parseTime. Read: `text` is in the form `format` writes
// (%Y %m %d %H %M %S %F %a %b, plain characters matched exactly, fields in range; it may end
// between two fields, and the facet then takes 1400-01-01 00:00:00 for the fields not read)
// and `out` holds what the facet reads. Unsure: anything else, which only the facet can judge;
// `out` is untouched.
enum class ReadTime { Read, Unsure };
ReadTime readTimeDirectly(std::string_view text, std::string_view format,
                          boost::posix_time::ptime* out);

// The facet's reading itself (a facet, locale and stream per call), as parseTime answered
// for every text before; kept as the reference the direct reading is checked against.
bool parseTimeWithFacet(std::string_view text, std::string_view format,
                        boost::posix_time::ptime* out);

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

// The current UTC time with microsecond resolution, read once from the system clock (what
// boost's microsec_clock::universal_time gives, without the C library's time-zone lock).
boost::posix_time::ptime currentTimeWithMicroseconds();
// The same cut to whole seconds (what second_clock::universal_time gives).
boost::posix_time::ptime currentTimeInSeconds();
// The UTC time of a system clock reading: `seconds` since the epoch (negative before it) and
// `microseconds` into that second.
boost::posix_time::ptime timeFromClockReading(std::int64_t seconds, std::int64_t microseconds);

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
