#include <shiftlode/Timestamp.hpp>

#include <cctype>
#include <ctime>

#include <tools_common/Errors.hpp>

namespace shiftlode {

namespace {

// The forms, tried in order. In a form, "%Y" is a four-digit year, "%y" a two-digit one,
// "%M" a two-digit month, "%b" an abbreviated month name, "%D" a two-digit day, "%_" a day of
// one or two digits (padded with a blank), "%h" hours of one or two digits, "%m" two-digit
// minutes, "%s" two-digit seconds with an optional fraction, "%a" and "%A" an abbreviated and
// a full weekday name, "%Z" the letter Z or an offset +hh:mm, "%z" an offset +hhmm, "%N" a
// zone abbreviation. A blank matches a run of blanks; every other character itself.
constexpr const char* kForms[] = {
    "%Y-%M-%D %h:%m:%s",         // date and time
    "%Y-%M-%DT%h:%m:%s%Z",       // RFC 3339
    "%Y-%M-%DT%h:%m:%s%Z",       // RFC 3339 with nanoseconds (the fraction is free)
    "%a, %D %b %Y %h:%m:%s %N",  // RFC 1123
    "%a, %D %b %Y %h:%m:%s %z",  // RFC 1123 with a numeric zone
    "%D %b %y %h:%m %N",         // RFC 822
    "%D %b %y %h:%m %z",         // RFC 822 with a numeric zone
    "%A, %D-%b-%y %h:%m:%s %N",  // RFC 850
    "%a %b %_ %h:%m:%s %Y",      // the C library's asctime
    "%a %b %_ %h:%m:%s %N %Y",   // the date command's
    "%a %b %D %h:%m:%s %z %Y",   // the same with a numeric zone
};

constexpr const char* kMonths[] = {"january",   "february", "march",    "april",
                                   "may",       "june",     "july",     "august",
                                   "september", "october",  "november", "december"};
constexpr const char* kWeekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                     "thursday", "friday", "saturday"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  int offsetSeconds = 0;
  std::string zoneName;  // a zone abbreviation to be looked up in the local zone
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (c == ' ') {
      if (pos_ >= text_.size() || text_[pos_] != ' ')
        return false;
      while (pos_ < text_.size() && text_[pos_] == ' ')
        ++pos_;
      return true;
    }
    if (pos_ >= text_.size() || text_[pos_] != c)
      return false;
    ++pos_;
    return true;
  }

  bool fixed(int digits, int* out) {
    *out = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= text_.size() || !isDigit(text_[pos_]))
        return false;
      *out = *out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  // One digit, or two when a second follows.
  bool oneOrTwo(int* out) {
    if (pos_ >= text_.size() || !isDigit(text_[pos_]))
      return false;
    *out = text_[pos_++] - '0';
    if (pos_ < text_.size() && isDigit(text_[pos_]))
      *out = *out * 10 + (text_[pos_++] - '0');
    return true;
  }

  // A point and one or more digits, when they follow.
  void fraction(int* nanos) {
    if (pos_ + 1 >= text_.size() || text_[pos_] != '.' || !isDigit(text_[pos_ + 1]))
      return;
    ++pos_;
    int count = 0;
    *nanos = 0;
    while (pos_ < text_.size() && isDigit(text_[pos_])) {
      if (count < 9)
        *nanos = *nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    for (; count < 9; ++count)
      *nanos *= 10;
  }

  // One of the names, or its first three letters when `abbreviated`, in any letter case.
  bool name(const char* const* names, int count, bool abbreviated, int* index) {
    for (int i = 0; i < count; ++i) {
      const std::string_view full(names[i]);
      const std::size_t length = abbreviated ? 3 : full.size();
      if (text_.size() - pos_ < length)
        continue;
      bool same = true;
      for (std::size_t k = 0; k < length && same; ++k)
        same = std::tolower(static_cast<unsigned char>(text_[pos_ + k])) == full[k];
      if (same) {
        pos_ += length;
        *index = i;
        return true;
      }
    }
    return false;
  }

  // "+hh:mm" (with a colon) or "+hhmm".
  bool offset(bool colon, int* seconds) {
    if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-'))
      return false;
    const bool minus = text_[pos_++] == '-';
    int h = 0, m = 0;
    if (!fixed(2, &h) || (colon && !literal(':')) || !fixed(2, &m) || h > 23 || m > 59)
      return false;
    *seconds = (h * 3600 + m * 60) * (minus ? -1 : 1);
    return true;
  }

  // Three to five capital letters; "GMT" may carry a signed number of hours.
  bool zone(Fields* fields) {
    std::size_t end = pos_;
    while (end < text_.size() && end - pos_ < 5 && isUpper(text_[end]))
      ++end;
    if (end - pos_ < 3)
      return false;
    const std::string name(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (name == "GMT" && pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool minus = text_[pos_++] == '-';
      int hours = 0;
      if (!oneOrTwo(&hours) || hours > 23)
        return false;
      fields->offsetSeconds = hours * 3600 * (minus ? -1 : 1);
      return true;
    }
    if (name != "UTC" && name != "GMT")
      fields->zoneName = name;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool read(std::string_view form, std::string_view text, Fields* fields) {
  Reader reader(text);
  int ignored = 0;
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '%') {
      if (!reader.literal(form[i]))
        return false;
      continue;
    }
    bool ok = false;
    switch (form[++i]) {
      case 'Y':
        ok = reader.fixed(4, &fields->year);
        break;
      case 'y':
        ok = reader.fixed(2, &fields->year);
        fields->year += fields->year >= 69 ? 1900 : 2000;
        break;
      case 'M':
        ok = reader.fixed(2, &fields->month);
        break;
      case 'b':
        ok = reader.name(kMonths, 12, true, &fields->month);
        ++fields->month;
        break;
      case 'D':
        ok = reader.fixed(2, &fields->day);
        break;
      case '_':
        core::ignore(reader.literal(' '), "a blank pads only a one-digit day");
        ok = reader.oneOrTwo(&fields->day);
        break;
      case 'h':
        ok = reader.oneOrTwo(&fields->hour);
        break;
      case 'm':
        ok = reader.fixed(2, &fields->minute);
        break;
      case 's':
        ok = reader.fixed(2, &fields->second);
        if (ok)
          reader.fraction(&fields->nanos);
        break;
      case 'a':
        ok = reader.name(kWeekdays, 7, true, &ignored);
        break;
      case 'A':
        ok = reader.name(kWeekdays, 7, false, &ignored);
        break;
      case 'Z':
        ok = reader.literal('Z') || reader.offset(true, &fields->offsetSeconds);
        break;
      case 'z':
        ok = reader.offset(false, &fields->offsetSeconds);
        break;
      case 'N':
        ok = reader.zone(fields);
        break;
      default:
        break;
    }
    if (!ok)
      return false;
  }
  return reader.done();
}

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool valid(const Fields& f) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 59)
    return false;
  return f.day <= kDays[f.month - 1] + (f.month == 2 && leap(f.year) ? 1 : 0);
}

// The offset the local time zone has under this abbreviation around the time, or 0 when the
// local zone does not use it.
int localOffset(const std::string& zoneName, std::time_t around) {
  ::tzset();
  for (std::time_t probe : {around, around - 182 * 86400, around + 182 * 86400}) {
    std::tm local{};
    if (::localtime_r(&probe, &local) != nullptr && local.tm_zone != nullptr &&
        zoneName == local.tm_zone)
      return static_cast<int>(local.tm_gmtoff);
  }
  return 0;
}

}  // namespace

core::Result<store::Time> tryAsHardAsPossibleToParseTimestamp(std::string_view text) {
  for (const char* form : kForms) {
    Fields fields;
    if (!read(form, text, &fields) || !valid(fields))
      continue;
    std::tm utc{};
    utc.tm_year = fields.year - 1900;
    utc.tm_mon = fields.month - 1;
    utc.tm_mday = fields.day;
    utc.tm_hour = fields.hour;
    utc.tm_min = fields.minute;
    utc.tm_sec = fields.second;
    const std::time_t asUtc = ::timegm(&utc);
    int offset = fields.offsetSeconds;
    if (!fields.zoneName.empty())
      offset = localOffset(fields.zoneName, asUtc);
    return store::Time{static_cast<std::int64_t>(asUtc) - offset, fields.nanos};
  }
  return core::unexpected(
      tools::newError("could not parse timestamp: " + std::string(text), ERROR_LOCATION));
}

}  // namespace shiftlode
