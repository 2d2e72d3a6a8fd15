#include <core/RegexUtils.hpp>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>

namespace core::regex_utils {
namespace {

using log::LogLevel;
using test_support::LogCapture;

// The engine gives up on this pattern against a long run of x's and throws.
const char* const kExplosivePattern = "(x+x+)+y";
std::string explosiveText() {
  return std::string(40, 'x') + std::string(2000, 'a');
}

TEST(RegexMatch, FullMatchOnly) {
  boost::regex pattern("(\\d+)\\s+(.+)");
  std::string line = "4711 sleep 100";
  boost::smatch results;
  ASSERT_TRUE(match(line.cbegin(), line.cend(), results, pattern));
  boost::smatch engine;
  ASSERT_TRUE(boost::regex_match(line.cbegin(), line.cend(), engine, pattern));
  ASSERT_EQ(results.size(), engine.size());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].str(), engine[i].str()) << i;
  EXPECT_EQ(results[1].str(), "4711");
  EXPECT_EQ(results[2].str(), "sleep 100");

  std::string partial = "x 4711 sleep";
  EXPECT_FALSE(match(partial.cbegin(), partial.cend(), results, pattern));
}

TEST(RegexMatch, EngineExceptionIsReportedAndNoMatch) {
  LogCapture capture;
  std::string text = explosiveText();
  boost::smatch results;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(match(text.cbegin(), text.cend(), results, boost::regex(kExplosivePattern)));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(capture.count(LogLevel::WARNING,
                          {"caught exception emitted by boost::regex_match() [pattern='(x+x+)+y' "
                           "reason='The complexity of matching"}),
            1u);
  EXPECT_NE(err.find("Warning: caught exception emitted by boost::regex_match()"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\nPlease report this error to "), std::string::npos) << err;
}

TEST(RegexMatch, ReportPutsTheReasonOnOneLine) {
  LogCapture capture;
  ::testing::internal::CaptureStderr();
  detail::reportException("op()", boost::regex("a+"),
                          std::runtime_error("first\n\r\nsecond\nthird"));
  // An expression without a compiled pattern is reported with an empty pattern.
  detail::reportException("op()", boost::regex(), std::runtime_error("none"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(capture.count(LogLevel::WARNING, {"caught exception emitted by op() [pattern='a+' "
                                              "reason='first second third']"}),
            1u);
  EXPECT_EQ(capture.count(LogLevel::WARNING, {"[pattern='' reason='none']"}), 1u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
}

TEST(SearchText, CaseAndAnchoring) {
  struct Case {
    const char* text;
    const char* pattern;
    bool anchored;
    bool caseSensitive;
    bool expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "gmt", false, false, true},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "gmt", false, true, false},
      {"Sun, 06 Nov 1994 08:49:37 GMT", "GMT", false, true, true},
      // The pattern is used as given: an upper-case pattern never matches a lowered text.
      {"Sun, 06 Nov 1994 08:49:37 GMT", "GMT", false, false, false},
      {"Sun, 06 Nov 1994", "nov", true, false, false},
      {"Sun, 06 Nov 1994", "sun", true, false, true},
      {"Sun, 06 Nov 1994", "[a-z]{3}, \\d\\d", true, false, true},
      {"Sun, 06 Nov 1994", "\\d{4}", true, true, false},
      {"Sun, 06 Nov 1994", "\\d{4}", false, true, true},
      {"", "^$", true, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(searchText(c.text, boost::regex(c.pattern), c.anchored, c.caseSensitive), c.expected)
        << c.text << " / " << c.pattern << " anchored " << c.anchored << " case "
        << c.caseSensitive;
}

TEST(FilterString, AppliesFiltersInListOrder) {
  std::string output = "unchanged";
  std::vector<boost::iostreams::regex_filter> filters = {
      boost::iostreams::regex_filter(boost::regex("cat"), "dog"),
      boost::iostreams::regex_filter(boost::regex("dog"), "wolf"),
  };
  ASSERT_FALSE(filterString("cat and dog\ncat", filters, &output));
  EXPECT_EQ(output, "wolf and wolf\nwolf");

  ASSERT_FALSE(
      filterString("a-b-c", boost::iostreams::regex_filter(boost::regex("-"), "+"), &output));
  EXPECT_EQ(output, "a+b+c");

  ASSERT_FALSE(filterString("as it is", {}, &output));
  EXPECT_EQ(output, "as it is");
  ASSERT_FALSE(filterString("", filters, &output));
  EXPECT_EQ(output, "");
}

TEST(FilterString, EngineExceptionBecomesAnError) {
  LogCapture capture;
  std::string output = "unchanged";
  ::testing::internal::CaptureStderr();
  Error error =
      filterString(explosiveText(),
                   boost::iostreams::regex_filter(boost::regex(kExplosivePattern), "z"), &output);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_NE(error.getProperty("what").find("complexity"), std::string::npos);
  EXPECT_EQ(output, "unchanged");
  EXPECT_EQ(capture.count(LogLevel::WARNING, {"caught exception emitted by"}), 1u);

  EXPECT_TRUE(filterString("x", {}, nullptr));
}

}  // namespace
}  // namespace core::regex_utils
