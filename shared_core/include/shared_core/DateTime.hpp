// Conversions between time representations and time text.

#ifndef SHARED_CORE_DATE_TIME_HPP
#define SHARED_CORE_DATE_TIME_HPP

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

}  // namespace core::date_time

#endif  // SHARED_CORE_DATE_TIME_HPP
