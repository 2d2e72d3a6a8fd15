/*
 * Checks how user agent strings are sorted into browser families and compared with the oldest
 * versions supported. Small builders put a version into an otherwise fixed agent string, so a
 * table row differs only in what it is about. The families are checked first, then the version
 * limits that build on them.
 */
#include <core/BrowserUtils.hpp>

#include <string>

#include <gtest/gtest.h>

namespace core::browser_utils {
namespace {

// This agent names Chrome and Safari as well as Edg; it has to count as Chrome and not as Safari.
const std::string kEdge =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
std::string chrome(const std::string& version) {
  return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         version + " Safari/537.36";
}
std::string firefox(const std::string& version) {
  return "Mozilla/5.0 (X11; Linux x86_64; rv:" + version + ") Gecko/20100101 Firefox/" + version;
}
std::string safari(const std::string& version) {
  // The version under test stands after "Version/"; the number after "Safari/" stays at 605.1.15
  // whatever is passed in.
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_4) AppleWebKit/605.1.15 (KHTML, like "
         "Gecko) Version/" +
         version + " Safari/605.1.15";
}
const std::string kQtDesktop =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/538.1 (KHTML, like Gecko) HalveryDesktop "
    "Qt/5.15.2 Safari/538.1";

TEST(BrowserUtils, Families) {
  // More than one flag can be true: the Qt desktop agent is both Safari and Qt WebKit. "Qt/5 only"
  // shows that Qt without AppleWebKit is not enough, and the lower-case row that matching respects
  // case.
  struct Case {
    std::string agent;
    bool chrome, firefox, safari, qtWebKit;
  } cases[] = {
      {kEdge, true, false, false, false},
      {chrome("69.0.3497.100"), true, false, false, false},
      {firefox("68.0"), false, true, false, false},
      {safari("12.1"), false, false, true, false},
      {kQtDesktop, false, false, true, true},
      {"AppleWebKit/605", false, false, true, false},
      {"Qt/5 only", false, false, false, false},
      {"", false, false, false, false},
      {"chrome firefox safari applewebkit qt", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isChrome(c.agent), c.chrome) << c.agent;
    EXPECT_EQ(isFirefox(c.agent), c.firefox) << c.agent;
    EXPECT_EQ(isSafari(c.agent), c.safari) << c.agent;
    EXPECT_EQ(isQtWebKit(c.agent), c.qtWebKit) << c.agent;
  }
}

TEST(BrowserUtils, Versions) {
  // A known family with no readable version counts as supported, as in "Chrome/", but an agent of
  // no known family, such as curl, does not.
  struct Case {
    std::string agent;
    bool supported;
  } cases[] = {
      {kEdge, true},
      {chrome("68.0.3440.106"), false},
      {chrome("69.0.3497.100"), true},
      {"Mozilla/5.0 AppleWebKit/537.36 Chrome Safari/537.36", true},
      {"Chrome/", true},
      {firefox("67.0"), false},
      {firefox("68.0"), true},
      {safari("12.0"), false},
      {safari("12.1"), true},
      {safari("16.4"), true},
      {safari("12.10"), true},
      {safari("11.1.2"), false},
      // A Safari whose version cannot be read is not taken as old.
      {"Mozilla/5.0 AppleWebKit/605.1.15 Safari/605.1.15", true},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", false},
      {"curl/8.4.0", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSupportedBrowser(c.agent), c.supported) << c.agent;

  EXPECT_TRUE(isChromeOlderThan(chrome("68.0"), 69));
  EXPECT_FALSE(isChromeOlderThan(chrome("69.0"), 69));
  // The comparison holds only within its own family: Firefox 1.0 is below 69 but is not an old
  // Chrome.
  EXPECT_FALSE(isChromeOlderThan(firefox("1.0"), 69));
  EXPECT_TRUE(isFirefoxOlderThan(firefox("67.0"), 68));
  EXPECT_FALSE(isFirefoxOlderThan(chrome("1.0"), 68));
  EXPECT_TRUE(isSafariOlderThan(safari("12.0"), 12.1));
  // A version equal to the limit is not older, so the number read from the text must not come out
  // below the literal it is compared with.
  EXPECT_FALSE(isSafariOlderThan(safari("12.10"), 12.1));
  EXPECT_TRUE(isSafariOlderThan(safari("12.10"), 12.11));
  // The Edge agent has a "Safari/" part, yet even a limit of 1000 does not make it an old Safari.
  EXPECT_FALSE(isSafariOlderThan(kEdge, 1000));
}

}  // namespace
}  // namespace core::browser_utils
