#include <core/BrowserUtils.hpp>

#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::browser_utils {

namespace {

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// The first capture of `pattern` found in the text, read as a number, is below `version`.
// A capture that does not read as a number defaults to `version` itself, so it never counts
// as old.
bool versionBelow(const std::string& userAgent, const char* pattern, double version) {
  boost::regex expression;
  try {
    expression.assign(pattern, boost::regex::perl);
    boost::smatch found;
    if (!boost::regex_search(userAgent, found, expression))
      return false;
    double foundVersion = safe_convert::parseDoubleOr(found[1].str(), version);
    return foundVersion < version;
  } catch (const std::exception& e) {
    regex_utils::detail::reportException("boost::regex_search()", expression, e);
    return false;
  }
}

}  // namespace

bool isChrome(const std::string& userAgent) {
  return contains(userAgent, "Chrome");
}

bool isFirefox(const std::string& userAgent) {
  return contains(userAgent, "Firefox");
}

bool isSafari(const std::string& userAgent) {
  return !userAgent.empty() &&
         (contains(userAgent, "Safari") || contains(userAgent, "AppleWebKit")) &&
         !contains(userAgent, "Chrome");
}

bool isQtWebKit(const std::string& userAgent) {
  return contains(userAgent, "AppleWebKit") && contains(userAgent, "Qt");
}

bool isChromeOlderThan(const std::string& userAgent, double version) {
  return isChrome(userAgent) && versionBelow(userAgent, "(?:Chrome)/(\\d{1,4})", version);
}

bool isFirefoxOlderThan(const std::string& userAgent, double version) {
  return isFirefox(userAgent) && versionBelow(userAgent, "Firefox/(\\d{1,4})", version);
}

bool isSafariOlderThan(const std::string& userAgent, double version) {
  return isSafari(userAgent) && versionBelow(userAgent, "Version/(\\d{1,4}\\.\\d)", version);
}

bool isSupportedBrowser(const std::string& userAgent) {
  if (isChromeOlderThan(userAgent, 69) || isFirefoxOlderThan(userAgent, 68) ||
      isSafariOlderThan(userAgent, 12.1))
    return false;
  return isChrome(userAgent) || isFirefox(userAgent) || isSafari(userAgent);
}

}  // namespace core::browser_utils
