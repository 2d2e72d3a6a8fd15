#include <tools_common/Database.hpp>

#include <cstdio>

namespace tools::db {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c))
      return false;
    ++pos_;
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
        return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  // One or more digits as nanoseconds (digits beyond the ninth are dropped).
  bool fraction(int& nanos) {
    nanos = 0;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (text_[pos_] - '0');
      }
      ++count;
      ++pos_;
    }
    for (int i = count; i < 9; ++i)
      nanos *= 10;
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool date(Cursor& c, int& y, int& mo, int& d) {
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d))
    return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1)
    return false;
  const int limit = days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
  return d <= limit;
}

bool offset(Cursor& c, int& seconds) {
  const bool minus = c.peek('-');
  if (!c.take('+') && !c.take('-'))
    return false;
  int h = 0, m = 0;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, m) || h > 23 || m > 59)
    return false;
  seconds = (h * 3600 + m * 60) * (minus ? -1 : 1);
  return true;
}

DateTime make(int y, int mo, int d, int h, int mi, int s, int nanos, std::optional<int> off) {
  DateTime t;
  t.seconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
              h * 3600 + mi * 60 + s - off.value_or(0);
  t.nanos = nanos;
  t.offsetSeconds = off;
  return t;
}

}  // namespace

std::optional<DateTime> parseRfc3339(std::string_view text) {
  Cursor c(text);
  int y, mo, d, h, mi, s, nanos = 0;
  if (!date(c, y, mo, d) || !c.take('T') || !c.digits(2, h) || !c.take(':') || !c.digits(2, mi) ||
      !c.take(':') || !c.digits(2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  if (c.take('.') && !c.fraction(nanos))
    return std::nullopt;
  std::optional<int> off;
  if (!c.take('Z')) {
    int seconds = 0;
    if (!offset(c, seconds))
      return std::nullopt;
    off = seconds;
  }
  if (!c.done())
    return std::nullopt;
  return make(y, mo, d, h, mi, s, nanos, off);
}

std::optional<DateTime> parseSQLiteTime(std::string_view text) {
  Cursor c(text);
  int y, mo, d, h = 0, mi = 0, s = 0, nanos = 0;
  if (!date(c, y, mo, d))
    return std::nullopt;
  std::optional<int> off;
  if (!c.done()) {
    if (!c.take(' ') && !c.take('T'))
      return std::nullopt;
    if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi))
      return std::nullopt;
    if (c.take(':')) {
      if (!c.digits(2, s))
        return std::nullopt;
      if (c.take('.') && !c.fraction(nanos))
        return std::nullopt;
      if (c.peek('+') || c.peek('-')) {
        int seconds = 0;
        if (!offset(c, seconds))
          return std::nullopt;
        off = seconds;
      }
    }
    if (!c.done() || h > 23 || mi > 59 || s > 59)
      return std::nullopt;
  }
  return make(y, mo, d, h, mi, s, nanos, off);
}

std::string formatRfc3339(const DateTime& time) {
  const int off = time.offsetSeconds.value_or(0);
  const std::int64_t local = time.seconds + off;
  std::int64_t days = local / 86400;
  std::int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y),
                m, d, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  std::string text = buffer;
  if (time.nanos != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09d", time.nanos);
    std::string fraction = buffer;
    while (fraction.back() == '0')
      fraction.pop_back();
    text += fraction;
  }
  if (off == 0) {
    text += "Z";
  } else {
    const int a = off < 0 ? -off : off;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    text += buffer;
  }
  return text;
}

}  // namespace tools::db
