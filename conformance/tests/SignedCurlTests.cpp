// scripts/signed-curl against the launcher of the sample configuration: its signature and its
// "user-id" cookie are what the launcher accepts, and a request changed after signing is not.

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Util.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/TestSupport.hpp>

#include "SampleLauncher.hpp"
#include "TestPrograms.hpp"

namespace conformance_test {
namespace {

using test_support::LauncherRequest;
using test_support::LauncherResponse;

// The request headers curl printed with -v ("> Name: value").
std::vector<std::pair<std::string, std::string>> sentHeaders(const std::string& verbose) {
  // Keeps the order in which curl printed the headers, and repeated names stay as separate
  // entries.
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream lines(verbose);
  std::string line;
  while (std::getline(lines, line)) {
    // HTTP header lines end in CRLF and getline removes only the newline, so a carriage return
    // left here would become part of the value when the header is sent again.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::size_t colon = line.find(": ");
    // The request line, such as "> GET /v1/user HTTP/1.1", has no ": " and is skipped, as are
    // response lines, which curl marks with "<". In "> Date: x" the colon is at 6, so the name is
    // the 4 characters from 2.
    if (line.rfind("> ", 0) != 0 || colon == std::string::npos)
      continue;
    headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
  }
  return headers;
}

// One launcher serves the whole suite. A failed start is only recorded during suite setup; SetUp
// then fails each test with the saved output, and the test body does not run.
class SignedCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleLauncher(samplePaths());
    std::string output;
    started_ = sample_->start(&output);
    startOutput_ = new std::string(output);
  }
  static void TearDownTestSuite() {
    delete sample_;
    delete startOutput_;
    sample_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << *startOutput_; }

  static SampleLauncher* sample_;
  static bool started_;
  static std::string* startOutput_;
};

SampleLauncher* SignedCurl::sample_ = nullptr;
bool SignedCurl::started_ = false;
std::string* SignedCurl::startOutput_ = nullptr;

TEST_F(SignedCurl, TheLauncherTakesTheCallerFromItsCookie) {
  struct Case {
    std::vector<std::string> arguments;
    std::string username;
  };
  const std::string me = test_support::LauncherRunner::currentUserName();
  const std::vector<Case> cases{
      {{"GET", "/v1/user"}, me},
      {{"--user", "vx-bob", "GET", "/v1/user"}, "vx-bob"},
      // A name with bytes the cookie must percent-encode.
      {{"--user", "ann lee|x", "GET", "/v1/user"}, "ann lee|x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    // Standard error is joined so that a failing script's message appears in the assertion; on
    // success the same text is parsed as the JSON answer.
    const core::testing::ShellResult result = sample_->signedCurl(c.arguments, true);
    ASSERT_EQ(result.status, 0) << result.output;
    core::json::Object answer = testing_support::parseObject(result.output);
    EXPECT_EQ(answer["username"].getString(), c.username) << result.output;
  }
}

TEST_F(SignedCurl, ARequestChangedAfterSigningIsRefused) {
  const std::string body = "{\"cluster\":\"Local\"}";
  // Options for curl go after "--". The headers printed by -v arrive on standard error, hence the
  // true.
  const core::testing::ShellResult verbose =
      sample_->signedCurl({"GET", "/v1/user", body, "--", "-v"}, true);
  ASSERT_EQ(verbose.status, 0) << verbose.output;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string date;
  for (const auto& [name, value] : sentHeaders(verbose.output)) {
    // The cases below overwrite headers[0] as the Date, which relies on curl sending Date ahead of
    // the other two.
    if (name == "Date" || name == "X-VX-Message-Signature" || name == "Cookie")
      headers.emplace_back(name, value);
    if (name == "Date")
      date = value;
  }
  ASSERT_EQ(headers.size(), 3u) << verbose.output;

  const boost::posix_time::ptime sent = core::http::util::parseHttpDate(date);
  ASSERT_FALSE(sent.is_special()) << date;
  struct Case {
    std::string what;
    std::string body;
    std::string date;
    int status;
  };
  std::string changedBody = body;
  // Turns the last "l" of "Local" into "m". The body keeps its length and stays valid JSON, so the
  // signature is what no longer fits.
  changedBody[changedBody.size() - 3] ^= 1;
  // The first case shows that the captured headers are accepted when replayed. A Date one second
  // later is still recent, so its refusal points to the signature covering the Date, not to age.
  const std::vector<Case> cases{
      {"as signed", body, date, 200},
      {"one body byte changed", changedBody, date, 401},
      {"stale Date", body, core::http::util::httpDate(sent - boost::posix_time::hours(1)), 401},
      {"another current Date", body,
       core::http::util::httpDate(sent + boost::posix_time::seconds(1)), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherRequest request;
    request.uri = "/v1/user";
    // Keeps the runner from signing the request itself; the signature under test is the one
    // captured from curl.
    request.sign = false;
    request.body = c.body;
    request.headers = headers;
    request.headers[0].second = c.date;
    EXPECT_EQ(sample_->runner().send(request).status, c.status);
  }
}

TEST_F(SignedCurl, WrongUseIsReportedWithoutARequest) {
  struct Case {
    std::vector<std::string> arguments;
    std::string environment;
    int status;
    std::string message;
  };
  // Usage errors exit with 2: no path, a path without its leading slash, a curl option without
  // "--". A missing sample folder exits with 1.
  const std::vector<Case> cases{
      {{"GET"}, "", 2, "usage: scripts/signed-curl"},
      {{"GET", "v1/user"}, "", 2, "usage: scripts/signed-curl"},
      {{"GET", "/v1/user", "{}", "-v"}, "", 2, "usage: scripts/signed-curl"},
      {{"GET", "/v1/user"}, "VX_SAMPLE_DIR=/nonexistent ", 1, "no sample configuration in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string script = c.environment + samplePaths().sourceDir + "/scripts/signed-curl";
    // The script is run directly because signedCurl() always sets the real folder. A case with its
    // own environment text replaces that setting, and its trailing space separates the assignment
    // from the program path.
    if (c.environment.empty())
      script = "VX_SAMPLE_DIR=" + quote(sample_->folder()) + " " + script;
    for (const std::string& argument : c.arguments)
      script += " " + quote(argument);
    const core::testing::ShellResult result = core::testing::runShell(script + " 2>&1");
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace conformance_test
