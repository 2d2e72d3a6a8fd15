// The cluster time zone: the readers of `date` and `scontrol show config` output, the two
// methods through the real runner with fake tools (for offsets this machine's clock and zone
// cannot give), the hourly refresh, and the real `date` and scontrol of the test cluster.

#include <slurm_plugin/SlurmTimeZone.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <shared_core/DateTime.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/SlurmError.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using boost::posix_time::time_from_string;
using core::log::LogLevel;

// The start of the message logged when the output of `date` was read but refused. A `date` that
// exits with a failure does not log it, which the tests below use to tell the two cases apart.
constexpr char kDateError[] = "Failed to convert `date +%z` output to timezone: ";

TEST(SlurmTimeZoneReaders, DateOutput) {
  // The accepted range is lopsided: +14:00 and -12:00 are the last offsets taken, while +15:00 and
  // -12:30 are refused. Blanks and line ends around the offset are ignored.
  const struct {
    const char* output;
    const char* offset;  // nullptr: refused
  } cases[] = {
      {"+05:30\n", "05:30:00"}, {"-08:00", "-08:00:00"}, {" +00:00 \r\n", "00:00:00"},
      {"+14:00", "14:00:00"},   {"-12:00", "-12:00:00"}, {"+15:00", nullptr},
      {"-12:30", nullptr},      {"abc", nullptr},        {"", nullptr},
      {"\n", nullptr},          {"+5:x", nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.output);
    test_support::LogCapture log;
    boost::local_time::time_zone_ptr zone;
    const core::Error error = SlurmTimeZone::readDateOutput(row.output, &zone);
    if (row.offset != nullptr) {
      ASSERT_FALSE(error) << error.asString();
      EXPECT_EQ(boost::posix_time::to_simple_string(zone->base_utc_offset()), row.offset);
      EXPECT_TRUE(log.empty());
    } else {
      // A refusal has three visible effects: a ParseError, a zone pointer left null, and exactly
      // one logged error holding both the prefix and the reason.
      EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::ParseError)) << error.asString();
      EXPECT_FALSE(zone);
      EXPECT_EQ(log.count(LogLevel::ERROR, {kDateError, ". Error: "}), 1u);
    }
  }
}

// The offset is the cluster's printed time minus the UTC reference, rounded to half hours. A lead
// of 44 minutes is 1.47 halves and gives 30 minutes; 45 minutes is 1.5 halves and gives an hour.
TEST(SlurmTimeZoneReaders, ConfigTimeToTheNearestHalfHour) {
  const ptime reference = time_from_string("2026-06-01 10:00:00");
  // The first 19 characters are exactly the date, the T and the time to whole seconds. The line
  // after it checks that the reader copes with the rest of the configuration.
  const auto configAhead = [&](const time_duration& ahead) {
    return "Configuration data as of " +
           boost::posix_time::to_iso_extended_string(reference + ahead).substr(0, 19) +
           "\nAccountingStorageBackupHost = (null)\n";
  };
  const struct {
    time_duration ahead;
    time_duration offset;
  } cases[] = {
      {hours(5) + minutes(29) + seconds(50), hours(5) + minutes(30)},
      {minutes(44), minutes(30)},
      {minutes(45), hours(1)},
      {-(hours(3) + minutes(50)), -hours(4)},
      {minutes(14) + seconds(59), hours(0)},
      {minutes(15), minutes(30)},
      // Halves go away from zero.
      {-minutes(15), -minutes(30)},
      {-minutes(45), -hours(1)},
      {hours(13) + minutes(59) + seconds(59), hours(14)},
      {-(hours(5) + minutes(30)), -(hours(5) + minutes(30))},
      {hours(0), hours(0)},
  };
  for (const auto& row : cases) {
    // Starts at a value no row expects, so a reader that returned success without writing the
    // offset would fail even in the zero row.
    time_duration offset = seconds(1);
    const core::Error error =
        SlurmTimeZone::readConfigOutput(configAhead(row.ahead), reference, &offset);
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(offset, row.offset) << row.ahead;
  }

  // Tabs, a trailing blank and a fraction of a second.
  time_duration offset;
  // The blank between "as" and "of" may be a tab, and further lines are ignored. The lead here is
  // 2 hours and 0.7 seconds, which rounds to 2 hours.
  ASSERT_FALSE(
      SlurmTimeZone::readConfigOutput("as\tof  2026-06-01T12:00:00.7 \r\nx", reference, &offset));
  EXPECT_EQ(offset, hours(2));
}

TEST(SlurmTimeZoneReaders, UnusableConfigOutput) {
  const ptime reference = time_from_string("2026-06-01 10:00:00");
  // Only wholly empty output counts as InvalidResponse and is logged; a single blank is already a
  // ParseError and stays silent. The row with a leading line break holds a valid time but is
  // refused, because that time is not on the first line.
  const struct {
    const char* output;
    SlurmErrorCode code;
    bool logged;
  } cases[] = {
      {"", SlurmErrorCode::InvalidResponse, true},
      {"Configuration data as of", SlurmErrorCode::ParseError, false},
      {"\nConfiguration data as of 2026-06-01T10:00:00", SlurmErrorCode::ParseError, false},
      {"as of 2026-06-01", SlurmErrorCode::ParseError, false},
      {"as of 2026-13-01T10:00:00", SlurmErrorCode::ParseError, false},
      {" ", SlurmErrorCode::ParseError, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.output);
    test_support::LogCapture log;
    // Seven minutes is no multiple of half an hour, so finding it unchanged afterwards shows that
    // a failed read leaves the caller's offset alone.
    time_duration offset = minutes(7);
    const core::Error error = SlurmTimeZone::readConfigOutput(row.output, reference, &offset);
    EXPECT_TRUE(test::isSlurmError(error, row.code)) << error.asString();
    EXPECT_EQ(offset, minutes(7));
    EXPECT_EQ(log.contains(LogLevel::ERROR, "Failed to retrieve `scontrol show config` response."),
              row.logged);
  }
}

// The plugin's I/O threads, the fake `date` first on the plugin's PATH and a fake scontrol
// under slurm-bin-path; both print what the test last gave them.
class SlurmTimeZoneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    process_spawning::setDrastelPath(VX_DRASTEL);
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--slurm-bin-path=" + tools_.path()}));
    for (const char* tool : {"date", "scontrol"}) {
      const std::string out = tools_.written() + "/" + tool;
      // The tool looks for its fragment on every run, so a test can change its behaviour between
      // refreshes without replacing the tool. With no fragment, or one that does not exit, it ends
      // with status 1 and so counts as failed.
      tools_.addTool(tool, "[ -f '" + out + ".sh' ] && . '" + out + ".sh'\nexit 1");
    }
  }

  // What `name` runs next: a shell fragment, which must exit itself to succeed.
  void script(const char* name, const std::string& body) {
    // The stream is a temporary, so the fragment is flushed and closed when this statement ends,
    // before the test starts anything that runs the tool.
    std::ofstream(tools_.written() + "/" + name + ".sh") << body << "\n";
  }
  void datePrints(const std::string& text) { script("date", "echo '" + text + "'; exit 0"); }
  // A cluster clock `ahead` seconds ahead of ours (negative: behind), at whole seconds.
  void clusterAhead(long ahead) {
    // The clock is read through /bin/date because a plain `date` would find the fake one on PATH.
    // Printing with -u leaves this machine's zone out of it: with 7200 at 10:00:00 UTC the output
    // says 12:00:00. The inner parentheses let a negative number follow the plus sign.
    script("scontrol", "t=$(( $(/bin/date +%s) + (" + std::to_string(ahead) +
                           ") ))\necho \"Configuration data as of $(/bin/date -u -d @$t "
                           "+%Y-%m-%dT%H:%M:%S)\"\necho 'ClusterName = test'\nexit 0");
  }

  // A new object each time, so no row starts with an offset learned by an earlier one.
  std::shared_ptr<SlurmTimeZone> zone() { return std::make_shared<SlurmTimeZone>(io_.context()); }

  // The fraction appears only when it is not zero, and then with six digits: half a second prints
  // as .500000.
  static std::string utc(const SlurmTimeZone& zone, const char* time) {
    return boost::posix_time::to_iso_extended_string(zone.toUtc(time));
  }

  // The order of these members matters. path_ is built from tools_, and pathVariable_ from path_,
  // so each must be declared after what it reads. io_ comes last and is therefore destroyed first,
  // while the tools and the changed PATH are still there.
  test::ToolDir tools_;
  const std::string path_ = tools_.path() + ":" + std::getenv("PATH");
  const testing_support::ScopedEnvVar pathVariable_{"PATH", path_.c_str()};
  test_support::IoThreads io_{2};
};

TEST_F(SlurmTimeZoneCommands, DateDecidesFirst) {
  // The offset is subtracted: 12:00 at +05:30 is 06:30 UTC, and 20:00 at -08:00 is 04:00 UTC on
  // the next day.
  const struct {
    const char* date;
    const char* slurmTime;
    const char* utc;
  } cases[] = {
      {"+05:30", "2026-03-01T12:00:00", "2026-03-01T06:30:00"},
      {"-08:00", "2026-03-01T20:00:00", "2026-03-02T04:00:00"},
      {"+00:00", "2026-03-01T20:00:00.5", "2026-03-01T20:00:00.500000"},
  };
  // A scontrol that would say otherwise.
  clusterAhead(3 * 3600);
  // Had scontrol been used, its three hours would turn the first row into 09:00 instead of 06:30.
  for (const auto& row : cases) {
    datePrints(row.date);
    const std::shared_ptr<SlurmTimeZone> timeZone = zone();
    ASSERT_FALSE(timeZone->initialize());
    EXPECT_EQ(utc(*timeZone, row.slurmTime), row.utc) << row.date;
  }
}

TEST_F(SlurmTimeZoneCommands, UnusableDateLeavesItToScontrol) {
  // Half a minute past the whole minutes, so the run's own time cannot cross a minute.
  clusterAhead(2 * 3600 + 30);
  // The exit status outweighs the output: the third row prints a valid +01:00 but exits with 2, so
  // it is ignored without a parse error in the log. A successful run that prints nothing is
  // parsed, and does log one.
  const struct {
    const char* script;  // of the fake date
    bool logged;
  } cases[] = {
      {"echo '+15:00'; exit 0", true},
      {"echo abc; exit 0", true},
      {"echo '+01:00'; echo broken >&2; exit 2", false},
      {"exit 0", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.script);
    script("date", row.script);
    test_support::LogCapture log;
    const std::shared_ptr<SlurmTimeZone> timeZone = zone();
    ASSERT_FALSE(timeZone->initialize());
    // The lead of 2 hours and 30 seconds rounds to +02:00, so 12:00 becomes 10:00. The +01:00
    // printed by the failing `date` would have given 11:00.
    EXPECT_EQ(utc(*timeZone, "2026-03-01T12:00:00"), "2026-03-01T10:00:00");
    EXPECT_EQ(log.count(LogLevel::ERROR, {kDateError}), row.logged ? 1u : 0u);
  }

  boost::local_time::time_zone_ptr dateZone;
  script("date", "echo 'broken clock' >&2; exit 2");
  // Called directly because initialize() hides this error by going on to scontrol. The error code
  // is the exit status of `date`, and the description ends with its stderr text, line break
  // included.
  const core::Error error = SlurmTimeZone::getTzFromDate(&dateZone);
  EXPECT_EQ(error.getCode(), 2);
  EXPECT_EQ(error.getProperty("description"), "`date` command failed: broken clock\n");
}

// Here the difference is taken against the real clock, so the time the command needs shifts it a
// little. The rows at 44:30 and 45:30 stay half a minute from the 45-minute boundary, where the
// result changes from 30 minutes to an hour, to leave room for that.
TEST_F(SlurmTimeZoneCommands, ScontrolClockDifference) {
  const struct {
    long ahead;
    time_duration offset;
  } cases[] = {
      {5 * 3600 + 29 * 60 + 50, hours(5) + minutes(30)},
      {44 * 60 + 30, minutes(30)},
      {45 * 60 + 30, hours(1)},
      {-(3 * 3600 + 50 * 60), -hours(4)},
  };
  for (const auto& row : cases) {
    clusterAhead(row.ahead);
    time_duration offset;
    const core::Error error = SlurmTimeZone::getTzFromDiff(&offset);
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(offset, row.offset) << row.ahead;
  }
}

TEST_F(SlurmTimeZoneCommands, ScontrolFailuresFailTheStart) {
  // The fake `date` has no fragment in this test and exits with 1, so each start goes on to
  // scontrol. Its three failures stay distinct: empty output is logged and gives slurm code 3, a
  // failed command gives a system error with its exit status and a description, and an unreadable
  // time gives slurm code 1.
  const struct {
    const char* script;
    const char* name;
    int code;
    const char* description;
    bool logged;
  } cases[] = {
      {"exit 0", "slurm", 3, "", true},
      {"echo 'slurm_load_ctl_conf error' >&2; exit 1", "system", 1,
       "Could not retrieve Slurm cluster timezone.", false},
      {"echo 'Configuration data as of yesterday'; exit 0", "slurm", 1, "", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.script);
    script("scontrol", row.script);
    test_support::LogCapture log;
    const std::shared_ptr<SlurmTimeZone> timeZone = zone();
    const core::Error error = timeZone->initialize();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), row.name);
    EXPECT_EQ(error.getCode(), row.code);
    EXPECT_EQ(error.getProperty("description"), row.description);
    EXPECT_EQ(log.contains(LogLevel::ERROR, "Failed to retrieve `scontrol show config` response."),
              row.logged);
    // Until a start succeeds, times are taken as UTC.
    EXPECT_EQ(utc(*timeZone, "2026-03-01T12:00:00"), "2026-03-01T12:00:00");
  }
}

TEST_F(SlurmTimeZoneCommands, FailedRefreshKeepsTheOffset) {
  datePrints("+05:30");
  const std::shared_ptr<SlurmTimeZone> timeZone = zone();
  // Set before initialize(), so that the cycle it starts already runs at the short period instead
  // of the normal one.
  timeZone->setRefreshPeriodForTest(boost::posix_time::milliseconds(50));
  ASSERT_FALSE(timeZone->initialize());
  EXPECT_EQ(utc(*timeZone, "2026-03-01T12:00:00"), "2026-03-01T06:30:00");

  {
    // Capture begins before the tools are changed, so the first failed refresh cannot be missed.
    test_support::LogCapture log;
    // No scontrol fragment exists yet, so scontrol already fails while `date` is being switched. A
    // refresh that falls between these two lines therefore cannot pick up a different offset.
    script("date", "exit 1");
    script("scontrol", "exit 1");
    // Waiting for two errors, not one, shows that a failed refresh is followed by another attempt
    // and that the offset survives more than one failure.
    ASSERT_TRUE(testing_support::waitUntil(
        [&]() {
          return log.count(LogLevel::ERROR, {"Could not retrieve Slurm cluster timezone."}) >= 2;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(utc(*timeZone, "2026-03-01T12:00:00"), "2026-03-01T06:30:00");
  }

  // The cycle goes on after failures.
  datePrints("-08:00");
  // Polled because the new offset arrives from an I/O thread at the next refresh. At -08:00 the
  // same 12:00 becomes 20:00 UTC.
  EXPECT_TRUE(testing_support::waitUntil(
      [&]() { return utc(*timeZone, "2026-03-01T12:00:00") == "2026-03-01T20:00:00"; },
      std::chrono::seconds(60)));
}

TEST(SlurmTimeZoneTexts, AcceptedForms) {
  test_support::IoThreads io(1);
  // Never initialized, so the offset is zero and the expected UTC equals the text. The rows then
  // test parsing alone.
  const auto timeZone = std::make_shared<SlurmTimeZone>(io.context());
  // Unlike the two output readers, toUtc() does not trim: a blank at either end refuses the text.
  // After the seconds, the separator may be an "x" as well as a point, but digits must follow, and
  // those past microseconds are cut, not rounded: 1234567 gives .123456. Dates are checked against
  // the calendar, so February 29 passes in 2024 and fails in 2026, and hour 24 is refused.
  const struct {
    const char* text;
    const char* utc;  // nullptr: not-a-date-time
  } cases[] = {
      {"2026-03-01T12:00:00", "2026-03-01T12:00:00"},
      {"2026-03-01T12:00:00.25", "2026-03-01T12:00:00.250000"},
      {"2026-03-01T12:00:00x1234567", "2026-03-01T12:00:00.123456"},
      {"2024-02-29T23:59:59", "2024-02-29T23:59:59"},
      {"Unknown", nullptr},
      {"None", nullptr},
      {"", nullptr},
      {"2026-03-01", nullptr},
      {"2026-03-01T12:00", nullptr},
      {" 2026-03-01T12:00:00", nullptr},
      {"2026-03-01T12:00:00 ", nullptr},
      {"2026-03-01T12:00:00.", nullptr},
      {"2026-13-01T12:00:00", nullptr},
      {"2026-02-29T12:00:00", nullptr},
      {"2026-03-01T24:00:00", nullptr},
      {"2026-03-01T12:60:00", nullptr},
      {"0000-03-01T12:00:00", nullptr},
  };
  for (const auto& row : cases) {
    const ptime time = timeZone->toUtc(row.text);
    if (row.utc != nullptr) {
      EXPECT_EQ(boost::posix_time::to_iso_extended_string(time), row.utc) << row.text;
    } else {
      // Refusal is a value, not an error or exception, so callers have to check for
      // not-a-date-time before calculating with the result.
      EXPECT_TRUE(time.is_not_a_date_time()) << row.text;
    }
  }
}

TEST(SlurmTimeZoneRandomInput, ReadersNeverCrash) {
  test_support::IoThreads io(1);
  const auto timeZone = std::make_shared<SlurmTimeZone>(io.context());
  const ptime reference = time_from_string("2026-06-01 10:00:00");
  // Each reader has at least one acceptable seed, so small mutations stay near its accepted forms
  // and get past the first checks, which purely random bytes seldom do.
  const std::vector<std::string> seeds = {
      "2026-03-01T12:00:00.25", "+05:30\n", "-08:00",
      "Configuration data as of 2026-06-01T12:00:00\nAccountingStorageBackupHost = (null)\n"};
  const std::vector<std::string> tokens = {"T", ":", "-", "+", ".", "9999", "0", " ", "\t", "\n"};
  testing_support::forEachRandomInput(0x7153, [&](testing_support::RandomInput& input) {
    const std::string text =
        input.oneIn(4) ? input.bytes(48) : input.mutate(input.pick(seeds), tokens);
    const ptime time = timeZone->toUtc(text);
    // The result is either an ordinary time or not-a-date-time; the infinities, which are also
    // special values in Boost, must not come out. The other two results are dropped, because for
    // those readers only surviving the input matters.
    EXPECT_TRUE(time.is_not_a_date_time() || !time.is_special());
    boost::local_time::time_zone_ptr zone;
    (void)SlurmTimeZone::readDateOutput(text, &zone);
    time_duration offset;
    (void)SlurmTimeZone::readConfigOutput(text, reference, &offset);
  });
}

// The real `date` and scontrol of the test cluster: this machine's own zone.
TEST(SlurmTimeZoneCluster, RealToolsGiveThisMachinesZone) {
  VX_REQUIRE_SLURM();
  process_spawning::setDrastelPath(VX_DRASTEL);
  // Neither a fake tool directory nor a changed PATH is set here, so the machine's own `date` and
  // the cluster's scontrol answer.
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
  // The comparison with scontrol suits zones on whole or half hours only, since that path rounds;
  // an offset of +05:45 could not come back as itself.
  const time_duration local = core::date_time::localUtcOffset();

  boost::local_time::time_zone_ptr dateZone;
  ASSERT_FALSE(SlurmTimeZone::getTzFromDate(&dateZone));
  EXPECT_EQ(dateZone->base_utc_offset(), local);

  time_duration difference;
  const core::Error error = SlurmTimeZone::getTzFromDiff(&difference);
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(difference, local);

  test_support::IoThreads io(1);
  const auto timeZone = std::make_shared<SlurmTimeZone>(io.context());
  ASSERT_FALSE(timeZone->initialize());
  // The expected time uses the offset in force now, not the one valid on that March day. The zone
  // keeps one fixed offset and applies it to every date, so in a place with summer time the two
  // may differ by an hour.
  EXPECT_EQ(timeZone->toUtc("2026-03-01T12:00:00"),
            time_from_string("2026-03-01 12:00:00") - local);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
