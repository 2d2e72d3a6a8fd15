// The launcher's shared helpers: job ids as the REST API shows them, the expiry durations,
// number text, the descriptor monitor's arithmetic on the real /proc/self/fd, the optional
// file check on real files and modes, and the server user's environment.

#include <launcher_protocol/LauncherUtils.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>
#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>

namespace job_launcher::util {
namespace {

namespace pt = boost::posix_time;
using core::log::LogLevel;
using test_support::LogCapture;

// ---- Job ids ------------------------------------------------------------------------------

TEST(JobIds, EncodeAndDecodeBothWays) {
  // Each row is checked in both directions, so `encoded` is the expected output of encodeJobId and
  // also the input of decodeJobId.
  struct Case {
    const char* cluster;
    const char* jobId;
    const char* encoded;
  };
  // The encoded text is Base64 of cluster, colon and job id. Decoding splits at the first colon,
  // so "Local:a:b" gives back "Local" and "a:b". An empty job id is still valid, because "Local:"
  // has its colon.
  const std::vector<Case> cases = {
      {"Local", "17", "TG9jYWw6MTc="},
      {"slurm", "1234", "c2x1cm06MTIzNA=="},
      // The Base64 text is TG9jYWw6Pz8/; "/" would split a URL path.
      {"Local", "???", "TG9jYWw6Pz8-"},
      {"Local", "a:b", "TG9jYWw6YTpi"},
      {"Local", "", "TG9jYWw6"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    std::string encoded;
    ASSERT_TRUE(encodeJobId(c.cluster, c.jobId, &encoded)) << c.jobId;
    EXPECT_EQ(encoded, c.encoded);
    std::string cluster, jobId;
    ASSERT_TRUE(decodeJobId(c.encoded, &cluster, &jobId)) << c.encoded;
    EXPECT_EQ(cluster, c.cluster);
    EXPECT_EQ(jobId, c.jobId);
  }
  // A successful round trip must log nothing, in either direction.
  EXPECT_TRUE(log.empty());
}

// A decode that fails returns false, logs at error level and writes neither output, so a caller's
// earlier values survive.
TEST(JobIds, DecodeFailuresAreLoggedAndLeaveOutputsAlone) {
  struct Case {
    const char* encoded;
    const char* logged;
  };
  // The first two rows decode well but hold no colon: "YWJj" is "abc", and empty input is empty
  // text. The others fail as Base64: characters outside the alphabet, nine characters where groups
  // of four are needed, and padding in the middle.
  const std::vector<Case> cases = {
      {"YWJj", "Decoded Job ID is invalid: abc"},
      // The logger trims the trailing blank of the line.
      {"", "Decoded Job ID is invalid:"},
      {"not base64!", ""},
      {"TG9jYWw6M", ""},
      {"TG9j=Yw6", ""},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps an error logged by an earlier row from satisfying this one.
    LogCapture log;
    std::string cluster = "before", jobId = "before";
    EXPECT_FALSE(decodeJobId(c.encoded, &cluster, &jobId)) << c.encoded;
    EXPECT_EQ(cluster, "before") << c.encoded;
    EXPECT_EQ(jobId, "before") << c.encoded;
    EXPECT_TRUE(log.contains(LogLevel::ERROR, c.logged)) << c.encoded;
  }
}

// ---- Durations ----------------------------------------------------------------------------

TEST(ExpiryDurations, HoursToWholeSeconds) {
  struct Case {
    float hours;
    long seconds;
  };
  // Hours are multiplied by 3600 and rounded to the nearest second, so 0.0001 h is 0.36 s and
  // becomes 0. Negative and NaN inputs give zero, and the top is held at 4294967295, the largest
  // unsigned 32-bit value.
  const std::vector<Case> cases = {
      {24.0f, 86400},
      {0.5f, 1800},
      {0.0001f, 0},
      {0.0f, 0},
      {1.0f / 7200.0f, 1},  // 0.5 s rounds away from zero
      {-3.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1193046.5f, 4294967295L},  // 4294967400 s saturates
      {std::numeric_limits<float>::infinity(), 4294967295L},
      {std::numeric_limits<float>::max(), 4294967295L},
  };
  for (const Case& c : cases) {
    pt::time_duration duration = hoursToDuration(c.hours);
    EXPECT_EQ(duration, pt::seconds(c.seconds)) << c.hours;
    // The total is also compared in microseconds, computed here in 64 bits: 24 h is 86400000000,
    // already more than 32 bits can hold.
    EXPECT_EQ(duration.total_microseconds(), c.seconds * 1000000LL) << c.hours;
  }
}

// Intervals are held between 30 seconds and one hour, both inclusive. One microsecond outside
// either bound is enough to be pulled back to it, and the infinities land on the nearer bound.
TEST(ExpiryDurations, CheckIntervalIsBounded) {
  struct Case {
    const char* name;
    pt::time_duration interval;
    pt::time_duration expected;
  };
  const std::vector<Case> cases = {
      {"10 s", pt::seconds(10), pt::seconds(30)},
      {"negative", pt::seconds(-5), pt::seconds(30)},
      {"30 s", pt::seconds(30), pt::seconds(30)},
      {"just under 30 s", pt::microseconds(29999999), pt::seconds(30)},
      {"10 min", pt::minutes(10), pt::minutes(10)},
      {"1 h", pt::hours(1), pt::hours(1)},
      {"just over 1 h", pt::hours(1) + pt::microseconds(1), pt::hours(1)},
      {"24 h", pt::hours(24), pt::hours(1)},
      {"+infinity", pt::time_duration(pt::pos_infin), pt::hours(1)},
      {"-infinity", pt::time_duration(pt::neg_infin), pt::seconds(30)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clampCheckInterval(c.interval), c.expected) << c.name;

  // Not-a-date-time has no place between the bounds and passes through unchanged, so a caller can
  // still receive it.
  EXPECT_TRUE(clampCheckInterval(pt::time_duration(pt::not_a_date_time)).is_not_a_date_time());
}

// ---- Number text --------------------------------------------------------------------------

TEST(NumberText, TrailingZerosAreTrimmedAfterAPoint) {
  // Zeros go only when the text has a point, then the point itself goes if nothing follows it:
  // "4.000000" becomes "4", while "1000" keeps its zeros.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.000", "0"},      {"1.250", "1.25"}, {"1000", "1000"},         {"100", "100"},
      {"2.500000", "2.5"}, {"4.000000", "4"}, {"0.123457", "0.123457"}, {"", ""},
      {"10.", "10"},       {".", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(trimTrailingZeros(text), expected) << text;
}

// ---- Descriptor monitor -------------------------------------------------------------------

TEST(DescriptorMonitor, CountsTheRealDescriptors) {
  // Later counts are compared with this one, so descriptors already open in the test process do
  // not matter.
  const int before = countOpenFileDescriptors();
  ASSERT_GT(before, 0);
  std::vector<int> descriptors;
  for (int i = 1; i <= 3; ++i) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    descriptors.insert(descriptors.end(), pipeEnds, pipeEnds + 2);
    // A pipe opens two descriptors, so the count rises to before + 2, + 4 and + 6.
    EXPECT_EQ(countOpenFileDescriptors(), before + 2 * i);
  }
  for (int fd : descriptors)
    ::close(fd);
  EXPECT_EQ(countOpenFileDescriptors(), before);
}

TEST(DescriptorMonitor, ApproachingTheLimit) {
  const core::system::RLimitType unlimited = RLIM_INFINITY;
  struct Case {
    long count;
    core::system::RLimitType limit;
    double ratio;
    bool expected;
  };
  // The threshold is limit times ratio, inclusive: 1024 * 0.85 is 870.4, so 870 is below and 871
  // is not, while 1024 * 0.75 is exactly 768. A zero limit is never approached, even by a count of
  // 0 at ratio 0.0, where a bare comparison would say yes.
  const std::vector<Case> cases = {
      {870, 1024, 0.85, false}, {871, 1024, 0.85, true},
      {1024, 1024, 0.85, true}, {768, 1024, 0.75, true},
      {767, 1024, 0.75, false}, {5000, 0, 0.85, false},
      {0, 0, 0.0, false},       {1L << 40, unlimited, 0.85, false},
      {-1, 1024, 0.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isApproachingLimit(c.count, c.limit, c.ratio), c.expected)
        << c.count << " of " << c.limit << " at " << c.ratio;
}

// The first argument is whether the limit was near at the last check, the second whether it is
// near now. Only a change yields a message state, so staying near the limit does not warn again.
TEST(DescriptorMonitor, WarningSteps) {
  EXPECT_EQ(nextLimitWarningState(false, false), LimitWarningNone);
  EXPECT_EQ(nextLimitWarningState(false, true), LimitWarningWarn);
  EXPECT_EQ(nextLimitWarningState(true, true), LimitWarningNone);
  EXPECT_EQ(nextLimitWarningState(true, false), LimitWarningRecovered);
  // The numeric value is pinned too, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(LimitWarningRecovered), 2);
}

// A soft limit of 0 is a real value and prints as 0. Only the false flag gives "unavailable", and
// then the numbers passed are ignored.
TEST(DescriptorMonitor, ResourceLimitText) {
  EXPECT_EQ(formatResourceLimit("files", true, 1024, RLIM_INFINITY),
            "files(soft=1024, hard=unlimited)");
  EXPECT_EQ(formatResourceLimit("core", true, 0, RLIM_INFINITY), "core(soft=0, hard=unlimited)");
  EXPECT_EQ(formatResourceLimit("processes", true, 63432, 63432),
            "processes(soft=63432, hard=63432)");
  EXPECT_EQ(formatResourceLimit("files", false, 1024, 1024), "files(unavailable)");
}

// ---- Optional files -----------------------------------------------------------------------

void writeFile(const std::string& path, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode changes.
  std::ofstream(path) << "x\n";
  // chmod sets the exact mode, which creation alone would not, since the umask applies there.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(OptionalFiles, MissingAndReadable) {
  testing_support::TempDir dir;
  writeFile(dir.file("readable"), 0644);
  struct Case {
    std::string path;
    FileAccess expected;
  };
  const std::vector<Case> cases = {
      {"", FileAccessMissing},
      {dir.file("absent"), FileAccessMissing},
      {dir.file("absent/below"), FileAccessMissing},
      {dir.file("readable/below"), FileAccessMissing},  // ENOTDIR
      {dir.file("readable"), FileAccessReadable},
      {dir.str(), FileAccessReadable},
  };
  for (const Case& c : cases) {
    // The error starts out set, so the check below proves that a missing or readable path clears
    // it.
    core::Error error = core::systemError(EIO, ERROR_LOCATION);
    EXPECT_EQ(checkFileAccess(core::FilePath(c.path), &error), c.expected) << c.path;
    EXPECT_FALSE(error) << c.path;
  }
}

TEST(OptionalFiles, ErrorsOtherThanMissingComeBack) {
  testing_support::TempDir dir;
  // A path longer than PATH_MAX cannot be checked at all.
  std::string path = dir.str();
  // Each added component is 200 characters, under the usual 255 limit for one name, so it is the
  // length of the whole path that fails.
  while (path.size() <= PATH_MAX)
    path += "/" + std::string(200, 'd');
  core::Error error;
  EXPECT_EQ(checkFileAccess(core::FilePath(path), &error), FileAccessError);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENAMETOOLONG);
  // The error output is optional: with a null pointer the result is the same.
  EXPECT_EQ(checkFileAccess(core::FilePath(path), nullptr), FileAccessError);
}

TEST(OptionalFiles, UnreadableForAnotherUser) {
  testing_support::TempDir dir;
  writeFile(dir.file("secret"), 0600);
  writeFile(dir.file("public"), 0644);
  // Another account needs search permission on the directory to reach either file; without it the
  // file modes would not be what is tested.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  auto check = [&dir]() {
    core::Error error;
    int secret = checkFileAccess(core::FilePath(dir.file("secret")), &error);
    // An unreadable file is a result and not an error; 90 marks the case where an error was set.
    if (error)
      return 90;
    int open = checkFileAccess(core::FilePath(dir.file("public")), &error);
    // Both results are packed into one number, the tens digit for the 0600 file and the units
    // digit for the 0644 one. The expected 13 therefore depends on the numeric values of
    // FileAccess.
    return secret * 10 + open;
  };
  if (::geteuid() == 0) {
    VX_REQUIRE_ACCOUNT("vx-bob");
    // Root reads everything; the check only means something for an ordinary account.
    EXPECT_EQ(core::testing::runAsUser("vx-bob", check), 13);
  } else {
    EXPECT_EQ(check(), 13);
  }
}

// ---- The server user's environment --------------------------------------------------------

TEST(ServerUserEnvironment, HomeOnlyWhenItExists) {
  testing_support::TempDir dir;
  using Options = core::system::Options;
  EXPECT_EQ(
      userEnvironment("vexmoor-server", core::FilePath(dir.str())),
      (Options{{"USER", "vexmoor-server"}, {"LOGNAME", "vexmoor-server"}, {"HOME", dir.str()}}));
  // A home that does not exist, or an empty path as below, leaves HOME out altogether; USER and
  // LOGNAME are still given.
  EXPECT_EQ(userEnvironment("vexmoor-server", core::FilePath(dir.file("absent"))),
            (Options{{"USER", "vexmoor-server"}, {"LOGNAME", "vexmoor-server"}}));
  EXPECT_EQ(userEnvironment("vexmoor-server", core::FilePath()),
            (Options{{"USER", "vexmoor-server"}, {"LOGNAME", "vexmoor-server"}}));
}

TEST(ServerUserEnvironment, SetInAChildReachesItsChildren) {
  testing_support::TempDir dir;
  // The variables are set inside the child, so the environment of the test process stays as it was
  // for other tests.
  auto result = core::testing::runInChild([&dir](int out) {
    for (const auto& [name, value] : userEnvironment("vx-server", core::FilePath(dir.str())))
      core::system::setenv(name, value);
    // The shell expands the names itself, which shows that the values were inherited and not
    // merely stored in the child.
    core::testing::ShellResult shell = core::testing::runShell("echo \"$USER|$LOGNAME|$HOME\"");
    core::testing::writeText(out, shell.output);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  // The final newline comes from echo.
  EXPECT_EQ(result.output, "vx-server|vx-server|" + dir.str() + "\n");
}

}  // namespace
}  // namespace job_launcher::util
