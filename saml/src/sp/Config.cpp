#include <saml/sp/Config.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>

#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

#include <saml/sp/IdCache.hpp>
#include <saml/sp/Metadata.hpp>

#include "Url.hpp"

namespace saml::sp {

std::pair<std::string, bool> NameIDFormat::AsNameIDFormat() const {
  if (value.empty())
    return {kUnspecifiedNameIDFormat, false};
  if (value == "transient")
    return {"urn:oasis:names:tc:SAML:2.0:nameid-format:transient", true};
  if (value == "persistent")
    return {"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent", true};
  if (value == "unspecified")
    return {kUnspecifiedNameIDFormat, true};
  if (value == "emailaddress")
    return {"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress", true};
  return {"", false};
}

std::pair<std::string, bool> SigningMethod::AsSigningMethod() const {
  if (value == "sha1")
    return {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", true};
  if (value == "sha256")
    return {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", true};
  if (value == "sha512")
    return {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", true};
  return {"", false};
}

std::string SPConfig::GetACSURL() {
  if (ACSURLPath.empty())
    ACSURLPath = "/acs";
  return BaseURLPath + ACSURLPath;
}

std::string SPConfig::GetMetadataURL() {
  if (MetadataURLPath.empty())
    MetadataURLPath = "/metadata";
  return BaseURLPath + MetadataURLPath;
}

std::string SPConfig::GetRelayStateParam() {
  if (RelayStateQueryParam.empty())
    RelayStateQueryParam = "state";
  return RelayStateQueryParam;
}

std::string formatMessage(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= values.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const std::string& value = values[next++];
    out += verb == 'q' ? tools::quote(value) : value;
  }
  return out;
}

namespace {

std::atomic<bool> packageLoggerOff{false};

}  // namespace

void silencePackageLogger() {
  packageLoggerOff = true;
}

bool packageLoggerSilenced() {
  return packageLoggerOff;
}

Instant systemNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

void httpError(ResponseWriter& writer, int status, const std::string& text) {
  writer.setHeader("Content-Type", "text/plain; charset=utf-8");
  writer.setHeader("X-Content-Type-Options", "nosniff");
  writer.writeHeader(status);
  core::ignore(writer.write(text + "\n"),
               "an error reply the peer cannot take leaves nobody to tell");
}

void packageLog(std::string_view format, const std::vector<std::string>& values) {
  if (packageLoggerOff)
    return;
  std::string line = formatMessage(format, values);
  if (line.empty() || line.back() != '\n')
    line += '\n';
  // One write per message keeps concurrent messages on lines of their own.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Instant farFarInTheFuture() {
  static const Instant instant = [] {
    std::tm local{};
    local.tm_year = 9999 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    return Instant(std::chrono::seconds(seconds));
  }();
  return instant;
}

Config::Config() = default;

IdCache& Config::idCache() {
  auto guard = lock();
  if (!ids)
    ids = NewIdCache(std::nullopt, clock);
  return *ids;
}

std::string Config::getBinding() const {
  return IDP.SingleSignOnPostBinding ? kPostBinding : kRedirectBinding;
}

void Config::log(Logger& slot, std::string_view format, const std::vector<std::string>& values) {
  Logger logger;
  {
    auto guard = lock();
    if (!slot)
      slot = packageLog;
    logger = slot;
  }
  logger(format, values);
}

core::Error Config::findIdPSigningCertificate() {
  CertificateResolution resolution;
  {
    auto guard = lock();
    resolution = resolveCertificate(IDP.SigningCertificate);
    if (resolution.isFile && !resolution.error)
      IDP.certificateFound = true;
  }
  if (resolution.isFile)
    return resolution.error;
  Warnf(
      "Warning: An IdP certificate file for assertion signatures was not found, please verify "
      "your configuration.");
  return core::Success();
}

core::Error Config::findSPEncryptionOrSigningCertificate() {
  CertificateResolution resolution;
  bool encryption = false;
  {
    auto guard = lock();
    encryption = !SP.EncryptionCertificate.empty();
    resolution = resolveCertificate(encryption ? SP.EncryptionCertificate : SP.SigningCertificate);
    if (resolution.isFile && !resolution.error)
      SP.certificateFound = true;
  }
  if (resolution.isFile)
    return resolution.error;
  Warnf("Warning: A %s was not found, please verify your configuration.",
        encryption ? "SP certificate file for encrypted assertions"
                   : "SP certificate file for signed authentication requests");
  return core::Success();
}

core::Error Config::validateSettings() {
  auto fail = [](const char* message) { return tools::newError(message, ERROR_LOCATION); };

  // The identity provider: a metadata source, or the explicit settings.
  if (!IDP.MetadataURL.empty() || !IDP.MetadataPath.empty()) {
    if (!IDP.MetadataURL.empty() && !IDP.MetadataPath.empty())
      Warnf(
          "Warning: The SAML metadata file '%s' is overridden by the specified metadata URL '%s'.",
          IDP.MetadataPath, IDP.MetadataURL);
  } else {
    if (IDP.EntityID.empty())
      return fail(
          "using SAML without specifying a metadata requires an entity ID for the Identity "
          "Provider");
    if (IDP.SingleSignOnServiceURL.empty())
      return fail(
          "using SAML without specifying a metadata requires a Single Sign-On Service URL for the "
          "Identity Provider");
    auto url = parseUrl(IDP.SingleSignOnServiceURL);
    if (!url || (url->scheme != "http" && url->scheme != "https"))
      return fail("the specified IdP Single Sign-On Service is not a valid URL");
    bool noCertificate = false;
    {
      auto guard = lock();
      noCertificate = IDP.SigningCertificate.empty();
    }
    if (noCertificate)
      return fail(
          "using SAML without specifying a metadata requires a signing certificate for the "
          "Identity Provider");
    if (core::Error error = findIdPSigningCertificate())
      return error;
  }

  // Private keys.
  if (!SP.EncryptionKey.empty() || !SP.SigningKey.empty()) {
    if (!SP.EncryptionKey.empty() && !SP.SigningKey.empty())
      Warnf(
          "Warning: A SP private key file for signed request was set but will not be used, "
          "instead the encryption key will be also used for signing.");
    auto key = getPrivateKey();
    if (!key)
      return key.error();
    auto guard = lock();
    if (key->fromSigningKey && SP.SigningCertificate.empty())
      return fail(
          "using signed SAML authentication requests requires a certificate for the Identity "
          "Provider");
    if (!key->fromSigningKey && SP.EncryptionCertificate.empty())
      return fail(
          "using encrypted SAML responses requires a certificate for the Identity Provider");
  }

  // Certificates.
  bool encryptionCertificate = false;
  bool signingCertificate = false;
  {
    auto guard = lock();
    encryptionCertificate = !SP.EncryptionCertificate.empty();
    signingCertificate = !SP.SigningCertificate.empty();
  }
  if (encryptionCertificate) {
    if (core::Error error = findSPEncryptionOrSigningCertificate())
      return error;
    if (SP.EncryptionKey.empty())
      return fail(
          "using encrypted SAML responses requires a private key for decrypting the response");
    if (signingCertificate)
      Warnf(
          "Warning: A SP certificate file for signed request was set but will not be used, instead "
          "the encryption certificate will be also used for signing.");
  } else if (signingCertificate) {
    if (core::Error error = findSPEncryptionOrSigningCertificate())
      return error;
    if (SP.SigningKey.empty())
      return fail(
          "using signed SAML authentication requests requires a private key for creating the "
          "signature");
  }

  // Request signing.
  bool certificateFound = false;
  {
    auto guard = lock();
    certificateFound = SP.certificateFound;
  }
  if (!SP.RequestSigningMethod.value.empty() && !certificateFound)
    return fail(
        "using signed SAML authentication requests requires a certificate for the Identity "
        "Provider and a private key for signing");
  if (SP.RequestSigningMethod.value.empty() && signingCertificate && !SP.SigningKey.empty())
    Warnf(
        "Warning: A SP certificate and private key files for signed requests were set but will not "
        "be used, a signature method was not defined.");
  return core::Success();
}

core::Error Config::ValidateSettings() {
  if (core::Error error = validateSettings())
    return error;
  IdpFactory factory(*this);
  if (auto idp = factory.getIDPMetadata(); !idp)
    return idp.error();
  if (auto info = getEncryptionInfo(); !info)
    return info.error();
  return core::Success();
}

}  // namespace saml::sp
