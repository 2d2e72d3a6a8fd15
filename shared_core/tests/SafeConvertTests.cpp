#include <shared_core/SafeConvert.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace core::safe_convert {
namespace {

TEST(SafeConvert, NumberToString) {
  EXPECT_EQ(numberToString(-42), "-42");
  EXPECT_EQ(numberToString(std::numeric_limits<unsigned long>::max()), "18446744073709551615");
  EXPECT_EQ(numberToString(1234567), "1234567");
  EXPECT_EQ(numberToString(static_cast<unsigned short>(65535)), "65535");
  EXPECT_EQ(numberToString(2.0), "2.000000");
  EXPECT_EQ(numberToString(0.1), "0.100000");
  EXPECT_EQ(numberToString(2.5f), "2.5");
  EXPECT_EQ(numberToString(24.0f), "24");
  EXPECT_EQ(numberToString(0.5f), "0.5");
  EXPECT_EQ(numberToString(true), "1");
  EXPECT_EQ(numberToString("text"), "text");
  EXPECT_EQ(numberToString(static_cast<const char*>(nullptr)), "");
}

template <typename T>
std::string streamText(T value) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  if constexpr (std::is_floating_point_v<T>)
    stream << std::fixed;
  stream << value;
  return stream.str();
}

// Numbers written without a stream carry the stream's digits: integers of every width and
// sign at their limits and at random, doubles from random bit patterns, halfway cases at the
// sixth decimal, huge and tiny magnitudes, signed zero and the non-finite values.
TEST(SafeConvert, NumberToStringWritesWhatTheStreamWrites) {
  std::mt19937_64 random(0x5afe);
  auto checkIntegers = [&](auto sample) {
    using T = decltype(sample);
    std::vector<T> values = {
        std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1), T(9), T(10)};
    for (int i = 0; i < 500; ++i)
      values.push_back(static_cast<T>(random() >> (random() % 64)));
    for (T value : values)
      EXPECT_EQ(numberToString(value), streamText(value)) << typeid(T).name();
  };
  checkIntegers(short());
  checkIntegers(static_cast<unsigned short>(0));
  checkIntegers(int());
  checkIntegers(0u);
  checkIntegers(0L);
  checkIntegers(0UL);
  checkIntegers(0LL);
  checkIntegers(0ULL);

  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 0.0078125,
                                 -0.0078125,
                                 0.5e-6,
                                 1.5e-6,
                                 2.5e-6,
                                 0.0000005,
                                 0.1,
                                 1e22,
                                 1e300,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    doubles.push_back(value);
    // Multiples of 2^-k land exactly halfway between two sixth decimals for k of 7 and more.
    doubles.push_back(std::ldexp(static_cast<double>(random() % 100000), -(7 + random() % 14)));
    doubles.push_back(static_cast<double>(random() % 100000000) / 1000.0);
  }
  for (double value : doubles)
    EXPECT_EQ(numberToString(value), streamText(value)) << value;
}

// A locale with digit grouping must not leak into the classic-locale form.
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(SafeConvert, ClassicLocaleIgnoresGlobalGrouping) {
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  EXPECT_EQ(numberToString(1234567, true), "1234567");
  EXPECT_EQ(numberToString(1234567, false), "1,234,567");
  std::locale::global(previous);
}

TEST(SafeConvert, ParseDouble) {
  EXPECT_EQ(parseDouble("3.5"), 3.5);
  EXPECT_EQ(parseDouble("-2e3"), -2000.0);
  for (const char* bad : {" 3.5", "3.5 ", "abc", "1e", "1E", "1e+", "2-", "", "1,5"})
    EXPECT_FALSE(parseDouble(bad).has_value()) << "'" << bad << "'";
  EXPECT_TRUE(std::isinf(*parseDouble("inf")));
  EXPECT_TRUE(std::isnan(*parseDouble("nan")));
  EXPECT_EQ(parseDoubleOr("x", 0), 0);
  EXPECT_EQ(parseDoubleOr("0.25", 7), 0.25);
}

TEST(SafeConvert, ParseIntegerOr) {
  const std::uint64_t d = 77;
  EXPECT_EQ(parseIntegerOr("123", d), 123u);
  EXPECT_EQ(parseIntegerOr("+5", d), 5u);
  EXPECT_EQ(parseIntegerOr("-1", d), 18446744073709551615u);
  EXPECT_EQ(parseIntegerOr("18446744073709551615", d), 18446744073709551615u);
  for (const char* bad : {"12a", "", " 1", "18446744073709551616", "99999999999999999999", "1.0"})
    EXPECT_EQ(parseIntegerOr(bad, d), d) << "'" << bad << "'";
}

TEST(SafeConvert, StringToInt) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", -1},
      {"-2147483649", -1},
      {"", -1},
      {"-", -1},
      {"+", -1},
      {" 1", -1},
      {"1 ", -1},
      {"12x", -1},
      {"0x10", -1},
      {"1.5", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stringToInt(c.text, -1), c.expected) << "'" << c.text << "'";
}

TEST(SafeConvert, UnsignedFormsNegateModuloWidth) {
  EXPECT_EQ(stringToIntOptional("100000"), 100000u);
  EXPECT_EQ(stringToIntOptional("4294967295"), 4294967295u);
  EXPECT_EQ(stringToIntOptional("-1"), 4294967295u);
  EXPECT_EQ(stringToIntOptional("-0"), 0u);
  EXPECT_FALSE(stringToIntOptional("4294967296"));
  EXPECT_FALSE(stringToIntOptional("max"));
  EXPECT_FALSE(stringToIntOptional(""));
  EXPECT_FALSE(stringToIntOptional(" 5"));

  EXPECT_EQ(stringToUint64Optional("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(stringToUint64Optional("-2"), 18446744073709551614u);
  EXPECT_FALSE(stringToUint64Optional("18446744073709551616"));

  EXPECT_EQ(stringTo<std::uint16_t>("65535"), 65535);
  EXPECT_FALSE(stringTo<std::uint16_t>("65536"));
  EXPECT_EQ(stringTo<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(stringTo<std::int64_t>("9223372036854775808"));
}

}  // namespace
}  // namespace core::safe_convert
