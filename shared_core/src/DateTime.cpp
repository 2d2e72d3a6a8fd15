#include <shared_core/DateTime.hpp>

#include <sys/time.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace core::date_time {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const ptime& epoch() {
  static const ptime value(boost::gregorian::date(1970, 1, 1));
  return value;
}

// The largest 64-bit microsecond count expressed in milliseconds.
constexpr double kMaxMilliseconds =
    static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1000.0;

}  // namespace

namespace {

void appendDigits(std::string& out, long value, int width) {
  char digits[24];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || length < width);
  while (length > 0)
    out.push_back(digits[--length]);
}

// The facet's text for the codes that time stamps and HTTP dates use (%Y %m %d %a %b %H %M %S
// %F and plain characters), written from the time's fields. False for anything else, which the
// facet writes.
bool formatFromFields(const ptime& time, const std::string& format, std::string& out) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (time.is_special())
    return false;
  const boost::gregorian::date::ymd_type date = time.date().year_month_day();
  const time_duration clock = time.time_of_day();
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i == format.size())
      return false;
    switch (format[i]) {
      case 'Y':
        appendDigits(out, date.year, 4);
        break;
      case 'm':
        appendDigits(out, date.month.as_number(), 2);
        break;
      case 'd':
        appendDigits(out, date.day, 2);
        break;
      case 'b':
        out += kMonths[date.month.as_number() - 1];
        break;
      case 'a':
        out += kWeekdays[time.date().day_of_week().as_number()];
        break;
      case 'H':
        appendDigits(out, clock.hours(), 2);
        break;
      case 'M':
        appendDigits(out, clock.minutes(), 2);
        break;
      case 'S':
        appendDigits(out, clock.seconds(), 2);
        break;
      case 'F':
        // A point and every digit of the resolution, only when there is a fraction.
        if (clock.fractional_seconds() != 0) {
          out.push_back('.');
          appendDigits(out, static_cast<long>(clock.fractional_seconds()),
                       time_duration::num_fractional_digits());
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string formatTime(const ptime& time, const std::string& format) {
  std::string text;
  if (formatFromFields(time, format, text))
    return text;
  // The stream's locale takes ownership of the facet (reference count 0).
  auto* facet = new boost::posix_time::time_facet(format.c_str());
  std::ostringstream stream;
  stream.imbue(std::locale(stream.getloc(), facet));
  stream << time;
  return stream.str();
}

bool parseTime(const std::string& text, const std::string& format, ptime* out) {
  auto* facet = new boost::posix_time::time_input_facet(format);
  std::istringstream stream(text);
  stream.imbue(std::locale(stream.getloc(), facet));
  ptime time;
  try {
    stream >> time;
  } catch (...) {
    return false;
  }
  if (stream.fail() || stream.bad() || out == nullptr)
    return false;
  *out = time;
  return true;
}

double millisecondsSinceEpoch(const ptime& time) {
  if (time.is_not_a_date_time() || time.is_pos_infinity())
    return kMaxMilliseconds;
  if (time.is_neg_infinity())
    return -kMaxMilliseconds;
  // Integer division truncates toward zero, so epoch - 1999 us gives -1.
  const std::int64_t micros = (time - epoch()).total_microseconds();
  return static_cast<double>(micros / 1000);
}

double secondsSinceEpoch(const ptime& time) {
  return millisecondsSinceEpoch(time) / 1000.0;
}

double millisecondsSinceEpoch(std::time_t time) {
  return std::difftime(time, 0) * 1000;
}

double secondsSinceEpoch(std::time_t time) {
  return millisecondsSinceEpoch(time) / 1000;
}

ptime currentTimeWithMicroseconds() {
  // One clock read; the calendar split keeps the microseconds of that same read.
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::time_t seconds = now.tv_sec;
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr)
    throw std::runtime_error("could not convert calendar time to UTC time");
  boost::gregorian::date day(static_cast<unsigned short>(utc.tm_year + 1900),
                             static_cast<unsigned short>(utc.tm_mon + 1),
                             static_cast<unsigned short>(utc.tm_mday));
  time_duration timeOfDay =
      boost::posix_time::hours(utc.tm_hour) + boost::posix_time::minutes(utc.tm_min) +
      boost::posix_time::seconds(utc.tm_sec) + boost::posix_time::microseconds(now.tv_usec);
  return ptime(day, timeOfDay);
}

double millisecondsSinceEpoch() {
  return millisecondsSinceEpoch(currentTimeWithMicroseconds());
}

double secondsSinceEpoch() {
  return millisecondsSinceEpoch() / 1000;
}

ptime timeFromSecondsSinceEpoch(double seconds) {
  if (std::isnan(seconds))
    return ptime(boost::date_time::not_a_date_time);
  const double whole = std::trunc(seconds);
  // Keep the microsecond count inside 64 bits; beyond it the time is unrepresentable.
  constexpr double kMaxSeconds = 9.2e12;
  if (whole > kMaxSeconds)
    return ptime(boost::date_time::pos_infin);
  if (whole < -kMaxSeconds)
    return ptime(boost::date_time::neg_infin);
  return epoch() + boost::posix_time::seconds(static_cast<std::int64_t>(whole));
}

ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds) {
  constexpr std::int64_t kMaxMillis = 9'200'000'000'000'000;
  if (milliseconds > kMaxMillis)
    return ptime(boost::date_time::pos_infin);
  if (milliseconds < -kMaxMillis)
    return ptime(boost::date_time::neg_infin);
  return epoch() + boost::posix_time::milliseconds(milliseconds);
}

std::string formatMillisecondsSinceEpoch(double milliseconds) {
  if (std::isnan(milliseconds))
    return formatTime(ptime(), "%d %b %Y %H:%M:%S");
  std::int64_t whole = 0;
  if (milliseconds >= 9.2e18)
    whole = std::numeric_limits<std::int64_t>::max();
  else if (milliseconds <= -9.2e18)
    whole = std::numeric_limits<std::int64_t>::min();
  else
    whole = static_cast<std::int64_t>(milliseconds);
  return formatTime(timeFromMillisecondsSinceEpoch(whole), "%d %b %Y %H:%M:%S");
}

time_duration localUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) == nullptr)
    throw std::runtime_error("could not convert calendar time to UTC time");
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr)
    throw std::runtime_error("could not convert calendar time to local time");
  return boost::posix_time::ptime_from_tm(local) - boost::posix_time::ptime_from_tm(utc);
}

std::string localUtcOffsetString() {
  auto* facet = new boost::posix_time::time_facet();
  facet->time_duration_format("%+%H:%M");
  std::ostringstream stream;
  stream.imbue(std::locale(stream.getloc(), facet));
  stream << localUtcOffset();
  return stream.str();
}

}  // namespace core::date_time
