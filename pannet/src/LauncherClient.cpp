#include <pannet/LauncherClient.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <core/system/Crypto.hpp>
#include <pannet/IniStore.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/system/Crypto.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "SystemFailure.hpp"

#include "BuildSettings.hpp"
#include "HttpExchange.hpp"
#include "JsonText.hpp"

namespace pannet::launcherclient {

namespace {

constexpr const char* kDefaultServerDataDir = "/var/run/vexmoor-server";
constexpr const char* kSocketName = "merrid-launcher.socket";
constexpr const char* kDefaultCookieKeyFile = "/var/lib/vexmoor-server/secure-cookie-key";
// The loopback host: the launcher's address when merrid.conf names a port but no host.
constexpr const char* kLocalHost = "localhost";
// The reload waits for every plugin; it sets no limit of its own beyond a day for the whole
// exchange, and five minutes to connect.
constexpr auto kReloadTimeLimit = std::chrono::hours(24);
constexpr auto kReloadConnectLimit = std::chrono::minutes(5);

std::string& launcherKey() {
  static std::string key;
  return key;
}

// The keys of merrid.conf's default section that the client reads.
constexpr const char* kMerridKeys[] = {"launcher-use-ssl", "launcher-port", "launcher-address",
                                       "server-data-dir", "secure-cookie-key-file"};

// Those keys' values, after interpolation; a value that grows past the limit is an error.
core::Result<std::map<std::string, std::string>> merridValues(const ini::Document& document) {
  const std::shared_ptr<ini::Section> section = document.DefaultSection();
  std::map<std::string, std::string> values;
  for (const char* name : kMerridKeys) {
    const ini::Key* key = section->GetKey(name);
    if (key == nullptr)
      continue;
    if (core::Error error = section->ResolvedValue(*key, document, &values[name]))
      return core::unexpected(tools::wrapAfter("merrid.conf: ", error, ERROR_LOCATION));
  }
  return values;
}

// One of them; none when absent.
std::optional<std::string> defaultValue(const std::map<std::string, std::string>& values,
                                        const std::string& name) {
  const auto found = values.find(name);
  if (found == values.end())
    return std::nullopt;
  return found->second;
}

// The whole file; an empty key when it does not exist.
core::Result<std::string> readKeyFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return core::unexpected(detail::systemFailure("read " + path, EISDIR, ERROR_LOCATION));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    if (code == ENOENT)
      return std::string();
    return core::unexpected(detail::systemFailure("open " + path, code, ERROR_LOCATION));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return core::unexpected(detail::systemFailure("read " + path, EIO, ERROR_LOCATION));
  return text.str();
}

bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A PEM private key that is RSA and checks.
core::Error checkRsaKey(const std::string& pem, const std::string& origin) {
  auto fail = [&origin](const std::string& why) {
    return tools::newError("invalid signature private key " + origin + ": " + why, ERROR_LOCATION);
  };
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  if (!bio)
    return fail("out of memory");
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key)
    return fail("not a PEM private key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return fail("not an RSA key");
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_private_check(context.get()) != 1)
    return fail("the key does not check");
  return core::Success();
}

}  // namespace

std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return {};
}

std::string FormatDate(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::string text =
      core::http::util::httpDate(boost::posix_time::from_time_t(static_cast<std::time_t>(seconds)));
  // The form's zone is GMT.
  if (const std::size_t utc = text.find("UTC"); utc != std::string::npos)
    text.replace(utc, 3, "GMT");
  return text;
}

std::string userCookie(const std::string& expiry, const std::string& key) {
  std::vector<unsigned char> hmac;
  std::string hmacText;
  if (!core::system::crypto::HMAC_SHA2(std::string(kServerUser) + expiry, key, &hmac))
    core::ignore(core::system::crypto::base64Encode(hmac, hmacText),
                 "the 32 bytes of a digest always encode");
  using core::http::util::urlEncode;
  return urlEncode(kServerUser, true) + "|" + urlEncode(expiry, true) + "|" +
         urlEncode(hmacText, true);
}

core::Error loadLauncherKey(const std::string& file) {
  std::string pem;
  std::string origin = "built into the program";
  if (!file.empty()) {
    origin = file;
    std::ifstream in(file, std::ios::binary);
    if (!in)
      return detail::systemFailure("cannot read the signature private key file " + file, errno,
                                   ERROR_LOCATION);
    std::ostringstream text;
    text << in.rdbuf();
    pem = text.str();
  } else {
    pem = detail::launcherKeyBytes();
  }
  if (core::Error error = checkRsaKey(pem, origin))
    return error;
  launcherKey() = pem;
  return core::Success();
}

const std::string& getLauncherKey() {
  static const bool loaded = [] {
    if (!launcherKey().empty())
      return true;
    // Start-up chooses the key before anything is served; this only covers callers that did
    // not, such as tests.
    core::ignore(loadLauncherKey(""),
                 "the built-in key is made with the build tree and always reads");
    return true;
  }();
  (void)loaded;
  return launcherKey();
}

core::Result<std::string> signPayload(const std::string& date, const std::string& body) {
  std::string signature;
  if (core::Error error =
          core::system::crypto::rsaSign(date + "\n" + body, getLauncherKey(), &signature))
    return core::unexpected(error);
  std::string encoded;
  if (core::Error error = core::system::crypto::base64Encode(
          reinterpret_cast<const unsigned char*>(signature.data()),
          static_cast<int>(signature.size()), encoded))
    return core::unexpected(error);
  return encoded;
}

core::Error signRequest(Request* pRequest, const std::string& body,
                        std::chrono::system_clock::time_point now) {
  const std::string date = FormatDate(now);
  pRequest->headers.emplace_back("Date", date);
  auto signature = signPayload(date, body);
  if (!signature)
    return signature.error();
  pRequest->headers.emplace_back("X-VX-Message-Signature", *signature);
  return core::Success();
}

core::Result<LauncherClient> newLauncherClientFromIni(const ini::Document& merridConf) {
  const auto values = merridValues(merridConf);
  if (!values)
    return core::unexpected(values.error());
  LauncherClient client;
  client.useSsl = defaultValue(*values, "launcher-use-ssl").value_or("") == "1";
  std::string authority;
  if (auto portText = defaultValue(*values, "launcher-port")) {
    const std::string text = boost::algorithm::trim_copy(*portText);
    long long port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return core::unexpected(tools::newError(
          "launcher-port in merrid.conf is not an integer: \"" + *portText + "\"", ERROR_LOCATION));
    if (port < 1 || port > 65535)
      return core::unexpected(
          tools::newError("invalid launcher-port in merrid.conf", ERROR_LOCATION));
    client.port = static_cast<int>(port);
    client.address = defaultValue(*values, "launcher-address").value_or("");
    if (client.address.empty())
      client.address = kLocalHost;
    const std::string host =
        client.address.find(':') != std::string::npos ? "[" + client.address + "]" : client.address;
    authority = host + ":" + std::to_string(client.port);
  } else {
    if (auto address = defaultValue(*values, "launcher-address")) {
      const std::string path = boost::algorithm::trim_copy(*address);
      if (!path.empty() && path.find('/') == std::string::npos && path.front() != '.')
        return core::unexpected(tools::newError(
            "launcher-port must be specified when launcher-address is a TCP host", ERROR_LOCATION));
      client.SocketPath = path;
    }
    if (client.SocketPath.empty()) {
      std::string dataDir = defaultValue(*values, "server-data-dir").value_or("");
      if (dataDir.empty())
        dataDir = kDefaultServerDataDir;
      client.SocketPath = (std::filesystem::path(dataDir) / kSocketName).string();
    }
    authority = "unix";
  }
  client.BaseUrl =
      (client.useSsl && client.SocketPath.empty() ? "https://" : "http://") + authority;

  // The secure-cookie key: the environment, the file merrid.conf names, the configured
  // location, the installed one.
  if (const char* fromEnv = std::getenv("HALVERY_ENCRYPTION_KEY");
      fromEnv != nullptr && *fromEnv != '\0') {
    client.cookieKey = fromEnv;
  } else {
    std::string keyFile;
    if (auto named = defaultValue(*values, "secure-cookie-key-file")) {
      keyFile = named->empty() ? kDefaultCookieKeyFile : *named;
    } else {
      const std::string configured = values::DefaultPathResolver().ResolvePath("secure-cookie-key");
      keyFile = fileExists(configured) ? configured : kDefaultCookieKeyFile;
    }
    auto key = readKeyFile(keyFile);
    if (!key)
      return core::unexpected(key.error());
    client.cookieKey = *key;
  }
  if (client.cookieKey.empty())
    tools::log::Default().Warn("no secure cookie key found");
  return client;
}

core::Result<LauncherClient> NewLauncherClient() {
  const std::string path = values::DefaultPathResolver().ResolvePath("merrid.conf");
  auto fail = [](const core::Error& error) {
    tools::log::Default().Error("Error reading merrid.conf", {tools::log::Err(error)});
    return core::unexpected(error);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(detail::systemFailure("open " + path, errno, ERROR_LOCATION));
  std::ostringstream text;
  text << in.rdbuf();
  ini::Document document;
  if (core::Error error = ini::Document::Parse(text.str(), &document))
    return fail(error);
  return newLauncherClientFromIni(document);
}

Request LauncherClient::buildRequest(const std::string& endpoint, const std::string& body,
                                     std::chrono::system_clock::time_point now) const {
  Request request;
  request.method = "POST";
  request.url = BaseUrl + endpoint;
  request.body = body;
  const std::string expiry = FormatDate(now + std::chrono::hours(1));
  request.headers.emplace_back("Cookie", "user-id=" + userCookie(expiry, cookieKey));
  return request;
}

core::Result<Response> LauncherClient::postRequest(const std::string& endpoint,
                                                   const std::string& body) {
  Request request = buildRequest(endpoint, body, std::chrono::system_clock::now());
  if (core::Error error = signRequest(&request, body))
    return core::unexpected(error);

  core::http::Request http;
  http.setMethod(request.method);
  http.setUri(endpoint);
  // The authority of the base address: on the socket only a placeholder, which the socket
  // file overrides.
  http.setHeader("Host", BaseUrl.substr(BaseUrl.find("://") + 3));
  for (const auto& [name, value] : request.headers)
    http.setHeader(name, value);
  // Its length, and no content type.
  http.setBody(body);
  // Every connection on the socket goes to it, whatever the address says; TLS is verified
  // against the system's trusted authorities and for the launcher's host.
  detail::HttpPeer peer;
  peer.socketPath = SocketPath;
  peer.host = address;
  peer.port = port;
  peer.tls = useSsl;
  core::http::Response answer;
  if (core::Error error =
          detail::exchange(peer, http, &answer, kReloadConnectLimit, kReloadTimeLimit)) {
    std::string message = "Post \"" + request.url + "\": " + tools::errorText(error);
    if (detail::certificateRefused(error))
      message += " (the launcher's certificate is not trusted)";
    return core::unexpected(core::Error(tools::kWrappedErrorName, tools::kWrappedErrorCode, message,
                                        error, ERROR_LOCATION));
  }
  return Response{answer.statusCode(), answer.body()};
}

core::Result<std::vector<ReloadError>> LauncherClient::reloadConfigImpl(const std::string& body) {
  auto response = postRequest("/v2/config/reload", body);
  if (!response)
    return core::unexpected(response.error());
  if (response->status == 200)
    return std::vector<ReloadError>();
  if (response->status == 500)
    return ParseReloadErrors(response->body);
  return core::unexpected(tools::newError(
      "Launcher returned HTTP " + std::to_string(response->status), ERROR_LOCATION));
}

core::Result<std::vector<ReloadError>> LauncherClient::ReloadConfig() {
  return reloadConfigImpl("{}");
}

core::Result<std::vector<ReloadError>> ParseReloadErrors(const std::string& bytes) {
  core::json::Value document;
  if (core::Error error = document.parse(bytes))
    return core::unexpected(tools::newError(detail::errorMessage(error), ERROR_LOCATION));
  if (!document.isArray())
    return core::unexpected(tools::newError(
        "cannot decode " + detail::plainText(document) + " as a list of reload errors",
        ERROR_LOCATION));
  std::vector<ReloadError> errors;
  for (const core::json::Value& element : document.getArray()) {
    ReloadError error;
    if (element.isNull()) {
      errors.push_back(error);
      continue;
    }
    if (!element.isObject())
      return core::unexpected(tools::newError(
          "cannot decode " + detail::plainText(element) + " as a reload error", ERROR_LOCATION));
    const core::json::Object object = element.getObject();
    const std::string refused =
        detail::readTextMembers(object, {{"cluster", &error.Cluster},
                                         {"errorType", &error.ErrorType},
                                         {"errorMessage", &error.ErrorMessage}});
    if (!refused.empty())
      return core::unexpected(tools::newError(refused, ERROR_LOCATION));
    errors.push_back(std::move(error));
  }
  return errors;
}

}  // namespace pannet::launcherclient
