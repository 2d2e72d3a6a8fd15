#include <shared_core/DateTime.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <shared_core/system/Environment.hpp>

namespace core::date_time {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const std::string kFormat = "%Y-%m-%dT%H:%M:%S%FZ";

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
