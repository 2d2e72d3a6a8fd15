#include <shared_core/DateTime.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <shared_core/system/Environment.hpp>
#include <testing/RandomInput.hpp>

namespace core::date_time {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const std::string kFormat = "%Y-%m-%dT%H:%M:%S%FZ";
const ptime kEpochForUnsure = time_from_string("1970-01-01 00:00:00");

TEST(DateTime, FormatTimeWritesFractionOnlyWhenPresent) {
  ptime whole = time_from_string("2024-01-02 03:04:05");
  EXPECT_EQ(formatTime(whole, kFormat), "2024-01-02T03:04:05Z");
  EXPECT_EQ(formatTime(whole + microseconds(7), kFormat), "2024-01-02T03:04:05.000007Z");
  EXPECT_EQ(formatTime(whole + microseconds(250000), kFormat), "2024-01-02T03:04:05.250000Z");
  EXPECT_EQ(formatTime(ptime(), kFormat), "not-a-date-time");
  EXPECT_EQ(formatTime(whole, "%d %b %Y %H:%M:%S"), "02 Jan 2024 03:04:05");
}

// Each time written with the log format and the day-month format must match what the C
// library's gmtime_r and strftime give for the same second, plus the fraction.
TEST(DateTime, FormatTimeMatchesTheCLibraryOnEdgeCases) {
  struct Row {
    const char* time;
    const char* expected;
  };
  const Row rows[] = {
      {"2024-02-29 23:59:59.999999", "2024-02-29T23:59:59.999999Z"},  // leap day
      {"2038-01-19 03:14:08", "2038-01-19T03:14:08Z"},                // past 32-bit seconds
      {"1969-12-31 23:59:59.5", "1969-12-31T23:59:59.500000Z"},       // before 1970
      {"1900-03-01 00:00:00.000001", "1900-03-01T00:00:00.000001Z"},  // no leap day in 1900
      {"2000-02-29 12:00:00", "2000-02-29T12:00:00Z"},
      {"1400-01-01 00:00:00", "1400-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.123", "9999-12-31T23:59:59.123000Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.time);
    ptime time = time_from_string(row.time);
    EXPECT_EQ(formatTime(time, kFormat), row.expected);

    // Whole seconds since the epoch, rounded down (total_seconds rounds toward zero).
    const auto sinceEpoch = time - ptime(boost::gregorian::date(1970, 1, 1));
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch.total_seconds());
    if (boost::posix_time::seconds(seconds) > sinceEpoch)
      --seconds;
    std::tm fields{};
    ASSERT_NE(gmtime_r(&seconds, &fields), nullptr);
    char text[64];
    ASSERT_GT(std::strftime(text, sizeof(text), "%d %b %Y %H:%M:%S", &fields), 0u);
    EXPECT_EQ(formatTime(time, "%d %b %Y %H:%M:%S"), text);
    ASSERT_GT(std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &fields), 0u);
    EXPECT_EQ(formatTime(time, kFormat).substr(0, 19), text);
  }
  // Codes beyond the time stamp's own still come out as the facet writes them.
  EXPECT_EQ(formatTime(time_from_string("2024-02-29 10:00:00"), "%Y day %j, %A"),
            "2024 day 060, Thursday");
  EXPECT_EQ(formatTime(time_from_string("2024-02-29 10:00:00"), "100%% at %H"), "100% at 10");
}

// The allocation-free time stamp writer gives formatTime's text for the same second and
// microsecond: at the calendar's edges, before 1970 and at random over the whole range.
TEST(DateTime, WriteTimeStampWritesWhatFormatTimeWrites) {
  std::vector<std::pair<std::int64_t, long>> stamps = {{0, 0},
                                                       {0, 1},
                                                       {-1, 999999},
                                                       {1709251199, 999999},
                                                       {951782400, 0},
                                                       {2147483648, 5},
                                                       {-2203891200, 1},
                                                       {253402300799, 999999},
                                                       {-17987443200, 0},
                                                       {1704067199, 0},
                                                       {1704067200, 100000},
                                                       {4107542400, 0}};
  std::mt19937_64 random(0x7157);
  for (int i = 0; i < 2000; ++i) {
    stamps.emplace_back(static_cast<std::int64_t>(random() % 271389657600ULL) - 17987443200LL,
                        static_cast<long>(random() % 3 == 0 ? 0 : random() % 1000000));
  }
  const ptime epoch(boost::gregorian::date(1970, 1, 1));
  for (const auto& [seconds, micros] : stamps) {
    char buffer[kTimeStampSize];
    const std::size_t length = writeTimeStamp(seconds, micros, buffer);
    const ptime time = epoch + boost::posix_time::seconds(seconds) + microseconds(micros);
    EXPECT_EQ(std::string(buffer, length), formatTime(time, kFormat)) << seconds << " " << micros;
  }
}

TEST(DateTime, ParseTimeReadsBackWhatFormatWrote) {
  for (ptime time : {time_from_string("2024-01-02 03:04:05"),
                     time_from_string("2024-01-02 03:04:05") + microseconds(250000)}) {
    ptime parsed;
    ASSERT_TRUE(parseTime(formatTime(time, kFormat), kFormat, &parsed));
    EXPECT_EQ(parsed, time);
  }
  // Text after the time is not examined.
  ptime withTail;
  EXPECT_TRUE(parseTime("2024-05-01T10:00:00.250000Z [job-runner] INFO x", kFormat, &withTail));
  EXPECT_EQ(withTail, time_from_string("2024-05-01 10:00:00.250"));
}

TEST(DateTime, ParseTimeFailureLeavesOutput) {
  const ptime before = time_from_string("2000-01-01 00:00:00");
  for (const char* bad : {"", "yesterday", "2024-13-45T99:99:99Z"}) {
    ptime out = before;
    EXPECT_FALSE(parseTime(bad, kFormat, &out)) << bad;
    EXPECT_EQ(out, before) << bad;
  }
}

// The formats the system reads (job and log time stamps, Kubernetes times, the old log lines,
// HTTP dates) and a few that mix the same codes differently.
const std::vector<std::string> kReadFormats = {
    kFormat,        "%Y-%m-%dT%H:%M:%SZ", "%d %b %Y %H:%M:%S", "%a, %d %b %Y %H:%M:%S GMT",
    "%Y%m%d%H%M%S", "%H:%M:%S %d/%m/%Y",  "%Y-%j%%%b %d %Y%",
};

// parseTime against the facet alone, as it read every text before: the same answer and the
// same time, and an untouched output on failure.
void expectSameAsFacet(const std::string& text, const std::string& format) {
  const ptime untouched = time_from_string("2000-01-01 00:00:00");
  ptime ours = untouched;
  ptime facet = untouched;
  const bool oursRead = parseTime(text, format, &ours);
  const bool facetRead = parseTimeWithFacet(text, format, &facet);
  EXPECT_EQ(oursRead, facetRead) << '"' << text << "\" with \"" << format << '"';
  EXPECT_EQ(ours, facet) << '"' << text << "\" with \"" << format << '"';
}

TEST(DateTime, ParseTimeAnswersAsTheFacetOnATable) {
  const std::vector<std::string> texts = {
      // Written forms, with and without fractions, around the calendar's edges.
      "2024-01-02T03:04:05Z",
      "2024-01-02T03:04:05.250000Z",
      "2024-02-29T23:59:59.999999Z",
      "2023-02-29T00:00:00Z",
      "2000-02-29T12:00:00Z",
      "1900-02-29T12:00:00Z",
      "1400-01-01T00:00:00Z",
      "1399-12-31T23:59:59Z",
      "9999-12-31T23:59:59.9999999Z",
      "0000-01-01T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      // Fractions: none, empty, short, long, and text after them.
      "2024-01-02T03:04:05.Z",
      "2024-01-02T03:04:05.5Z",
      "2024-01-02T03:04:05.1234567890Z",
      "2024-01-02T03:04:05.000001",
      "2024-01-02T03:04:05.25 [job] INFO x",
      "2024-01-02T03:04:05,5Z",
      // Fields out of range, which the facet carries into the next unit.
      "2024-01-02T24:00:00Z",
      "2024-12-31T23:60:00Z",
      "2024-12-31T23:59:60Z",
      "2024-01-02T99:99:99Z",
      // Short fields, other separators, blanks, signs, the end of the text between fields.
      "2024-1-2T3:4:5Z",
      "2024/01/02 03:04:05",
      " 2024-01-02T03:04:05Z",
      "\t2024-01-02T03:04:05Z",
      "2024- 01-02T03:04:05Z",
      "+2024-01-02T03:04:05Z",
      "-2024-01-02T03:04:05Z",
      "2024",
      "2024-",
      "2024-05",
      "2024-05-0",
      "2024-05-06",
      "2024-05-06T",
      "2024-05-06T07:0",
      "2024-05-06T07:08:09",
      "20240102030405",
      "202401020304",
      "2024-01-02T03:04:05Zjunk",
      // Special values and words.
      "not-a-date-time",
      "+infinity",
      "-infinity",
      "infinity",
      "minimum-date-time",
      "maximum-date-time",
      "yesterday",
      "",
      " ",
      "Z",
      "T",
      // Day-month and HTTP forms.
      "02 Jan 2024 03:04:05",
      "2 Jan 2024 03:04:05",
      "02 jan 2024 03:04:05",
      "02 JAN 2024 03:04:05",
      "02 January 2024 03:04:05",
      "31 Feb 2024 03:04:05",
      "02 Jan 2024",
      "02 Jan  2024 03:04:05",
      "02 Xyz 2024 03:04:05",
      "Tue, 02 Jan 2024 03:04:05 GMT",
      "Fri, 02 Jan 2024 03:04:05 GMT",
      "Tue, 02 Jan 2024 03:04:05",
      "tue, 02 Jan 2024 03:04:05 GMT",
      "Tuesday, 02 Jan 2024 03:04:05",
      "Tue 02 Jan 2024 03:04:05 GMT",
      "Tue, 02 Jun 2024 25:04:05 GMT",
      "Sun, 29 Feb 2023 00:00:00 GMT",
      // Bytes no form has.
      std::string("2024-01-02T03:04:05\0Z", 21),
      std::string("2024\0-01-02", 11),
      "\xff\xfe",
      "2024-01-02T03:04:05.\xd9\xa3Z",
      "12:30:45 02/01/2024",
      "2024-060",
      "2024-01-02%",
  };
  for (const std::string& format : kReadFormats) {
    for (const std::string& text : texts)
      expectSameAsFacet(text, format);
  }
}

// Texts in the written form go no further than the fields: the facet is for the rest.
TEST(DateTime, WrittenFormsAreReadWithoutTheFacet) {
  struct Row {
    const char* text;
    const char* format;
    const char* expected;
  };
  const Row rows[] = {
      {"2024-01-02T03:04:05Z", "%Y-%m-%dT%H:%M:%S%FZ", "2024-01-02 03:04:05"},
      {"2024-01-02T03:04:05.25Z", "%Y-%m-%dT%H:%M:%S%FZ", "2024-01-02 03:04:05.250"},
      {"2024-02-29T23:59:59.9999999Z", "%Y-%m-%dT%H:%M:%S%FZ", "2024-02-29 23:59:59.999999"},
      {"2024-01-02T03:04:05.25Z", "%Y-%m-%dT%H:%M:%SZ", "2024-01-02 03:04:05"},
      {"02 Jan 2024 03:04:05", "%d %b %Y %H:%M:%S", "2024-01-02 03:04:05"},
      {"Fri, 02 Jan 2024 03:04:05 GMT", "%a, %d %b %Y %H:%M:%S GMT", "2024-01-02 03:04:05"},
      {"2024-05", "%Y-%m-%dT%H:%M:%S%FZ", "2024-05-01 00:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ptime time;
    ASSERT_EQ(readTimeDirectly(row.text, row.format, &time), ReadTime::Read);
    EXPECT_EQ(time, time_from_string(row.expected));
  }
  for (const char* unsure : {"", " 2024-01-02T03:04:05Z", "2024-1-02T03:04:05Z",
                             "2024-01-02T24:00:00Z", "2024-02-30T00:00:00Z", "1399-01-01T00:00:00Z",
                             "2024/01/02T03:04:05Z", "not-a-date-time"}) {
    ptime untouched = kEpochForUnsure;
    EXPECT_EQ(readTimeDirectly(unsure, kFormat, &untouched), ReadTime::Unsure) << unsure;
    EXPECT_EQ(untouched, kEpochForUnsure) << unsure;
  }
  EXPECT_EQ(readTimeDirectly("2024-060", "%Y-%j", nullptr), ReadTime::Unsure);
}

// Written texts with random fields (some out of range, some cut short) and mutations of them,
// under every format.
TEST(DateTime, ParseTimeAnswersAsTheFacetOnRandomInput) {
  const std::vector<std::string> tokens = {"-",
                                           ":",
                                           ".",
                                           "T",
                                           "Z",
                                           " ",
                                           "0",
                                           "9",
                                           "99",
                                           "Jan",
                                           "Feb",
                                           "Mon",
                                           "GMT",
                                           "+",
                                           ",",
                                           "infinity",
                                           "not-a-date-time",
                                           "%"};
  testing_support::forEachRandomInput(
      0xda7e71e,
      [&](testing_support::RandomInput& input) {
        const std::string& format = input.pick(kReadFormats);
        const ptime time = ptime(boost::gregorian::date(1400, 1, 1)) +
                           boost::gregorian::days(static_cast<long>(input.below(3'000'000))) +
                           microseconds(static_cast<std::int64_t>(input.below(86'400'000'000)));
        std::string text = formatTime(time, format);
        if (input.oneIn(3)) {
          text = input.mutate(text, tokens);
        } else if (input.oneIn(3)) {
          // A field out of range: any two digits over any two.
          std::size_t at = input.below(text.size());
          if (at + 1 < text.size()) {
            text[at] = static_cast<char>('0' + input.below(10));
            text[at + 1] = static_cast<char>('0' + input.below(10));
          }
        }
        if (input.oneIn(4))
          text.resize(input.below(text.size() + 1));
        expectSameAsFacet(text, format);
      },
      800);
}

const ptime kEpoch = time_from_string("1970-01-01 00:00:00");

TEST(DateTime, MillisecondsSinceEpochTruncatesTowardZero) {
  struct Case {
    ptime time;
    double expected;
  } cases[] = {
      {kEpoch, 0},
      {kEpoch + microseconds(1999), 1},
      {kEpoch - microseconds(1999), -1},
      {kEpoch + microseconds(999), 0},
      {time_from_string("2024-01-02 03:04:05.250"), 1704164645250.0},
      {ptime(boost::date_time::not_a_date_time), 9223372036854776.0},
      {ptime(boost::date_time::pos_infin), 9223372036854776.0},
      {ptime(boost::date_time::neg_infin), -9223372036854776.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millisecondsSinceEpoch(c.time), c.expected) << c.time;
    EXPECT_EQ(secondsSinceEpoch(c.time), c.expected / 1000.0) << c.time;
  }
}

TEST(DateTime, TimeTConversionsHaveNoFraction) {
  const std::time_t value = 1704164645;
  EXPECT_EQ(millisecondsSinceEpoch(value), 1704164645000.0);
  EXPECT_EQ(secondsSinceEpoch(value), 1704164645.0);
  EXPECT_EQ(secondsSinceEpoch(std::time_t(-5)), -5.0);
}

TEST(DateTime, TimeFromSecondsTruncatesTowardZero) {
  struct Case {
    double seconds;
    ptime expected;
  } cases[] = {
      {1.9, kEpoch + boost::posix_time::seconds(1)},
      {1.0, kEpoch + boost::posix_time::seconds(1)},
      {-1.9, kEpoch - boost::posix_time::seconds(1)},
      {0.5, kEpoch},
      {1704164645.75, time_from_string("2024-01-02 03:04:05")},
      {1e300, ptime(boost::date_time::pos_infin)},
      {-1e300, ptime(boost::date_time::neg_infin)},
      {std::nan(""), ptime(boost::date_time::not_a_date_time)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timeFromSecondsSinceEpoch(c.seconds), c.expected) << c.seconds;
}

TEST(DateTime, MillisecondsRoundTrip) {
  for (std::int64_t ms : {std::int64_t(0), std::int64_t(1), std::int64_t(-1),
                          std::int64_t(1704164645250), std::int64_t(-86400001)}) {
    EXPECT_EQ(millisecondsSinceEpoch(timeFromMillisecondsSinceEpoch(ms)), static_cast<double>(ms))
        << ms;
  }
  EXPECT_TRUE(timeFromMillisecondsSinceEpoch(INT64_MAX).is_pos_infinity());
  EXPECT_TRUE(timeFromMillisecondsSinceEpoch(INT64_MIN).is_neg_infinity());
}

TEST(DateTime, FormatMillisecondsSinceEpoch) {
  EXPECT_EQ(formatMillisecondsSinceEpoch(0), "01 Jan 1970 00:00:00");
  EXPECT_EQ(formatMillisecondsSinceEpoch(1704164645999.9), "02 Jan 2024 03:04:05");
  EXPECT_EQ(formatMillisecondsSinceEpoch(std::nan("")), "not-a-date-time");
}

// A clock reading becomes the calendar time gmtime gives for the same second, with the
// microseconds kept: at the calendar's edges, before 1970 and at random over the whole range
// the clock can read.
TEST(DateTime, ClockReadingsSplitAsTheCLibrarySplitsThem) {
  std::vector<std::pair<std::int64_t, std::int64_t>> readings = {
      {0, 0},           {-1, 999999},          {-86400, 0},          {-86401, 5},
      {86399, 1},       {951782400, 0},        {1709251199, 999999}, {2147483648, 5},
      {-2203891200, 1}, {253402300799, 999999}};
  std::mt19937_64 random(20261228);
  std::uniform_int_distribution<std::int64_t> second(-2208988800, 253402300799);
  std::uniform_int_distribution<std::int64_t> micro(0, 999999);
  for (int i = 0; i < 2000; ++i)
    readings.emplace_back(second(random), micro(random));
  for (const auto& [seconds, micros] : readings) {
    SCOPED_TRACE(std::to_string(seconds) + " s " + std::to_string(micros) + " us");
    const std::time_t clock = static_cast<std::time_t>(seconds);
    std::tm fields{};
    ASSERT_NE(gmtime_r(&clock, &fields), nullptr);
    const ptime expected(
        boost::gregorian::date(static_cast<unsigned short>(fields.tm_year + 1900),
                               static_cast<unsigned short>(fields.tm_mon + 1),
                               static_cast<unsigned short>(fields.tm_mday)),
        boost::posix_time::hours(fields.tm_hour) + boost::posix_time::minutes(fields.tm_min) +
            boost::posix_time::seconds(fields.tm_sec) + boost::posix_time::microseconds(micros));
    EXPECT_EQ(timeFromClockReading(seconds, micros), expected);
  }
  // Whole seconds read now are what boost reads from the same clock just after, give or take the
  // second that may pass between the two reads. (Boost's second clock reads the coarse clock,
  // which may still show the second before.)
  const ptime ours = currentTimeInSeconds();
  const ptime boosts = boost::posix_time::microsec_clock::universal_time();
  EXPECT_EQ(ours.time_of_day().fractional_seconds(), 0);
  EXPECT_LE(ours, boosts);
  EXPECT_LE(boosts - ours, boost::posix_time::seconds(1));
}

TEST(DateTime, CurrentTimeAgreesWithTheClock) {
  // Bracketed by two reads of the system clock; no assertion on how long anything takes.
  // (std::time reads the kernel's coarse clock, which can still show the previous second.)
  const auto clockSeconds = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double before = std::floor(clockSeconds());
  const ptime now = currentTimeWithMicroseconds();
  const double ms = millisecondsSinceEpoch();
  const double after = clockSeconds() + 1;
  EXPECT_GE(secondsSinceEpoch(now), before);
  EXPECT_LE(secondsSinceEpoch(now), after);
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
  EXPECT_GE(secondsSinceEpoch(), before);
}

// Runs localUtcOffsetString in a forked child whose TZ is `zone` and returns its answer.
std::string offsetInChildWithZone(const std::string& zone) {
  int fds[2];
  if (::pipe(fds) != 0)
    return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    core::system::setenv("TZ", zone);
    ::tzset();
    std::string text = localUtcOffsetString();
    ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zone;
  return result;
}

TEST(DateTime, LocalUtcOffsetStringFollowsTheZone) {
  // POSIX zone names invert the sign: Etc/GMT+5 is five hours west of Greenwich.
  EXPECT_EQ(offsetInChildWithZone("Etc/GMT+5"), "-05:00");
  EXPECT_EQ(offsetInChildWithZone("UTC"), "+00:00");
  EXPECT_EQ(offsetInChildWithZone("Asia/Kolkata"), "+05:30");
}

}  // namespace
}  // namespace core::date_time
