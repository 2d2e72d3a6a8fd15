#include <shared_core/DateTime.hpp>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/time_parsers.hpp>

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

}  // namespace
}  // namespace core::date_time
