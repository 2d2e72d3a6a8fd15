// The admin API's handlers and what they share: the request and response as handlers see them,
// the JSON and error answers, the pipeline that loads, merges and validates the configuration
// for each request, the translation of launcher reload errors, and version information.

#ifndef PANNET_API_HPP
#define PANNET_API_HPP

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <http_server/ServiceFront.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <pannet/LauncherClient.hpp>
#include <pannet/Schema.hpp>
#include <pannet/ValidationErrors.hpp>
#include <pannet/Values.hpp>

namespace pannet::flags {

// Fixed when the program is built: a development build, and the version test mode (on when
// the text is not empty; it is not used as an address).
struct BuildFlags {
  bool DEV = false;
  std::string TestVersionCheckUrl;
};

// Set by the program before it serves; read by every request.
void set(BuildFlags flags);
const BuildFlags& get();

}  // namespace pannet::flags

namespace pannet::api {

// A request and its answer as handlers see them: those of the service front. The decoded
// path routes; a router notes in `pattern` the route it matched.
using Request = core::http::service::Request;
using Response = core::http::service::Response;

using Handler = std::function<void(const Request&, Response&)>;

// Content-Type application/json, the status, the data.
void writeResponse(const std::string& data, Response& w, int status);
// Logs "Error processing request" and answers {"level":"error","type":"any","message":...}.
void writeErrorResponse(const core::Error& error, const Request& r, Response& w, int status);
// ERROR with the attributes error, method and path (the matched route pattern).
void logErrorMessage(const std::string& message, const core::Error& error, const Request& r);

// {"level":...,"type":...,"message":...}
std::string validationErrorJson(const values::validation_errors::ValidationError& error);

// One finding for the launcher's errors: a line "When reloading cluster '<c>': <message>" per
// error; the kind of all of them (launcher_load, launcher_validate, launcher_save) or
// launcher_generic when they differ or one is not known; level warning for launcher_save.
values::validation_errors::ValidationError translateReloadErrors(
    const std::vector<launcherclient::ReloadError>& errors);

// The next step of the values pipeline, run on the merged and validated configuration.
using ConfigApiHandler =
    std::function<core::Error(const schema::SectionSchemaPtr& schema, values::Config& config)>;

// Loads the configuration; a POST merges its body into it, a GET validates it; then the next
// step (when there is one) and the answer: the root section, 200, or 400 when a POST did not
// validate.
Handler validateMiddleware(ConfigApiHandler next);

// ---- Version information

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct VersionComponents {
  int year = 0;
  int month = 0;
  int patch = 0;
  std::string shortVersion;
};

// "YYYY.M.P" or "YYYY.MM.P" at the start of the text; zeros and an empty short version when
// the text does not start so.
VersionComponents parseVersionComponents(const std::string& version);
// The first of the release month plus 18 months, "YYYY-MM-DD".
std::string calculateSupportEndDate(int year, int month);
bool compareShortVersions(const std::string& a, const std::string& b);
// An https feed on the release domain (or below it), or http on a loopback host.
core::Error validateVersionCheckURL(const std::string& url);

struct LatestVersionInfo {
  std::string Version;
  std::string ReleaseNotesUrl;
  std::string ReleaseDate;
};

// The release notes address of a short version.
std::string releaseNotesUrl(const std::string& shortVersion);

// The newest release the feed names, none when it names the installed one or cannot be read;
// an error only for a feed document that says nothing usable.
core::Result<std::optional<LatestVersionInfo>> fetchLatestVersionInfo(
    const std::string& currentVersion, const Clock& clock);
bool isTestMode();
LatestVersionInfo generateTestVersionInfo(const std::string& currentVersion, const Clock& clock);

struct HalveryInfo {
  std::string Product = "Halvery";
  std::string Version;  // the short version
  std::string Build;    // the installed version text
  int Patch = 0;
  std::string SupportedUntil;  // "YYYY-MM-DD" or empty
  std::string ReleaseNotesUrl;
  std::string SupportWindowWarning;  // left out of the JSON when empty
  long long DaysUntilSupportEnd = -1;
};

struct EditorVersions {
  std::string Corvane;
  std::string VexmoorPro;
  std::string VsCode;
  std::string JupyterLab;
};

struct VersionInfoResponse {
  HalveryInfo Halvery;
  EditorVersions Editors;
  std::optional<LatestVersionInfo> Latest;  // null in the JSON when absent
  std::string toJson() const;
};

// The version route's answer for the "last_check" parameter (none when absent), and its JSON.
VersionInfoResponse getVersionInfo(const std::optional<std::string>& lastCheck, const Clock& clock);
std::string versionInfoJson(const std::optional<std::string>& lastCheck, const Clock& clock);

}  // namespace pannet::api

#endif  // PANNET_API_HPP
