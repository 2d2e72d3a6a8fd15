// Conversions between numbers and text that never throw.

#ifndef SHARED_CORE_SAFE_CONVERT_HPP
#define SHARED_CORE_SAFE_CONVERT_HPP

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/current_function.hpp>

namespace core::safe_convert {

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

namespace detail {
// In a handler: logs the exception that failed a conversion to text at ERROR with the place
// of the conversion.
void logConversionFailure(const char* function, const char* file, long line);
}  // namespace detail

namespace detail {
// Integers that a stream writes as numbers (characters it writes as themselves, bool as 0 or 1).
template <typename T>
inline constexpr bool kWrittenAsDecimal =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;
}  // namespace detail

// Writes `value` through a text stream; with `localeIndependent` the classic locale is used,
// so no digit grouping or local decimal point appears. Failures give the empty text. Integers
// in the classic form are written directly: the same digits without a stream per value.
template <typename T>
std::string numberToString(T value, bool localeIndependent = true) {
  if constexpr (detail::kWrittenAsDecimal<T>) {
    if (localeIndependent) {
      char digits[std::numeric_limits<T>::digits10 + 3];
      const std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), value);
      return std::string(digits, written.ptr);
    }
  }
  try {
    std::ostringstream stream;
    if (localeIndependent)
      stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
  } catch (...) {
    detail::logConversionFailure(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  }
  return std::string();
}

// Doubles are written in fixed notation with six digits after the point (finite ones in the
// classic form directly, with the digits the stream writes).
std::string numberToString(double value, bool localeIndependent = true);

// A null text gives the empty text.
std::string numberToString(const char* value, bool localeIndependent = true);

// The whole text as a double; blanks, a trailing exponent letter or sign, and the empty text
// are refused. Infinity and not-a-number texts are accepted.
std::optional<double> parseDouble(const std::string& text);
double parseDoubleOr(const std::string& text, double defaultValue);

// The whole text as an unsigned 64-bit number with an optional sign; "-" gives the
// two's-complement negation. Anything else gives the default.
std::uint64_t parseIntegerOr(const std::string& text, std::uint64_t defaultValue);

// Whole-text decimal integer of type T: an optional "+" or "-", then decimal digits and
// nothing else, within T's range. For an unsigned T a "-" negates modulo 2^bits.
template <typename T>
std::optional<T> stringTo(std::string_view text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;

  if constexpr (std::is_unsigned_v<T>) {
    if (magnitude > std::numeric_limits<T>::max())
      return std::nullopt;
    T value = static_cast<T>(magnitude);
    return negative ? static_cast<T>(T(0) - value) : value;
  } else {
    using U = std::make_unsigned_t<T>;
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<T>::max()) + 1u)
                 : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (magnitude > limit)
      return std::nullopt;
    if (negative)
      return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    return static_cast<T>(magnitude);
  }
}

// A signed 32-bit integer, or `defaultValue` when the text is not one.
int stringToInt(const std::string& text, int defaultValue);

// An unsigned 32-bit number ("-" negates modulo 2^32), or nothing.
std::optional<std::uint32_t> stringToIntOptional(const std::string& text);

// The same for unsigned 64-bit values (memory sizes).
std::optional<std::uint64_t> stringToUint64Optional(const std::string& text);

}  // namespace core::safe_convert

#endif  // SHARED_CORE_SAFE_CONVERT_HPP
