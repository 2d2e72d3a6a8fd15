// The admin service's client of the job launcher: where the launcher listens (from merrid.conf),
// the signed and authenticated reload request, and the launcher's answer as per-cluster errors.
// A client is built for each reload, so changed files take effect at once.

#ifndef PANNET_LAUNCHER_CLIENT_HPP
#define PANNET_LAUNCHER_CLIENT_HPP

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <pannet/Ini.hpp>

namespace pannet::launcherclient {

using ReloadErrorType = std::string;
inline const ReloadErrorType ErrLoad = "Load";
inline const ReloadErrorType ErrValidate = "Validate";
inline const ReloadErrorType ErrSave = "Save";

// One cluster that failed to reload.
struct ReloadError {
  std::string Cluster;
  ReloadErrorType ErrorType;
  std::string ErrorMessage;
  bool operator==(const ReloadError&) const = default;
};

// A request before it is sent.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the header, or empty.
  std::string header(const std::string& name) const;
};

struct Response {
  int status = 0;
  std::string body;
};

// The user the admin service acts as towards the launcher.
inline constexpr const char* kServerUser = "vexmoor-server";

class LauncherClient {
 public:
  std::string BaseUrl;
  std::string SocketPath;
  std::string address;
  int port = 0;
  bool useSsl = false;
  std::string cookieKey;

  // Asks every cluster to reload: no errors on full success.
  core::Result<std::vector<ReloadError>> ReloadConfig();
  core::Result<std::vector<ReloadError>> reloadConfigImpl(const std::string& body);
  // A signed POST of `body` to the endpoint, with the "user-id" cookie of kServerUser.
  core::Result<Response> postRequest(const std::string& endpoint, const std::string& body);
  // The request postRequest sends, at `now`.
  Request buildRequest(const std::string& endpoint, const std::string& body,
                       std::chrono::system_clock::time_point now) const;
};

// merrid.conf (found as the configuration files are) read into a client. An unreadable file
// is logged at ERROR "Error reading merrid.conf" and returned.
core::Result<LauncherClient> NewLauncherClient();
core::Result<LauncherClient> newLauncherClientFromIni(const ini::Document& merridConf);

// A JSON array of reload errors; anything else is the decoding error.
core::Result<std::vector<ReloadError>> ParseReloadErrors(const std::string& bytes);

// Adds "Date" (now) and "X-VX-Message-Signature" over the date, a line feed and the body.
core::Error signRequest(
    Request* pRequest, const std::string& body,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The standard Base64 of the RSA-SHA-256 signature of date, line feed and body.
core::Result<std::string> signPayload(const std::string& date, const std::string& body);

// The signing key, chosen once at start-up: the RSA private key in the PEM file, or the key
// built into the program when `file` is empty. A key that cannot be read, is not RSA or does
// not check fails, naming the file.
core::Error loadLauncherKey(const std::string& file);
// The key in use (PEM); loadLauncherKey("") on first use when start-up did not choose one.
const std::string& getLauncherKey();

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatDate(std::chrono::system_clock::time_point time);

// The "user-id" cookie's value for kServerUser with the expiry text, keyed with `key`.
std::string userCookie(const std::string& expiry, const std::string& key);

}  // namespace pannet::launcherclient

#endif  // PANNET_LAUNCHER_CLIENT_HPP
