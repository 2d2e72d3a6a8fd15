#include <shared_core/DateTime.hpp>

#include <sys/time.h>

#include <cctype>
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

constexpr std::string_view kDayMonthFormat = "%d %b %Y %H:%M:%S";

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

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The facet's text for the codes that time stamps and HTTP dates use (%Y %m %d %a %b %H %M %S
// %F and plain characters), appended to `out` from the time's fields. False for anything else,
// which the facet writes; `out` may then hold part of the text.
bool formatFromFields(const ptime& time, std::string_view format, std::string& out) {
  if (time.is_special())
    return false;
  const boost::gregorian::date::ymd_type date = time.date().year_month_day();
  const time_duration clock = time.time_of_day();
  out.reserve(out.size() + format.size() + 16);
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

std::string formatWithFacet(const ptime& time, std::string_view format) {
  // The stream's locale takes ownership of the facet (reference count 0).
  auto* facet = new boost::posix_time::time_facet(std::string(format).c_str());
  std::ostringstream stream;
  stream.imbue(std::locale(stream.getloc(), facet));
  stream << time;
  return stream.str();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Exactly `count` digits at `at`, moved past.
bool readDigits(std::string_view text, std::size_t& at, int count, int& value) {
  if (text.size() - at < static_cast<std::size_t>(count))
    return false;
  value = 0;
  for (int i = 0; i < count; ++i, ++at) {
    if (!isDigit(text[at]))
      return false;
    value = value * 10 + (text[at] - '0');
  }
  return true;
}

// The position (from 0) of the three-letter name at `at` in `names`, spelt as the facet writes
// it, moved past.
template <std::size_t N>
bool readName(std::string_view text, std::size_t& at, const char* const (&names)[N], int& index) {
  if (text.size() - at < 3)
    return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (text.compare(at, 3, names[i]) == 0) {
      index = static_cast<int>(i);
      at += 3;
      return true;
    }
  }
  return false;
}

// Where the format's last conversion ends (plain characters after it read nothing), or npos
// when the format ends in a lone '%'.
std::size_t endOfLastCode(std::string_view format) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%') {
      if (++i == format.size())
        return std::string_view::npos;
      end = i + 1;
    }
  }
  return end;
}

}  // namespace

std::string formatTime(const ptime& time, std::string_view format) {
  std::string text;
  appendTime(time, format, text);
  return text;
}

void appendTime(const ptime& time, std::string_view format, std::string& out) {
  const std::size_t start = out.size();
  if (formatFromFields(time, format, out))
    return;
  out.resize(start);
  out += formatWithFacet(time, format);
}

std::size_t writeTimeStamp(std::int64_t seconds, long microseconds, char* buffer) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t clock = seconds % kSecondsPerDay;
  if (clock < 0) {
    clock += kSecondsPerDay;
    --days;
  }
  static const std::int64_t epochDay = epoch().date().day_number();
  const boost::gregorian::date::ymd_type date =
      boost::gregorian::gregorian_calendar::from_day_number(
          static_cast<boost::gregorian::date::date_int_type>(epochDay + days));
  char* out = buffer;
  auto put = [&out](long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      out[i] = static_cast<char>('0' + value % 10);
    out += width;
  };
  put(date.year, 4);
  *out++ = '-';
  put(date.month.as_number(), 2);
  *out++ = '-';
  put(date.day, 2);
  *out++ = 'T';
  put(static_cast<long>(clock / 3600), 2);
  *out++ = ':';
  put(static_cast<long>(clock / 60 % 60), 2);
  *out++ = ':';
  put(static_cast<long>(clock % 60), 2);
  if (microseconds != 0) {
    *out++ = '.';
    put(microseconds, 6);
  }
  *out++ = 'Z';
  return static_cast<std::size_t>(out - buffer);
}

ReadTime readTimeDirectly(std::string_view text, std::string_view format, ptime* out) {
  // The stream fails on a text of blanks only; otherwise the facet skips leading blanks, and it
  // never checks the plain characters of the format: texts that differ from the written form
  // in such ways are left to it.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
    return ReadTime::Unsure;
  const std::size_t lastCodeEnd = endOfLastCode(format);
  if (lastCodeEnd == std::string_view::npos)
    return ReadTime::Unsure;
  int year = 1400;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t fraction = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < lastCodeEnd; ++i) {
    // The facet stops where the text ends and builds the time from the fields read so far.
    if (at == text.size())
      break;
    if (format[i] != '%') {
      if (text[at] != format[i])
        return ReadTime::Unsure;
      ++at;
      continue;
    }
    const char code = format[++i];
    // After a name the facet may have read the next character already: only a plain character
    // may follow it, or the end of the conversions.
    const bool plainNext = i + 1 == lastCodeEnd || format[i + 1] != '%';
    int ignored = 0;
    switch (code) {
      case 'Y':
        if (!readDigits(text, at, 4, year) || year < 1400)
          return ReadTime::Unsure;
        break;
      case 'm':
        if (!readDigits(text, at, 2, month) || month < 1 || month > 12)
          return ReadTime::Unsure;
        break;
      case 'd':
        if (!readDigits(text, at, 2, day) || day < 1)
          return ReadTime::Unsure;
        break;
      case 'H':
        if (!readDigits(text, at, 2, hour) || hour > 23)
          return ReadTime::Unsure;
        break;
      case 'M':
        if (!readDigits(text, at, 2, minute) || minute > 59)
          return ReadTime::Unsure;
        break;
      case 'S':
        if (!readDigits(text, at, 2, second) || second > 59)
          return ReadTime::Unsure;
        break;
      case 'b':
        if (!plainNext || !readName(text, at, kMonths, month))
          return ReadTime::Unsure;
        ++month;
        break;
      case 'a':
        // The weekday is read past but plays no part in the time.
        if (!plainNext || !readName(text, at, kWeekdays, ignored))
          return ReadTime::Unsure;
        break;
      case 'F': {
        // The facet reads the plain character after a fraction from where the fraction ends,
        // so only the last conversion may be one.
        if (i + 1 != lastCodeEnd)
          return ReadTime::Unsure;
        if (text[at] != '.')
          break;
        ++at;
        // Every digit is read; those beyond the resolution are dropped, missing ones are zeros.
        int digits = 0;
        for (; at < text.size() && isDigit(text[at]); ++at, ++digits) {
          if (digits < time_duration::num_fractional_digits())
            fraction = fraction * 10 + (text[at] - '0');
        }
        for (; digits < time_duration::num_fractional_digits(); ++digits)
          fraction *= 10;
        break;
      }
      default:
        return ReadTime::Unsure;
    }
  }
  if (day > boost::gregorian::gregorian_calendar::end_of_month_day(
                static_cast<unsigned short>(year), static_cast<unsigned short>(month)))
    return ReadTime::Unsure;
  if (out != nullptr) {
    *out = ptime(boost::gregorian::date(static_cast<unsigned short>(year),
                                        static_cast<unsigned short>(month),
                                        static_cast<unsigned short>(day)),
                 time_duration(hour, minute, second, fraction));
  }
  return ReadTime::Read;
}

bool parseTimeWithFacet(std::string_view text, std::string_view format, ptime* out) {
  auto* facet = new boost::posix_time::time_input_facet(std::string(format));
  std::istringstream stream{std::string(text)};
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

bool parseTime(std::string_view text, std::string_view format, ptime* out) {
  ptime time;
  if (readTimeDirectly(text, format, &time) == ReadTime::Read) {
    if (out == nullptr)
      return false;
    *out = time;
    return true;
  }
  return parseTimeWithFacet(text, format, out);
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

ptime timeFromClockReading(std::int64_t seconds, std::int64_t microseconds) {
  // Tick arithmetic on the epoch, without gmtime's calendar split and the C library's
  // time-zone lock, which every thread of a busy server would otherwise take for each
  // request's time stamps.
  return epoch() + boost::posix_time::microseconds(seconds * 1000000 + microseconds);
}

ptime currentTimeWithMicroseconds() {
  // One clock read, seconds and microseconds of the same instant.
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return timeFromClockReading(now.tv_sec, now.tv_usec);
}

ptime currentTimeInSeconds() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return timeFromClockReading(now.tv_sec, 0);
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
    return formatTime(ptime(), kDayMonthFormat);
  std::int64_t whole = 0;
  if (milliseconds >= 9.2e18)
    whole = std::numeric_limits<std::int64_t>::max();
  else if (milliseconds <= -9.2e18)
    whole = std::numeric_limits<std::int64_t>::min();
  else
    whole = static_cast<std::int64_t>(milliseconds);
  return formatTime(timeFromMillisecondsSinceEpoch(whole), kDayMonthFormat);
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
