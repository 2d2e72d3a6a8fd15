// Version information with an injected clock and a release feed served on loopback.

#include <pannet/Api.hpp>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <testing/HttpTestServer.hpp>
#include <testing/ScopedEnv.hpp>
#include <tools_common/Errors.hpp>

#include "PannetTestSupport.hpp"

namespace pannet::api {
namespace {

using testing_support::ScopedEnvVar;
using TimePoint = std::chrono::system_clock::time_point;

// timegm reads the fields as UTC, where mktime would apply the zone of the machine and shift the
// day counts. Years count from 1900 and months from 0, so 2028-03-01 is stored as 128, 2, 1.
TimePoint utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The time is captured by value, so the clock stays valid after this call and gives the same
// moment on each use.
Clock at(TimePoint time) {
  return [time] { return time; };
}

// A release feed on a loopback port: the document and status it answers, and how often it was
// asked.
class Feed {
 public:
  std::string url() const { return server_.url("http", "/versions.json"); }
  // Set between requests only.
  void answer(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }
  int requests() const { return requests_; }

 private:
  void serve(const core::http::Request& request, core::http::Response* response) {
    // Other paths and methods get a 404 and are not counted, so a request to a wrong address shows
    // up as a missing one in the tests' counts.
    if (request.method() != "GET" || request.path() != "/versions.json") {
      response->setStatusCode(404);
      return;
    }
    ++requests_;
    response->setStatusCode(status_);
    response->setContentType("application/json");
    response->setBody(body_);
  }

  // Atomic because the handler raises it while serving and the test reads it from outside.
  std::atomic<int> requests_{0};
  int status_ = 200;
  std::string body_;
  // Last: it stops before the members its handler uses go.
  test_support::HttpTestServer server_{
      [this](const core::http::Request& request, core::http::Response* response) {
        serve(request, response);
      }};
};

// A text that does not parse is recorded as a failure together with the text itself, and the
// caller goes on with the object as it is.
core::json::Object answerOf(const std::optional<std::string>& lastCheck, const Clock& clock) {
  core::json::Object object;
  const std::string text = versionInfoJson(lastCheck, clock);
  EXPECT_FALSE(object.parse(text)) << text;
  return object;
}

TEST(VersionInfo, InstalledVersionAndSupportWindow) {
  Feed feed;
  ScopedEnvVar url("HALVERY_VERSION_CHECK_URL", feed.url().c_str());
  {
    ScopedEnvVar version("HALVERY_VERSION", nullptr);
    // No last check is given, which would normally make a request due, yet the count below stays
    // 0: without an installed version the feed is not asked. The support fields fall back to empty
    // text and -1 days.
    const core::json::Object answer = answerOf(std::nullopt, at(utc(2027, 1, 1)));
    EXPECT_EQ(answer.write(),
              R"({"halvery":{"product":"Halvery","version":"","build":"","patch":0,)"
              R"("supported_until":"","release_notes_url":"","days_until_support_end":-1},)"
              R"("editors":{"corvane":"","vexmoor_pro":"","vscode":"","jupyterlab":""},)"
              R"("latest":null})");
    EXPECT_EQ(feed.requests(), 0);
  }
  ScopedEnvVar version("HALVERY_VERSION", "2026.09.1+123.pro4");
  ScopedEnvVar editor("HALVERY_VSCODE_VERSION", "1.95.0");
  // The feed has a document ready, but every row passes "-1" as its last check, so the final count
  // of 0 shows that it is never fetched.
  feed.answer(200, R"({"artifacts":[{"version":"2026.09.1+200.pro1","date":"2026-10-01"}]})");
  struct Row {
    TimePoint now;
    // Sets how many days ahead the warning starts. With 30 days left, "10" silences it, while
    // "abc" is not a number and acts like no setting.
    const char* threshold;
    std::int64_t days;
    std::string warning;  // empty: no member
  };
  // Support for 2026.09 ends 2028-03-01. From 2027-01-01 that is 365 + 31 + 29 = 425 days, as 2028
  // is a leap year. Part days are cut toward zero: 30.5 gives 30, ten hours past the end still
  // gives 0, and two days and one hour past gives -2. The wording changes to EXPIRED only once the
  // number is negative.
  const std::vector<Row> rows = {
      {utc(2027, 1, 1), nullptr, 425, ""},
      // Between 30 and 31 days before the first of March 2028.
      {utc(2028, 1, 30, 12), nullptr, 30,
       "Version support ends in 30 days (2028-03-01). Please plan to upgrade soon."},
      {utc(2028, 1, 30, 12), "10", 30, ""},
      {utc(2028, 1, 30, 12), "abc", 30,
       "Version support ends in 30 days (2028-03-01). Please plan to upgrade soon."},
      {utc(2028, 3, 1, 10), nullptr, 0,
       "Version support ends in 0 days (2028-03-01). Please plan to upgrade soon."},
      {utc(2028, 3, 3, 1), nullptr, -2,
       "Version support has EXPIRED (ended 2028-03-01). Please upgrade immediately."},
  };
  for (const Row& row : rows) {
    ScopedEnvVar threshold("HALVERY_ADMIN_VERSION_EXPIRATION_WARNING_DAYS", row.threshold);
    core::json::Object answer = answerOf(std::string("-1"), at(row.now));
    core::json::Object halvery = answer["halvery"].getObject();
    // One variable feeds three members: "2026.09.1+123.pro4" gives the part before "+" as version,
    // the whole text as build, and the last number of the short form as patch.
    EXPECT_EQ(halvery["version"].getString(), "2026.09.1");
    EXPECT_EQ(halvery["build"].getString(), "2026.09.1+123.pro4");
    EXPECT_EQ(halvery["patch"].getInt(), 1);
    EXPECT_EQ(halvery["supported_until"].getString(), "2028-03-01");
    EXPECT_EQ(halvery["release_notes_url"].getString(),
              "https://docs.vexmoor.example/release-notes/#vexmoor-2026.09.1");
    EXPECT_EQ(halvery["days_until_support_end"].getInt64(), row.days);
    // Without a warning the member is missing altogether, not present with an empty text.
    EXPECT_EQ(halvery.hasMember("support_window_warning"), !row.warning.empty());
    if (!row.warning.empty()) {
      EXPECT_EQ(halvery["support_window_warning"].getString(), row.warning);
    }
    EXPECT_EQ(answer["editors"].getObject()["vscode"].getString(), "1.95.0");
  }
  EXPECT_EQ(feed.requests(), 0);
}

TEST(VersionInfo, FeedIsAskedAtMostHourlyAndOnlyForAnotherRelease) {
  Feed feed;
  ScopedEnvVar url("HALVERY_VERSION_CHECK_URL", feed.url().c_str());
  ScopedEnvVar version("HALVERY_VERSION", "2026.09.1+123.pro4");
  const TimePoint now = utc(2027, 1, 1);
  // The last check travels as decimal text in milliseconds since the epoch. It is computed from
  // the same fixed time as the clock, so the 59 and 60 minute rows are exact.
  const auto msAgo = [now](std::chrono::minutes ago) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>((now - ago).time_since_epoch())
            .count());
  };
  // The newer release stands first and the installed one second, so a result of 2026.12.0 shows
  // that the first artifact is the one used.
  feed.answer(200, R"({"artifacts":[{"version":"2026.12.0+1.pro1","date":"2026-12-10"},)"
                   R"({"version":"2026.09.1"}]})");
  struct Row {
    std::optional<std::string> lastCheck;
    bool fetches;
  };
  // A check exactly 60 minutes old is due again, one of 59 is not. "-1" switches the request off,
  // but it is a special value and not a rule for negatives: "-5" fetches, as do zero, empty text
  // and text that is no number.
  const std::vector<Row> rows = {
      {std::nullopt, true},
      {std::string("-1"), false},
      {msAgo(std::chrono::minutes(59)), false},
      {msAgo(std::chrono::minutes(60)), true},
      {std::string("x"), true},
      {std::string("0"), true},
      {std::string(""), true},
      {std::string("-5"), true},
  };
  for (const Row& row : rows) {
    // The feed counts across all rows, so each row looks at the difference.
    const int before = feed.requests();
    core::json::Object answer = answerOf(row.lastCheck, at(now));
    EXPECT_EQ(feed.requests() - before, row.fetches ? 1 : 0) << row.lastCheck.value_or("(none)");
    if (row.fetches) {
      // The notes link uses the short version, without "+1.pro1", while the version member keeps
      // the full text.
      EXPECT_EQ(answer["latest"].write(),
                R"({"version":"2026.12.0+1.pro1","release_notes_url":)"
                R"("https://docs.vexmoor.example/release-notes/#vexmoor-2026.12.0",)"
                R"("release_date":"2026-12-10"})");
    } else {
      EXPECT_TRUE(answer["latest"].isNull());
    }
  }

  struct Answer {
    int status;
    std::string body;
    std::string level;  // of the log line, empty for none
    std::string logged;
  };
  // In the first answer the leading artifact has another build suffix but the same short version
  // as the installed one, so nothing is shown, even with 2027.01.0 behind it. The other answers
  // are failures, and each must log its own line. The expected text for "not json" ends at the
  // colon, leaving out the parser's own words.
  const std::vector<Answer> answers = {
      // The first artifact is the installed release: nothing newer to show.
      {200, R"({"artifacts":[{"version":"2026.09.1+300.pro2"},{"version":"2027.01.0"}]})", "", ""},
      {404, "missing", "WARN",
       "Failed to fetch latest version info (HTTP error) [status: 404, url: " + feed.url() + "]"},
      {200, "", "WARN", "Empty response from version check URL"},
      {200, "not json", "ERROR",
       "Failed to fetch latest version info (configuration error) "
       "[error: failed to parse versions API response: "},
      {200, R"({"artifacts":[]})", "ERROR", "no artifacts found in versions API response"},
      {200, R"({"artifacts":[{"date":"x"}]})", "ERROR",
       "no version found in versions API response"},
  };
  for (const Answer& answer : answers) {
    feed.answer(answer.status, answer.body);
    pannet_test::LogLines lines;
    // No last check is passed, so every answer is really fetched and a null result comes from its
    // content, not from a skipped request.
    core::json::Object got = answerOf(std::nullopt, at(now));
    EXPECT_TRUE(got["latest"].isNull()) << answer.body;
    if (!answer.level.empty()) {
      EXPECT_TRUE(lines.has(answer.level, answer.logged)) << answer.body;
    }
  }
}

TEST(VersionInfo, FeedAddresses) {
  struct Row {
    std::string url;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"https://vexmoor.example/versions.json", ""},
      {"https://releases.vexmoor.example:8443/v?x=1", ""},
      {"https://evilvexmoor.example/v",
       "URL hostname must be vexmoor.example or subdomain, got: evilvexmoor.example"},
      {"https://VEXMOOR.example/v",
       "URL hostname must be vexmoor.example or subdomain, got: VEXMOOR.example"},
      {"http://localhost:1/v", ""},
      {"http://127.0.0.1/v", ""},
      {"http://[::1]:8/v", ""},
      {"HTTP://127.0.0.1/v", ""},
      {"http://example.org/v", "URL must use HTTPS scheme, got: http"},
      {"http://127.0.0.2/v", "URL must use HTTPS scheme, got: http"},
      {"ftp://vexmoor.example/v", "URL must use HTTPS scheme, got: ftp"},
      {"vexmoor.example/v", "URL must use HTTPS scheme, got: "},
      {"https://vexmoor.example/%zz", "invalid URL format: "},
      {"https://vexmoor.example:99999/", "invalid URL format: "},
  };
  for (const Row& row : rows) {
    const core::Error error = validateVersionCheckURL(row.url);
    // rfind with position 0 tests for a prefix, since the invalid URL messages go on with details
    // that the rows leave out.
    if (row.error.empty())
      EXPECT_FALSE(error) << row.url << ": " << tools::errorText(error);
    else
      EXPECT_EQ(tools::errorText(error).rfind(row.error, 0), 0u)
          << row.url << ": " << tools::errorText(error);
  }
  // Refused before anything is asked.
  ScopedEnvVar url("HALVERY_VERSION_CHECK_URL", "http://example.org/versions.json");
  // An installed version is needed here, because without one the feed would not be asked whatever
  // its address.
  ScopedEnvVar version("HALVERY_VERSION", "2026.09.1");
  pannet_test::LogLines lines;
  EXPECT_TRUE(answerOf(std::nullopt, at(utc(2027, 1, 1)))["latest"].isNull());
  EXPECT_TRUE(lines.has("WARN",
                        "Invalid version check URL [error: URL must use HTTPS scheme, "
                        "got: http, url: http://example.org/versions.json]"));
}

TEST(VersionInfo, VersionComponents) {
  struct Row {
    std::string text;
    int year, month, patch;
    std::string shortVersion;
  };
  // The year has exactly four digits, the month one or two, and the patch may not be missing. Text
  // that does not fit gives zeros and an empty short version, never a partial result: "2026.09"
  // does not even keep its year. The short version repeats the input as written, so "2026.9.12"
  // gains no leading zero.
  const std::vector<Row> rows = {
      {"2026.09.1+123.pro4", 2026, 9, 1, "2026.09.1"},
      {"2026.9.12", 2026, 9, 12, "2026.9.12"},
      {"2026.123.1", 0, 0, 0, ""},
      {"20261.09.1", 0, 0, 0, ""},
      {"v2026.09.1", 0, 0, 0, ""},
      {"2026.09", 0, 0, 0, ""},
      {"", 0, 0, 0, ""},
  };
  for (const Row& row : rows) {
    const VersionComponents c = parseVersionComponents(row.text);
    EXPECT_EQ(c.year, row.year) << row.text;
    EXPECT_EQ(c.month, row.month) << row.text;
    EXPECT_EQ(c.patch, row.patch) << row.text;
    EXPECT_EQ(c.shortVersion, row.shortVersion) << row.text;
  }
  // The end is the first day of the month 18 months after the release: 2026-09 gives 2028-03 and
  // 2026-06 gives 2027-12.
  EXPECT_EQ(calculateSupportEndDate(2026, 9), "2028-03-01");
  EXPECT_EQ(calculateSupportEndDate(2026, 6), "2027-12-01");
  // True means the two are the same release. Anything from "+" or "-" on is ignored, but the rest
  // is compared as text, so 09 and 9 differ.
  EXPECT_TRUE(compareShortVersions("2026.09.1+1", "2026.09.1-daily"));
  EXPECT_FALSE(compareShortVersions("2026.09.1", "2026.9.1"));
}

}  // namespace
}  // namespace pannet::api
