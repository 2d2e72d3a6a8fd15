/*
 * Converts between numbers and text, turning failures into plain results. Formatting a double logs
 * an exception and returns empty text; parsing catches it and returns an empty optional or the
 * caller's default.
 */
#include <shared_core/SafeConvert.hpp>

#include <cmath>
#include <iomanip>

#include <boost/current_function.hpp>
#include <boost/lexical_cast.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/ExceptionReport.hpp>

namespace core::safe_convert {

namespace detail {

void logConversionFailure(const char* function, const char* file, long line) {
  // Never throws, so a conversion does not either; the caller still gets the empty text.
  log::logCurrentException(ErrorLocation(function, file, line));
}

}  // namespace detail

// Both paths write six decimals, the stream through its default precision, so 1.5 becomes
// "1.500000" in the classic locale.
std::string numberToString(double value, bool localeIndependent) {
  if (localeIndependent && std::isfinite(value)) {
    // The largest double has 309 digits before the point.
    char digits[320];
    // A sign, 309 digits, the point and six decimals make 317 characters, so every finite double
    // fits.
    const std::to_chars_result written =
        std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::fixed, 6);
    if (written.ec == std::errc())
      return std::string(digits, written.ptr);
  }
  // Infinities, NaN and text in the global locale's style take this path.
  try {
    std::ostringstream stream;
    if (localeIndependent)
      stream.imbue(std::locale::classic());
    stream << std::fixed << value;
    return stream.str();
  } catch (...) {
    detail::logConversionFailure(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  }
  return std::string();
}

std::string numberToString(const char* value, bool localeIndependent) {
  if (value == nullptr)
    return std::string();
  // The explicit template argument selects the template; a plain call would pick this overload
  // again and recurse without end.
  return numberToString<const char*>(value, localeIndependent);
}

std::optional<double> parseDouble(const std::string& text) {
  try {
    // The whole text must convert: "1.5x" or an empty text throws and ends as an empty optional.
    return boost::lexical_cast<double>(text);
  } catch (...) {
    return std::nullopt;
  }
}

double parseDoubleOr(const std::string& text, double defaultValue) {
  return parseDouble(text).value_or(defaultValue);
}

std::uint64_t parseIntegerOr(const std::string& text, std::uint64_t defaultValue) {
  try {
    return boost::lexical_cast<std::uint64_t>(text);
  } catch (...) {
    return defaultValue;
  }
}

int stringToInt(const std::string& text, int defaultValue) {
  return stringTo<int>(text).value_or(defaultValue);
}

std::optional<std::uint32_t> stringToIntOptional(const std::string& text) {
  return stringTo<std::uint32_t>(text);
}

std::optional<std::uint64_t> stringToUint64Optional(const std::string& text) {
  return stringTo<std::uint64_t>(text);
}

}  // namespace core::safe_convert
