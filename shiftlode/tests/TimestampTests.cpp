/*
 * Checks the timestamp parser from three sides: a table of accepted and refused texts with exact
 * results, zone names that depend on the local zone, and random input. A success is compared as
 * whole seconds since 1970 UTC plus a separate nanosecond part, a failure by its full message. The
 * first two tests set TZ before they parse, because the meaning of a zone name such as CET depends
 * on it.
 */
#include <shiftlode/Timestamp.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode {
namespace {

constexpr std::int64_t kRef = 1136214245;  // 2006-01-02 15:04:05 UTC, a Monday

TEST(TryAsHardAsPossibleToParseTimestamp, ElevenFormsAndTheirVariants) {
  // Zone names are read against the local zone: UTC here.
  testing_support::ScopedEnvVar tz("TZ", "UTC");
  struct Row {
    std::string text;
    // Negative before 1970. Two-digit years split between 68 and 69: "68" is read as 2068
    // (3092742240), "69" as 1969 (-31395360).
    std::int64_t seconds;
    // The fraction scaled to nanoseconds, so ".25" gives 250000000; digits past the ninth are cut
    // off, not rounded.
    int nanos;
  };
  // Rows whose form has no seconds field expect kRef - 5, since 15:04 means 15:04:00. Numeric
  // offsets are subtracted: 18:04:05 at GMT+3 is 15:04:05 UTC. The unknown name XYZ counts as
  // offset zero.
  const std::vector<Row> rows = {
      {"2006-01-02 15:04:05", kRef, 0},
      {"2006-01-02 15:04:05.5", kRef, 500000000},
      {"2006-01-02 5:04:05", kRef - 10 * 3600, 0},
      {"2006-01-02T15:04:05Z", kRef, 0},
      {"2006-01-02T17:04:05+02:00", kRef, 0},
      {"2006-01-02T15:04:05.123456789Z", kRef, 123456789},
      {"2006-01-02T15:04:05.1234567891Z", kRef, 123456789},
      {"Mon, 02 Jan 2006 15:04:05 UTC", kRef, 0},
      {"Mon, 02 Jan 2006 15:04:05.25 GMT", kRef, 250000000},
      {"Mon, 02 Jan 2006 18:04:05 GMT+3", kRef, 0},
      {"Mon, 02 Jan 2006 15:04:05 XYZ", kRef, 0},
      {"Mon, 02 Jan 2006 08:04:05 -0700", kRef, 0},
      {"02 Jan 06 15:04 UTC", kRef - 5, 0},
      {"02 Jan 06 16:04 +0100", kRef - 5, 0},
      {"02 Jan 68 15:04 UTC", 3092742240, 0},
      {"02 Jan 69 15:04 UTC", -31395360, 0},
      {"Monday, 02-Jan-06 15:04:05 UTC", kRef, 0},
      {"Mon Jan  2 15:04:05 2006", kRef, 0},
      {"Mon Jan 2 15:04:05 2006", kRef, 0},
      {"MON JAN  2 15:04:05 2006", kRef, 0},
      {"Mon Jan  2 15:04:05 UTC 2006", kRef, 0},
      {"Mon Jan 02 15:04:05 -0000 2006", kRef, 0},
      // The weekday is read, not checked.
      {"Fri, 02 Jan 2006 15:04:05 UTC", kRef, 0},
      {"2024-05-01 10:00:00.5", 1714557600, 500000000},
  };
  for (const Row& row : rows) {
    auto time = tryAsHardAsPossibleToParseTimestamp(row.text);
    // Must be an ASSERT: the lines below dereference the result, which holds no time after a
    // failure.
    ASSERT_TRUE(time) << row.text << ": " << tools::errorText(time.error());
    EXPECT_EQ(time->seconds, row.seconds) << row.text;
    EXPECT_EQ(time->nanos, row.nanos) << row.text;
  }
  // Near misses: impossible dates and hours, a missing zone or seconds, trailing text, a one-digit
  // month. One accepted form's variant does not carry over to another.
  for (const std::string text :
       {"", "2006-01-02 15:04", "2006-02-30 10:00:00", "2006-01-02 24:00:00", "2006-01-02 10:60:00",
        "Mon Jan  2 15:04:05 2006 extra", "2006-01-02T15:04:05", "Mon, 02 Jan 2006 15:04:05 ut",
        "Mon, 02 Jan 2006 15:04:05 -07:00", "02 Jan 06 15:04:05 UTC", "Xyz Jan  2 15:04:05 2006",
        "2006-1-02 15:04:05", "2006-01-02  15:04:05x"}) {
    auto time = tryAsHardAsPossibleToParseTimestamp(text);
    ASSERT_FALSE(time) << text;
    // The message repeats the input unchanged, so the empty text leaves nothing after the colon
    // and blank.
    EXPECT_EQ(tools::errorText(time.error()), "could not parse timestamp: " + text);
  }
}

TEST(TryAsHardAsPossibleToParseTimestamp, LocalZoneNamesHaveTheLocalOffset) {
  testing_support::ScopedEnvVar tz("TZ", "Europe/Berlin");
  auto winter = tryAsHardAsPossibleToParseTimestamp("Mon Jan  2 16:04:05 CET 2006");
  ASSERT_TRUE(winter);
  // CET is one hour ahead of UTC, so 16:04:05 is kRef's 15:04:05.
  EXPECT_EQ(winter->seconds, kRef);
  auto summer = tryAsHardAsPossibleToParseTimestamp("Sun, 02 Jul 2006 17:04:05 CEST");
  ASSERT_TRUE(summer);
  // 2 July is 181 days after 2 January, and CEST is two hours ahead, so 17:04:05 is again 15:04:05
  // UTC.
  EXPECT_EQ(summer->seconds, kRef + 181 * 86400);
  // A name the local zone does not use has no offset.
  auto foreign = tryAsHardAsPossibleToParseTimestamp("Mon Jan  2 15:04:05 EST 2006");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->seconds, kRef);
}

TEST(TryAsHardAsPossibleToParseTimestamp, SurvivesRandomTexts) {
  const std::vector<std::string> seeds = {
      "2006-01-02 15:04:05.5", "2006-01-02T15:04:05+02:00", "Mon, 02 Jan 2006 15:04:05 GMT+3",
      "Monday, 02-Jan-06 15:04:05 UTC", "Mon Jan 02 15:04:05 -0700 2006"};
  testing_support::forEachRandomInput(0x71e5, [&](testing_support::RandomInput& input) {
    const std::string text =
        input.oneIn(4) ? input.bytes(40) : input.mutate(input.pick(seeds), {" ", ":", "-", "+"});
    // TZ is not set here, so the checks below avoid the seconds, which a zone name could shift.
    auto time = tryAsHardAsPossibleToParseTimestamp(text);
    if (time) {
      EXPECT_GE(time->nanos, 0);
      EXPECT_LT(time->nanos, 1000000000);
    } else {
      EXPECT_EQ(tools::errorText(time.error()), "could not parse timestamp: " + text);
    }
  });
}

}  // namespace
}  // namespace shiftlode
