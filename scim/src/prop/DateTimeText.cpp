/*
 * Converts between date-time text and seconds since 1970 with nanoseconds. Parsing moves one
 * position through the text; each helper advances it only on success and never past the end, and
 * ranges are checked once all fields are read. Formatting drops the nanoseconds, so a fraction
 * does not survive a round trip.
 */
#include "DateTimeText.hpp"

#include <chrono>
#include <cstdio>

namespace scim::prop {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `at`.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& out) {
  // The subtraction is unsigned, so `at` must not exceed the text's size.
  if (text.size() - at < count)
    return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (!isDigit(c))
      return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c)
    return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Instant> parseDateTime(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, at, 4, year) || !expect(text, at, '-') || !readDigits(text, at, 2, month) ||
      !expect(text, at, '-') || !readDigits(text, at, 2, day) || !expect(text, at, 'T'))
    return std::nullopt;
  // One or two hour digits.
  if (!readDigits(text, at, 1, hour))
    return std::nullopt;
  // "T9:" gives 9 and "T10:" gives 1 * 10 + 0; a third digit fails at the colon.
  if (at < text.size() && isDigit(text[at])) {
    hour = hour * 10 + (text[at] - '0');
    ++at;
  }
  if (!expect(text, at, ':') || !readDigits(text, at, 2, minute) || !expect(text, at, ':') ||
      !readDigits(text, at, 2, second))
    return std::nullopt;

  std::int32_t nanos = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    const std::size_t first = at;
    // The first digit weighs 100000000, so ".25" gives 200000000 + 50000000. After nine digits the
    // scale is 0 and further digits add nothing.
    std::int32_t scale = 100000000;
    while (at < text.size() && isDigit(text[at])) {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first)
      return std::nullopt;
  }
  if (at != text.size())
    return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Must precede the conversion to days, which would turn 2023-02-30 into 2 March. A leap second,
  // 60, is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return Instant{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

std::string formatDateTime(const Instant& instant) {
  std::int64_t days = instant.seconds / kSecondsPerDay;
  std::int64_t rest = instant.seconds % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 need a step down: -1 gives day 0, rest
  // -1, corrected to day -1, rest 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buffer;
}

}  // namespace scim::prop
