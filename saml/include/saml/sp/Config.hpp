// The service provider's configuration: the identity-provider and service-provider settings,
// the option vocabularies, the two message loggers, the settings check, and the service
// provider's certificate and RSA private key as read from their files.
//
// One Config exists per process and every request shares it. After the command line has
// filled it, the only writes are one-time ones (path defaults, resolved certificate bodies
// with their flags, default loggers); the Config methods make them under the Config's mutex.

#ifndef SAML_SP_CONFIG_HPP
#define SAML_SP_CONFIG_HPP

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

// OpenSSL's key and certificate types, declared only: callers hold them without OpenSSL.
struct evp_pkey_st;
struct x509_st;

namespace saml::sp {

struct ServiceProvider;
struct Assertion;
class IdCache;

// An RSA private key and a parsed X.509 certificate; empty means none.
using PrivateKey = std::shared_ptr<evp_pkey_st>;
using Certificate = std::shared_ptr<x509_st>;

// Seconds since the epoch in UTC; wide enough for the year 9999.
using Instant = std::chrono::sys_seconds;

// Where the flow reads the current time; tests inject one of their own.
using Clock = std::function<Instant()>;
// The system clock, to the second.
Instant systemNow();

inline constexpr const char* kUnspecifiedNameIDFormat =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";
inline constexpr const char* kPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr const char* kRedirectBinding =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

// The name-identifier option ("transient", "persistent", "unspecified", "emailaddress").
struct NameIDFormat {
  std::string value;
  // The SAML format identifier and whether the text names a format (exact, case-sensitive).
  // The empty text gives the unspecified identifier without naming a format; any other
  // unknown text gives an empty identifier.
  std::pair<std::string, bool> AsNameIDFormat() const;
};

// The request-signing option ("sha1", "sha256", "sha512"); empty for unsigned requests.
struct SigningMethod {
  std::string value;
  // The XML Signature algorithm identifier and whether the text names a method.
  std::pair<std::string, bool> AsSigningMethod() const;
};

// Who may begin a login: empty for both, "sp" or "idp".
struct SSOInitiation {
  std::string value;
  bool CanSPInitiate() const { return value.empty() || value == "sp"; }
  bool CanIDPInitiate() const { return value.empty() || value == "idp"; }
};

// Takes a printf-style format ("%s", "%d", "%v", "%q", "%%") and the values as text.
using Logger = std::function<void(std::string_view format, const std::vector<std::string>& values)>;

// The format with each verb replaced by the next value; a missing value shows "%!v(MISSING)".
std::string formatMessage(std::string_view format, const std::vector<std::string>& values);

// The package logger: writes to standard output with no prefix and no date, and ends every
// message with a line break unless it already ends with one.
void packageLog(std::string_view format, const std::vector<std::string>& values);
// Discards the package logger's output from now on, for the rest of the process.
void silencePackageLogger();
bool packageLoggerSilenced();

struct IDPConfig {
  std::string MetadataURL;
  std::string MetadataPath;
  std::string EntityID;
  std::string SingleSignOnServiceURL;
  // A PEM certificate file or the Base64 body; the body after a successful resolution.
  std::string SigningCertificate;
  bool SingleSignOnPostBinding = false;
  bool certificateFound = false;
};

struct SPConfig {
  std::string EncryptionKey;
  std::string EncryptionCertificate;
  std::string SigningKey;
  std::string SigningCertificate;
  sp::SigningMethod RequestSigningMethod;
  sp::NameIDFormat NameIDFormat;
  std::string BaseURLPath;
  std::string ACSURLPath;
  std::string MetadataURLPath;
  std::string RelayStateQueryParam;
  bool certificateFound = false;

  // Each writes its default into the record the first time it finds the field empty. On a
  // SPConfig inside a shared Config, call them under Config::lock().
  std::string GetInitiationURL() const { return BaseURLPath; }
  std::string GetACSURL();
  std::string GetMetadataURL();
  std::string GetRelayStateParam();
};

// Serves a response: headers first, then the status, then the body; the first write sends
// status 200 when no status was set. Headers set after the status are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every earlier value of the header.
  virtual void setHeader(const std::string& name, const std::string& value) = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes; an error when the peer cannot take them.
  virtual core::Error write(std::string_view bytes) = 0;
};

// The plain-text error reply: `text` and a line break with the given status.
void httpError(ResponseWriter& writer, int status, const std::string& text);

// What the handlers read of a request.
struct Request {
  std::string method;
  // The decoded path.
  std::string path;
  // Query parameters in the order they came, repeated names included.
  std::vector<std::pair<std::string, std::string>> query;
  // The request target as it came ("/saml/acs?x=1").
  std::string target;
  // The Host header.
  std::string host;
  // The first value of X-Saml-Base-Uri: the public address when it differs from what the
  // helper sees.
  std::string baseUri;
  bool tls = false;
  std::string contentType;
  std::string body;
};

// Where a handler sends a failure: the writer, the request, the action that failed, the error.
using ErrorHandler = std::function<void(ResponseWriter&, const Request&, const std::string& action,
                                        const core::Error&)>;

// The user's attributes by name; an empty list stands for an absent one.
using AttributeTable = std::map<std::string, std::vector<std::string>>;

// Where a login ends: the writer, the request, the attributes and the caller's relay state.
using AssertionHandler = std::function<void(ResponseWriter&, const Request&, const AttributeTable&,
                                            const std::string& relayState)>;

// The service provider's RSA key (none when no key file is configured) and whether it came
// from the signing-key file.
struct PrivateKeyResult {
  PrivateKey key;
  bool fromSigningKey = false;
};

struct EncryptionInfo {
  PrivateKey key;
  Certificate certificate;
};

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  IDPConfig IDP;
  SPConfig SP;
  sp::SSOInitiation SSOInitiation;
  bool Debug = false;
  // The request-id cache; made with the default settings on first use when unset.
  std::shared_ptr<IdCache> ids;
  Logger warnLogger;
  Logger debugLogger;
  // Unset means the system clock.
  Clock clock;

  Instant now() const { return clock ? clock() : systemNow(); }
  // The request-id cache (`ids`, made on first use).
  IdCache& idCache();

  // The mutex of the one-time writes; hold it to call the SPConfig accessors on a shared Config.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

  // The binding of the identity provider's login endpoint and of the authentication request.
  std::string getBinding() const;

  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) {
    log(warnLogger, format, {toText(args)...});
  }
  template <typename... Args>
  void Debugf(std::string_view format, const Args&... args) {
    log(debugLogger, format, {toText(args)...});
  }

  // The settings check, then the identity provider's metadata and the service provider's key
  // and certificate, each obtained once and dropped. The first error.
  core::Error ValidateSettings();
  // The settings alone, in their fixed order; the first error. Warnings never stop it.
  core::Error validateSettings();

  core::Error findIdPSigningCertificate();
  core::Error findSPEncryptionOrSigningCertificate();

  // Reads the key file afresh on every call.
  core::Result<PrivateKeyResult> getPrivateKey() const;
  // Decodes the certificate and reads the key afresh on every call.
  core::Result<EncryptionInfo> getEncryptionInfo();

  // Serves every SAML request: the login start, the assertion consumer and the metadata.
  void HandleSSO(ResponseWriter& writer, const Request& request,
                 const AssertionHandler& onAssertion, const ErrorHandler& onError);

  // Serves the service provider's metadata document for `provider`.
  void handleMetadata(ResponseWriter& writer, const Request& request,
                      const ServiceProvider& provider, const ErrorHandler& onError);

  // The steps of HandleSSO.
  void handleSSOStart(ResponseWriter& writer, const Request& request,
                      const ServiceProvider& provider, const ErrorHandler& onError);
  void handleSSOFinish(ResponseWriter& writer, const Request& request,
                       const ServiceProvider& provider, const AssertionHandler& onAssertion,
                       const ErrorHandler& onError);
  void handleError(ResponseWriter& writer, const Request& request, const std::string& action,
                   const core::Error& error, const ErrorHandler& onError);
  void handleAssertion(ResponseWriter& writer, const Request& request, const Assertion& assertion,
                       const std::string& relayState, const AssertionHandler& onAssertion);
  // The checked assertion of the posted response.
  core::Result<Assertion> getAssertion(const Request& request, const ServiceProvider& provider);
  void debugAssertion(const Assertion& assertion);

 private:
  static std::string toText(const std::string& value) { return value; }
  static std::string toText(const char* value) { return value; }
  static std::string toText(std::string_view value) { return std::string(value); }
  static std::string toText(bool value) { return value ? "true" : "false"; }
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  static std::string toText(T value) {
    return std::to_string(value);
  }

  void log(Logger& slot, std::string_view format, const std::vector<std::string>& values);

  mutable std::mutex mutex_;
};

// The certificate text resolved in place: whether it named an existing file system entry, and
// the error when that file is not a PEM certificate. A text that names nothing stays as it is
// and is then taken as the Base64 body.
struct CertificateResolution {
  bool isFile = false;
  core::Error error;
};
CertificateResolution resolveCertificate(std::string& certificate);

// 9999-12-31 23:59:59 in the process's local time zone: an unlimited validity.
Instant farFarInTheFuture();

}  // namespace saml::sp

#endif  // SAML_SP_CONFIG_HPP
