/*
 * Builds the version report for an installation: the installed version, how long it is supported,
 * the editor versions and, when a check is due, the release listed first in a web feed.
 * getVersionInfo drives the work, taking the time from the clock it is given and its inputs from
 * environment variables; toJson turns the result into text. fetchLatestVersionInfo validates the
 * feed address before connecting and separates three outcomes: a release, nothing to report, and
 * an error. Test mode replaces the feed with generated data. Nothing is remembered between calls,
 * so the caller supplies the time of the last check.
 */
#include <ctime>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <shared_core/json/Json.hpp>

#include <pannet/Api.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "BuildSettings.hpp"
#include "HttpExchange.hpp"
#include "JsonText.hpp"

namespace pannet::api {

namespace {

constexpr int kDefaultWarningDays = 90;
constexpr auto kFeedTimeLimit = std::chrono::seconds(10);

// An unset variable and one set to nothing look the same to callers. The null test is needed
// because a std::string must not be built from a null pointer.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Accepts a text only if all of it is a number: "90" and "+90" give 90, while "", "+", "90 " and a
// number too large for long long give nothing.
std::optional<long long> decimal(const std::string& text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (begin != end && *begin == '+')
    ++begin;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || stop != end)
    return std::nullopt;
  return value;
}

std::string isoDate(int year, int month, int day) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

// Midnight UTC of "YYYY-MM-DD", when the text is such a date.
std::optional<std::time_t> midnightUtc(const std::string& date) {
  int y = 0, m = 0, d = 0;
  char extra = 0;
  // The trailing %c detects leftovers: "2026-1-010" has ten characters too, but the day takes
  // "01", the last 0 lands in extra and the count becomes 4.
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  const std::time_t t = ::timegm(&tm);
  // timegm carries impossible dates over, turning 2026-02-30 into 2 March. Converting back and
  // comparing exposes this, so such a text is rejected.
  std::tm back{};
  ::gmtime_r(&t, &back);
  if (back.tm_year != tm.tm_year || back.tm_mon != m - 1 || back.tm_mday != d)
    return std::nullopt;
  return t;
}

// Today in the server's time zone plus `days`, as a date.
std::string localDate(std::chrono::system_clock::time_point now, int days) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The day may run past the end of the month; mktime normalises it. 20 January plus 30 days is
  // day 50 of January, which becomes 19 February.
  local.tm_mday += days;
  local.tm_hour = 12;  // clear of daylight-saving changes
  std::time_t shifted = ::mktime(&local);
  ::localtime_r(&shifted, &local);
  return isoDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The host is stored without the brackets of an IPv6 address. Port 0 stands for an address that
// names no port, and the target carries no fragment.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string target;  // path and query
};

// Splits an address into scheme, host, port and target, and refuses malformed text. It does not
// judge which schemes or hosts are acceptable; validateVersionCheckURL does that. An address
// without a scheme is returned with an empty one.
core::Result<ParsedUrl> parseUrl(const std::string& url) {
  auto fail = [&url](const std::string& why) {
    return core::unexpected(tools::newError("parse \"" + url + "\": " + why, ERROR_LOCATION));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");
  }
  // A percent sign must be followed by two hex digits, so "%4" at the end and "%zz" are both
  // refused. The length test comes first and keeps the two look-ahead reads inside the text.
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' &&
        (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(url[i + 2]))))
      return fail("invalid URL escape \"" + url.substr(i, 3) + "\"");
  }
  ParsedUrl parsed;
  const std::size_t colon = url.find(':');
  std::size_t rest = 0;
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool schemeChars = true;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = url[i];
      schemeChars = schemeChars && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                    c == '-' || c == '.');
    }
    if (schemeChars) {
      // The scheme is put in lower case so that later comparisons with "https" hold for any
      // spelling. The host keeps the spelling it was given.
      for (std::size_t i = 0; i < colon; ++i)
        parsed.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
      rest = colon + 1;
    }
  } else if (colon == 0) {
    return fail("missing protocol scheme");
  }
  if (url.compare(rest, 2, "//") == 0) {
    const std::size_t start = rest + 2;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    parsed.target = end == std::string::npos ? "/" : url.substr(end);
    // Drops user information. Searching from the right takes the last @ as the separator, so in
    // "a@b@h" the host is h.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
      authority = authority.substr(at + 1);
    std::string portText;
    // An IPv6 host contains colons itself, so the port can be looked for only after the closing
    // bracket: "[::1]:8080" gives host ::1 and port 8080.
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string::npos)
        return fail("missing ']' in host");
      parsed.host = authority.substr(1, close - 1);
      const std::string after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':')
        return fail("invalid port \"" + after + "\" after host");
      portText = after.empty() ? "" : after.substr(1);
    } else {
      const std::size_t portColon = authority.rfind(':');
      parsed.host = authority.substr(0, portColon);
      if (portColon != std::string::npos)
        portText = authority.substr(portColon + 1);
    }
    if (!portText.empty()) {
      auto port = decimal(portText);
      // The plus sign needs its own test because decimal accepts it. Values up to 65535 pass,
      // which also makes the narrowing to int lossless.
      if (!port || portText.front() == '+' || *port < 0 || *port > 65535)
        return fail("invalid port \":" + portText + "\" after host");
      parsed.port = static_cast<int>(*port);
    }
  } else {
    parsed.target = url.substr(rest);
  }
  // A fragment is not part of what is sent to a server, so it is cut from the target.
  if (const std::size_t hash = parsed.target.find('#'); hash != std::string::npos)
    parsed.target.resize(hash);
  return parsed;
}

std::string shortOf(const std::string& version) {
  return parseVersionComponents(version).shortVersion;
}

}  // namespace

// Reads year, month and patch from the front of a version and ignores what follows.
// "2026.05.1+218" gives 2026, 5, 1 and the short version "2026.05.1", with the zero of the month
// kept. If the pattern does not match, the components come back as constructed, with nothing
// partly filled in.
VersionComponents parseVersionComponents(const std::string& version) {
  VersionComponents components;
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max, int* out) {
    const std::size_t start = i;
    long long value = 0;
    // Capping the value at 1000000000 lets a patch number of any length be read without overflow
    // and still fit an int.
    while (i < version.size() && i - start < max && version[i] >= '0' && version[i] <= '9')
      value = std::min<long long>(value * 10 + (version[i++] - '0'), 1000000000);
    if (i - start < min)
      return false;
    *out = static_cast<int>(value);
    return true;
  };
  int year = 0, month = 0, patch = 0;
  // The order matters, since each step moves i forward. The length is tested before each dot is
  // read, and version[i++] steps over the dot. A five-digit year fails because its fifth digit
  // stands where the dot is expected.
  if (!digits(4, 4, &year) || i >= version.size() || version[i++] != '.' || !digits(1, 2, &month) ||
      i >= version.size() || version[i++] != '.' || !digits(1, std::string::npos, &patch))
    return components;
  components.year = year;
  components.month = month;
  components.patch = patch;
  components.shortVersion = version.substr(0, i);
  return components;
}

// Support ends on the first day of the month 18 months after the release month. Counting months
// from zero makes the year carry plain division: for 2026 and 5, 24312 + 4 + 18 = 24334, which is
// year 2027 with remainder 10, so 2027-11-01.
std::string calculateSupportEndDate(int year, int month) {
  const int months = year * 12 + (month - 1) + 18;
  return isoDate(months / 12, months % 12 + 1, 1);
}

// Tests for equality, not order, and ignores everything after the patch number. Two versions that
// both fail to parse have empty short versions and therefore count as equal.
bool compareShortVersions(const std::string& a, const std::string& b) {
  return shortOf(a) == shortOf(b);
}

std::string releaseNotesUrl(const std::string& shortVersion) {
  return detail::documentationSite() + "/release-notes/#vexmoor-" + shortVersion;
}

core::Error validateVersionCheckURL(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed)
    return tools::wrapAfter("invalid URL format: ", parsed.error(), ERROR_LOCATION);
  const std::string& domain = detail::versionFeedDomain();
  if (parsed->scheme == "https") {
    const std::string& host = parsed->host;
    // The length test asks for at least one character before the dot, and including the dot in the
    // comparison keeps lookalikes out. With domain "abc", host "x.abc" passes, while "xabc" is too
    // short and "xyabc" does not end in ".abc".
    const bool under =
        host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
    if (host != domain && !under)
      return tools::newError("URL hostname must be " + domain + " or subdomain, got: " + host,
                             ERROR_LOCATION);
    return core::Success();
  }
  // Plain http is accepted only for the local machine. The IPv6 form is compared without brackets
  // because parseUrl has removed them.
  if (parsed->scheme == "http" &&
      (parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "::1"))
    return core::Success();
  return tools::newError("URL must use HTTPS scheme, got: " + parsed->scheme, ERROR_LOCATION);
}

// Only whether the flag is empty matters here; fetchLatestVersionInfo does not contact the address
// it holds.
bool isTestMode() {
  return !flags::get().TestVersionCheckUrl.empty();
}

// Raises the patch number by one, so the result differs from the installed version: "2026.05.1"
// leads to "2026.05.2+999.build99". A version that does not parse is replaced by 2026.12.9 and so
// yields patch 10.
LatestVersionInfo generateTestVersionInfo(const std::string& currentVersion, const Clock& clock) {
  VersionComponents c = parseVersionComponents(currentVersion);
  if (c.year == 0 || c.month == 0) {
    c.year = 2026;
    c.month = 12;
    c.patch = 9;
  }
  char version[64];
  std::snprintf(version, sizeof version, "%d.%02d.%d+999.build99", c.year, c.month, c.patch + 1);
  char notes[64];
  std::snprintf(notes, sizeof notes, "%d.%02d.%d", c.year, c.month, c.patch + 1);
  return LatestVersionInfo{version, releaseNotesUrl(notes), localDate(clock(), 0)};
}

// An empty optional covers a disabled check, an unsuitable address, a failed request and an
// unchanged version. The error result is kept for a body that arrived but cannot be used, which
// getVersionInfo logs as an error instead of a warning.
core::Result<std::optional<LatestVersionInfo>> fetchLatestVersionInfo(
    const std::string& currentVersion, const Clock& clock) {
  const tools::log::Logger log = tools::log::Default();
  if (isTestMode()) {
    log.Info("Using test version data (build with test flag)",
             {tools::log::String("currentVersion", currentVersion)});
    return std::optional<LatestVersionInfo>(generateTestVersionInfo(currentVersion, clock));
  }
  const std::string url = environment("HALVERY_VERSION_CHECK_URL");
  if (url.empty()) {
    log.Debug("Version checking disabled (empty URL)");
    return std::optional<LatestVersionInfo>();
  }
  if (core::Error error = validateVersionCheckURL(url)) {
    log.Warn("Invalid version check URL", {tools::log::Err(error), tools::log::String("url", url)});
    return std::optional<LatestVersionInfo>();
  }
  // Dereferenced without a check because validateVersionCheckURL has just parsed the same text
  // successfully.
  const ParsedUrl parsed = *parseUrl(url);
  detail::HttpPeer peer;
  peer.host = parsed.host;
  peer.tls = parsed.scheme == "https";
  // The port falls back to the default of the scheme: 443 with TLS, 80 without.
  peer.port = parsed.port != 0 ? parsed.port : peer.tls ? 443 : 80;
  core::http::Request request;
  request.setMethod("GET");
  request.setUri(parsed.target);
  // The host as the address names it: with its port only when the address gives one.
  const std::string host =
      parsed.host.find(':') != std::string::npos ? "[" + parsed.host + "]" : parsed.host;
  request.setHeader("Host", parsed.port != 0 ? host + ":" + std::to_string(parsed.port) : host);
  // One limit for the whole exchange: connecting, the answer's head and its body.
  core::http::Response result;
  if (core::Error error =
          detail::exchange(peer, request, &result, kFeedTimeLimit, kFeedTimeLimit)) {
    log.Warn(
        "Failed to fetch latest version info (network error)",
        {tools::log::String("error", tools::errorText(error)), tools::log::String("url", url)});
    return std::optional<LatestVersionInfo>();
  }
  // Any status but 200 ends the check, so a redirect or a 204 is logged and treated as nothing to
  // report.
  if (result.statusCode() != 200) {
    log.Warn("Failed to fetch latest version info (HTTP error)",
             {tools::log::Int("status", result.statusCode()), tools::log::String("url", url)});
    return std::optional<LatestVersionInfo>();
  }
  if (result.body().empty()) {
    log.Warn("Empty response from version check URL", {tools::log::String("url", url)});
    return std::optional<LatestVersionInfo>();
  }
  core::json::Value document;
  if (core::Error error = document.parse(result.body()))
    return core::unexpected(
        core::Error(tools::kWrappedErrorName, tools::kWrappedErrorCode,
                    "failed to parse versions API response: " + detail::errorMessage(error), error,
                    ERROR_LOCATION));
  // Stays empty when the document is null, or when "artifacts" is missing or null, so these cases
  // share the "no artifacts found" error below. A value of another type gets its own message.
  core::json::Array artifacts;
  if (document.isObject()) {
    const core::json::Object object = document.getObject();
    auto member = object.find("artifacts");
    if (member != object.end()) {
      const core::json::Value value = (*member).getValue();
      if (value.isArray())
        artifacts = value.getArray();
      else if (!value.isNull())
        return core::unexpected(tools::newError(
            "failed to parse versions API response: \"artifacts\" is not a list", ERROR_LOCATION));
    }
  } else if (!document.isNull()) {
    return core::unexpected(tools::newError(
        "failed to parse versions API response: the document is not an object", ERROR_LOCATION));
  }
  if (artifacts.isEmpty())
    return core::unexpected(
        tools::newError("no artifacts found in versions API response", ERROR_LOCATION));
  std::string version;
  std::string date;
  // Only the first entry is considered, so the order of the feed decides. A null entry leaves the
  // version empty and ends in the "no version found" error.
  const core::json::Value first = artifacts[0];
  if (first.isObject()) {
    const std::string refused =
        detail::readTextMembers(first.getObject(), {{"version", &version}, {"date", &date}});
    if (!refused.empty())
      return core::unexpected(
          tools::newError("failed to parse versions API response: " + refused, ERROR_LOCATION));
  } else if (!first.isNull()) {
    return core::unexpected(tools::newError(
        "failed to parse versions API response: an artifact is not an object", ERROR_LOCATION));
  }
  if (version.empty())
    return core::unexpected(
        tools::newError("no version found in versions API response", ERROR_LOCATION));
  // An unchanged short version means there is nothing to announce, even if the build suffix
  // differs.
  if (compareShortVersions(version, currentVersion))
    return std::optional<LatestVersionInfo>();
  return std::optional<LatestVersionInfo>(
      LatestVersionInfo{version, releaseNotesUrl(shortOf(version)), date});
}

// Assembles the whole report and always returns one: a failed feed check is logged and just leaves
// Latest unset.
VersionInfoResponse getVersionInfo(const std::optional<std::string>& lastCheck,
                                   const Clock& clock) {
  const tools::log::Logger log = tools::log::Default();
  const auto now = clock();
  const std::string installed = environment("HALVERY_VERSION");
  const VersionComponents components = parseVersionComponents(installed);
  std::string supportedUntil;
  // An installed version that does not parse leaves the end date empty. midnightUtc then returns
  // nothing, so no warning is made and the day count stays at -1.
  if (components.year >= 1 && components.month >= 1)
    supportedUntil = calculateSupportEndDate(components.year, components.month);
  if (isTestMode()) {
    // Thirty days lies within the default warning period of 90, so the "ends in" message appears
    // without further settings.
    supportedUntil = localDate(now, 30);
    log.Info("Test mode: overriding support end date",
             {tools::log::String("supportedUntil", supportedUntil)});
  }
  long long days = -1;
  std::string warning;
  if (auto end = midnightUtc(supportedUntil)) {
    const double hours = std::chrono::duration<double, std::ratio<3600>>(
                             std::chrono::system_clock::from_time_t(*end) - now)
                             .count();
    // Truncation goes toward zero, so the count stays 0 throughout the end date. At 18:00 UTC that
    // day, -18 / 24 = -0.75 gives 0; 24 hours after its midnight the result is -1 and the version
    // counts as expired.
    days = static_cast<long long>(std::trunc(hours / 24));
    auto threshold = decimal(environment("HALVERY_ADMIN_VERSION_EXPIRATION_WARNING_DAYS"));
    // A missing or unreadable setting means 90 days. A setting of 0 limits the advance warning to
    // a count of 0, and a negative one switches it off; the expiry message does not depend on it.
    const long long warnWithin = threshold ? *threshold : kDefaultWarningDays;
    if (days < 0)
      warning =
          "Version support has EXPIRED (ended " + supportedUntil + "). Please upgrade immediately.";
    else if (days <= warnWithin)
      warning = "Version support ends in " + std::to_string(days) + " days (" + supportedUntil +
                "). Please plan to upgrade soon.";
  }

  VersionInfoResponse response;
  response.Halvery.Version = components.shortVersion;
  response.Halvery.Build = installed;
  response.Halvery.Patch = components.patch;
  response.Halvery.SupportedUntil = supportedUntil;
  if (!components.shortVersion.empty())
    response.Halvery.ReleaseNotesUrl = releaseNotesUrl(components.shortVersion);
  response.Halvery.SupportWindowWarning = warning;
  response.Halvery.DaysUntilSupportEnd = days;
  response.Editors.Corvane = environment("HALVERY_CORVANE_VERSION");
  response.Editors.VexmoorPro = environment("HALVERY_VEXMOOR_PRO_VERSION");
  response.Editors.VsCode = environment("HALVERY_VSCODE_VERSION");
  response.Editors.JupyterLab = environment("HALVERY_JUPYTERLAB_VERSION");

  // The feed is consulted unless lastCheck speaks against it. An absent, empty, unreadable or zero
  // value therefore leads to a check, while -1 turns it off.
  bool consult = true;
  if (lastCheck && !lastCheck->empty()) {
    if (auto milliseconds = decimal(*lastCheck)) {
      if (*milliseconds == -1)
        consult = false;
      else if (*milliseconds > 0)
        consult = std::chrono::system_clock::to_time_t(now) - *milliseconds / 1000 >= 3600;
    }
  }
  // Without an installed version there is nothing to compare the feed with, so no request is made.
  if (consult && !installed.empty()) {
    auto fetched = fetchLatestVersionInfo(installed, clock);
    if (!fetched)
      log.Error("Failed to fetch latest version info (configuration error)",
                {tools::log::Err(fetched.error())});
    else
      response.Latest = *fetched;
  }
  return response;
}

}  // namespace pannet::api

namespace pannet::api {

// The member names are what readers of the answer depend on. The warning is left out when empty,
// while "latest" is always present and is null when there is no release to report.
std::string VersionInfoResponse::toJson() const {
  core::json::Object halvery;
  halvery["product"] = Halvery.Product;
  halvery["version"] = Halvery.Version;
  halvery["build"] = Halvery.Build;
  halvery["patch"] = Halvery.Patch;
  halvery["supported_until"] = Halvery.SupportedUntil;
  halvery["release_notes_url"] = Halvery.ReleaseNotesUrl;
  if (!Halvery.SupportWindowWarning.empty())
    halvery["support_window_warning"] = Halvery.SupportWindowWarning;
  halvery["days_until_support_end"] = static_cast<std::int64_t>(Halvery.DaysUntilSupportEnd);
  core::json::Object editors;
  editors["corvane"] = Editors.Corvane;
  editors["vexmoor_pro"] = Editors.VexmoorPro;
  editors["vscode"] = Editors.VsCode;
  editors["jupyterlab"] = Editors.JupyterLab;
  core::json::Object answer;
  answer["halvery"] = halvery;
  answer["editors"] = editors;
  if (Latest) {
    core::json::Object latest;
    latest["version"] = Latest->Version;
    latest["release_notes_url"] = Latest->ReleaseNotesUrl;
    latest["release_date"] = Latest->ReleaseDate;
    answer["latest"] = latest;
  } else {
    answer["latest"] = core::json::Value();
  }
  return answer.write();
}

std::string versionInfoJson(const std::optional<std::string>& lastCheck, const Clock& clock) {
  return getVersionInfo(lastCheck, clock).toJson();
}

}  // namespace pannet::api
