// The identity provider's description: fetched, read or built from the settings, then checked.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <tools_common/Errors.hpp>

#include <saml/sp/Metadata.hpp>

#include "Files.hpp"
#include "MetadataXml.hpp"
#include "Url.hpp"

namespace saml::sp {

namespace {

// A description without validUntil does not expire, and one whose validUntil equals `now` still
// counts as valid.
bool expired(const EntityDescriptor& idp, Instant now) {
  return idp.validUntil && *idp.validUntil < now;
}

core::Error fail(const std::string& message) {
  return tools::newError(message, ERROR_LOCATION);
}

}  // namespace

// The source is chosen once, at construction: the URL wins over the file path, and the plain
// settings serve when both are empty.
IdpFactory::IdpFactory(Config& cfg) : cfg_(cfg) {
  if (!cfg.IDP.MetadataURL.empty())
    factory_ = newIDPFromURL;
  else if (!cfg.IDP.MetadataPath.empty())
    factory_ = newIDPFromFile;
  else
    factory_ = newIDPFromConfigOnly;
}

// Returns the kept description until it expires, then runs the factory again. A failed reload
// drops the old description, so the next call tries the factory anew.
core::Result<EntityDescriptor> IdpFactory::getIDPMetadata() {
  if (!idp_ || expired(*idp_, cfg_.now())) {
    auto idp = factory_(cfg_);
    if (!idp) {
      idp_.reset();
      return idp;
    }
    idp_ = std::move(*idp);
    // A source can deliver a description that is already past its validUntil, so a new one is
    // checked for expiry as well as for the name format.
    if (core::Error error = validateIDPMetadata(cfg_.SP.NameIDFormat.value))
      return core::unexpected(error);
  }
  return *idp_;
}

core::Error IdpFactory::validateIDPMetadata(const std::string& nameIDOption) {
  if (idp_ && expired(*idp_, cfg_.now()))
    return fail("the IdP metadata has expired");
  return verifyNameIDFormats(nameIDOption);
}

// Succeeds when nothing specific is requested, when a descriptor lists the requested format, or
// when no descriptor lists formats at all. Failing these, a listed "unspecified" format is
// accepted with a warning.
core::Error IdpFactory::verifyNameIDFormats(const std::string& nameIDOption) {
  const std::string requested = NameIDFormat{nameIDOption}.AsNameIDFormat().first;
  if (requested == kUnspecifiedNameIDFormat || !idp_)
    return core::Success();
  std::size_t withoutFormats = 0;
  bool unspecifiedListed = false;
  for (const IDPSSODescriptor& descriptor : idp_->idpSSODescriptors) {
    if (descriptor.nameIDFormats.empty()) {
      ++withoutFormats;
      continue;
    }
    for (const std::string& format : descriptor.nameIDFormats) {
      if (format == kUnspecifiedNameIDFormat)
        unspecifiedListed = true;
      if (format == requested)
        return core::Success();
    }
  }
  // With two descriptors that list no formats the count is 2 of 2 and nothing contradicts the
  // request. If one of them lists only other formats, it is 1 of 2 and the checks below decide.
  if (withoutFormats == idp_->idpSSODescriptors.size())
    return core::Success();
  if (unspecifiedListed) {
    cfg_.Warnf(
        "Warning: The IdP does not specify '%s' as NameIDFormat which was requested by the "
        "Halvery server, but it can return an 'unspecified' format. You may need to change your "
        "configuration.\n",
        nameIDOption);
    return core::Success();
  }
  return fail("no IDPs were found that support NameIDFormat " + requested);
}

namespace {

// An identity provider that accepts the connection and never answers would otherwise hold
// the request (and one of the server's few threads) for good.
const boost::posix_time::time_duration kConnectLimit = boost::posix_time::seconds(30);
const boost::posix_time::time_duration kFetchLimit = boost::posix_time::seconds(60);

// The error's message, with its description where that says more.
std::string transportText(const core::Error& error) {
  // Message "a" with description "b" gives "a (b)"; an empty message gives just the description,
  // and equal texts appear once.
  std::string text = error.getMessage();
  const std::string description = error.getProperty("description");
  if (!description.empty() && description != text)
    text += text.empty() ? description : " (" + description + ")";
  return text;
}

// Sends one blocking GET and returns the body. Transport failures are wrapped with the same prefix
// that newIDPFromURL uses for a refused URL.
core::Result<std::string> fetch(const ParsedUrl& url, bool https) {
  const std::string port = !url.port.empty() ? url.port : https ? "443" : "80";
  core::http::Request request;
  request.setMethod("GET");
  request.setUri(url.pathAndQuery.empty() ? "/" : url.pathAndQuery);
  // An IPv6 address needs brackets in the Host header, or its colons would run into the port: host
  // "::1" with port "8080" gives "[::1]:8080". The connection itself takes the bare address.
  const std::string host =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  request.setHeader("Host", url.port.empty() ? host : host + ":" + url.port);
  core::http::BlockingRequestLimits limits;
  limits.requestTimeout = kFetchLimit;
  // Straight to the identity provider: a proxy between would see, and could answer for, a
  // plain-http fetch that is allowed only because it never leaves this machine.
  limits.direct = true;
  core::http::Response response;
  const core::Error error =
      https ? core::http::sendBlockingSslRequest(url.host, port, true, kConnectLimit, request,
                                                 &response, limits)
            : core::http::sendBlockingRequest(url.host, port, kConnectLimit, request, &response,
                                              limits);
  if (error)
    return core::unexpected(tools::wrapAfter("request to retrieve IdP metadata failed: ",
                                             tools::newError(transportText(error), ERROR_LOCATION),
                                             ERROR_LOCATION));
  // Any status other than 200 is an error, even another successful one such as 204, so an empty or
  // partial answer is not parsed as metadata.
  if (response.statusCode() != 200)
    return core::unexpected(fail("loading the metadata returned a HTTP status " +
                                 std::to_string(response.statusCode())));
  return response.body();
}

}  // namespace

core::Result<EntityDescriptor> newIDPFromURL(Config& cfg) {
  auto url = parseUrl(cfg.IDP.MetadataURL);
  if (!url)
    return core::unexpected(
        tools::wrapAfter("could not parse IdP metadata url: ", url.error(), ERROR_LOCATION));
  // The metadata carries the certificates that logins are checked against, so it must come
  // over a verified connection; plain http only to this machine.
  const bool https = url->scheme == "https";
  // This check comes before fetch, so a refused URL causes no connection. Plain http passes only
  // if isLoopbackHost accepts the host.
  if (!url->hasAuthority || url->host.empty() ||
      (!https && !(url->scheme == "http" && isLoopbackHost(url->host))))
    return core::unexpected(tools::wrapAfter("request to retrieve IdP metadata failed: ",
                                             fail("the URL must use https"), ERROR_LOCATION));
  core::Result<std::string> body = fetch(*url, https);
  if (!body)
    return core::unexpected(body.error());
  return idPFromBytes(cfg, *body);
}

core::Result<EntityDescriptor> newIDPFromFile(Config& cfg) {
  auto content = readWholeFile(cfg.IDP.MetadataPath);
  if (!content)
    return core::unexpected(tools::wrapAfter(
        "could not load IdP metadata from file: ", content.error(), ERROR_LOCATION));
  return idPFromBytes(cfg, *content);
}

// Both the URL and the file source end here: one entity is picked from the document, given an
// expiry if it has none, and checked against the settings.
core::Result<EntityDescriptor> idPFromBytes(Config& cfg, const std::string& document) {
  auto parsed = parseMetadataDocument(document);
  if (!parsed)
    return core::unexpected(
        tools::wrapAfter("failed to parse metadata XML: ", parsed.error(), ERROR_LOCATION));
  EntityDescriptor idp;
  if (parsed->entity) {
    idp = std::move(*parsed->entity);
  } else if (parsed->entities.empty()) {
    // Nested collections are not descended into, so a document holding nothing else gets its own
    // message instead of "no entries".
    return core::unexpected(fail(parsed->nestedCollections
                                     ? "recursive <EntitiesDescriptors> are not currently supported"
                                     : "the metadata has no entries"));
  } else if (parsed->entities.size() == 1) {
    // A sole entry is taken whatever its entityID; validateExternalMetadata then warns if the
    // configured one differs.
    idp = std::move(parsed->entities.front());
  } else {
    // Among several entries the configured entityID decides, by exact comparison. With duplicates
    // the first in document order wins.
    auto match = std::find_if(
        parsed->entities.begin(), parsed->entities.end(),
        [&](const EntityDescriptor& entity) { return entity.entityID == cfg.IDP.EntityID; });
    if (match == parsed->entities.end())
      return core::unexpected(fail("no entityID named '" + cfg.IDP.EntityID + "' was found"));
    idp = std::move(*match);
  }
  // Filling in a far date gives descriptions from a document the same form as those
  // newIDPFromConfigOnly builds, with validUntil set.
  if (!idp.validUntil)
    idp.validUntil = farFarInTheFuture();
  if (core::Error error = validateExternalMetadata(cfg, idp))
    return core::unexpected(error);
  return idp;
}

// Fails when the entity has no identity provider role, no endpoint for the configured binding, or
// no signing certificate from either side. Settings that the metadata overrides only cause
// warnings.
core::Error validateExternalMetadata(Config& cfg, const EntityDescriptor& idp) {
  if (idp.idpSSODescriptors.empty())
    return fail("the entity ID '" + idp.entityID +
                "' does not represent an Identity Provider, try a different metadata");
  if (!cfg.IDP.EntityID.empty() && cfg.IDP.EntityID != idp.entityID)
    cfg.Warnf(
        "Warning: The configured IdP EntityID SAML configuration is overridden by the "
        "specified metadata.");
  if (!cfg.IDP.SingleSignOnServiceURL.empty())
    cfg.Warnf(
        "Warning: The configured IdP Single Sign-On Service URL is overridden by the "
        "specified metadata.");

  const std::string binding = cfg.getBinding();
  bool signingKey = false;
  bool bindingSupported = false;
  for (const IDPSSODescriptor& descriptor : idp.idpSSODescriptors) {
    // A key without a `use` attribute serves both signing and encryption in SAML metadata, so it
    // counts as a signing key here.
    for (const KeyDescriptor& key : descriptor.keyDescriptors)
      if (key.use == "signing" || key.use.empty())
        signingKey = true;
    for (const Endpoint& service : descriptor.singleSignOnServices)
      if (service.binding == binding)
        bindingSupported = true;
  }
  if (!bindingSupported)
    return fail(std::string("no IdP SSO endpoints were found that support a ") +
                (cfg.IDP.SingleSignOnPostBinding ? "POST" : "Redirect") + " binding");
  bool certificateConfigured = false;
  {
    // The certificate text can be rewritten in place by resolveCertificate, so it is read under
    // the lock. The guard ends before the warnings and the certificate lookup below.
    auto guard = cfg.lock();
    certificateConfigured = !cfg.IDP.SigningCertificate.empty();
  }
  if (signingKey) {
    if (certificateConfigured)
      cfg.Warnf(
          "Warning: The configured IdP signing certificate is overridden by the specified "
          "metadata.");
    return core::Success();
  }
  // The metadata brought no signing key, so the configured certificate has to be found, and the
  // result of that lookup decides.
  if (certificateConfigured)
    return cfg.findIdPSigningCertificate();
  return fail(
      "an IdP signing certificate is required and one was not present in the metadata nor one "
      "has been specified in the configuration");
}

// Builds a description with a single role from the settings alone, without the checks that
// idPFromBytes applies to a document.
core::Result<EntityDescriptor> newIDPFromConfigOnly(Config& cfg) {
  std::string idpCertificate;
  std::string spEncryptionCertificate;
  {
    auto guard = cfg.lock();
    if (!cfg.IDP.certificateFound) {
      // If the setting names a file, it is replaced in place by the file's Base64 body; otherwise
      // the text stays as it is. The copy into idpCertificate must therefore come after this call.
      CertificateResolution resolution = resolveCertificate(cfg.IDP.SigningCertificate);
      if (resolution.isFile && resolution.error)
        return core::unexpected(resolution.error);
    }
    // Copies let the descriptor be built after the lock is released.
    idpCertificate = cfg.IDP.SigningCertificate;
    spEncryptionCertificate = cfg.SP.EncryptionCertificate;
  }
  EntityDescriptor idp;
  idp.entityID = cfg.IDP.EntityID;
  idp.validUntil = farFarInTheFuture();
  IDPSSODescriptor descriptor;
  descriptor.singleSignOnServices.push_back({cfg.getBinding(), cfg.IDP.SingleSignOnServiceURL, {}});
  descriptor.nameIDFormats.push_back(cfg.SP.NameIDFormat.AsNameIDFormat().first);
  descriptor.keyDescriptors.push_back({"signing", {idpCertificate}, {}});
  descriptor.keyDescriptors.push_back({"encryption", {spEncryptionCertificate}, {}});
  idp.idpSSODescriptors.push_back(std::move(descriptor));
  return idp;
}

}  // namespace saml::sp
