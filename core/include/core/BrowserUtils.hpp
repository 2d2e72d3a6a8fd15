// Classifying a User-Agent text: browser family, minimum versions, supported browsers.

#ifndef CORE_BROWSER_UTILS_HPP
#define CORE_BROWSER_UTILS_HPP

#include <string>

namespace core::browser_utils {

// Words are looked for anywhere in the text, letter case significant. The version tests
// answer false when the family test fails or no version can be read: a browser whose
// version is unknown is not taken as old.
bool isChrome(const std::string& userAgent);
bool isFirefox(const std::string& userAgent);
bool isSafari(const std::string& userAgent);
bool isQtWebKit(const std::string& userAgent);

bool isChromeOlderThan(const std::string& userAgent, double version);
bool isFirefoxOlderThan(const std::string& userAgent, double version);
bool isSafariOlderThan(const std::string& userAgent, double version);

// Chrome 69, Firefox 68 or Safari 12.1 and later, or one of them with an unreadable version.
bool isSupportedBrowser(const std::string& userAgent);

}  // namespace core::browser_utils

#endif  // CORE_BROWSER_UTILS_HPP
