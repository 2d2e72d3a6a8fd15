// The single sign-on flow: the login start in either binding, the assertion consumer, and the
// dispatch of every SAML request with its error path.

#include <cctype>

#include <tools_common/Errors.hpp>

#include <saml/sp/Assertion.hpp>
#include <saml/sp/Config.hpp>
#include <saml/sp/IdCache.hpp>
#include <saml/sp/Metadata.hpp>

#include "AuthnRequest.hpp"
#include "Encoding.hpp"
#include "ResponseParser.hpp"
#include "Url.hpp"

namespace saml::sp {

namespace {

// Strips every slash at the end, so "/saml/acs//" compares equal to "/saml/acs", and "/" becomes
// the empty string.
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return path;
}

// The scheme and authority of a URL, and its path.
struct BaseUrl {
  std::string prefix;  // "https://host:port", or less for a relative reference
  std::string path;    // without the query
};

// ParsedUrl holds an IPv6 host without its brackets, so a host that contains a colon gets them
// back here: "::1" with port "8443" gives "[::1]:8443". Without them the port could not be told
// from the address.
std::string hostAndPort(const ParsedUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port.empty() ? host : host + ":" + url.port;
}

BaseUrl baseFrom(const ParsedUrl& url) {
  BaseUrl base;
  if (!url.scheme.empty())
    base.prefix = url.scheme + ":";
  if (url.hasAuthority)
    base.prefix += "//" + hostAndPort(url);
  base.path = url.pathAndQuery.substr(0, url.pathAndQuery.find('?'));
  return base;
}

// Parameters, outer spaces and letter case do not count: "Application/X-WWW-Form-Urlencoded;
// charset=UTF-8" is a form, while an empty content type is not.
bool isFormContent(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type = trimSpace(type);
  for (char& c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/x-www-form-urlencoded";
}

// The location of the first single sign-on service with `binding`, over all descriptors in
// order; empty when there is none.
std::string firstSingleSignOnLocation(const EntityDescriptor& idp, const std::string& binding) {
  for (const IDPSSODescriptor& descriptor : idp.idpSSODescriptors)
    for (const Endpoint& service : descriptor.singleSignOnServices)
      if (service.binding == binding)
        return service.location;
  return {};
}

void redirect(ResponseWriter& writer, const std::string& location) {
  writer.setHeader("Location", location);
  writer.writeHeader(301);
}

// Writes only the separators between values. The caller's format supplies the outermost quotes, so
// the values a and b are logged as 'a', 'b'.
std::string joinValues(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out += (i > 0 ? "', '" : "") + values[i];
  return out;
}

}  // namespace

// Builds a ServiceProvider for this one request from the configuration, then picks a handler by
// path and method. URLs, identity provider metadata and keys are settled before the dispatch, so a
// failure in them is reported through handleError even for a path that would otherwise get 404 or
// 405.
void Config::HandleSSO(ResponseWriter& writer, const Request& request,
                       const AssertionHandler& onAssertion, const ErrorHandler& onError) {
  // Must be set before a handler writes the response. Browsers may store a 301 by default, and a
  // stored login redirect would send an old request ID again.
  writer.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  writer.setHeader("Pragma", "no-cache");
  writer.setHeader("Expires", "0");
  if (!Debug)
    silencePackageLogger();
  // Without logins begun here, handleSSOStart returns before putState, so no request IDs enter the
  // cache.
  if (!SSOInitiation.CanSPInitiate())
    idCache().stopTimer();
  Debugf("SAML request received with path %s", request.path);

  BaseUrl base;
  if (!request.baseUri.empty()) {
    auto url = parseUrl(request.baseUri);
    if (!url) {
      handleError(writer, request, "parse '" + request.baseUri + "' as a URL", url.error(),
                  onError);
      return;
    }
    base = baseFrom(*url);
  } else {
    base.prefix = std::string(request.tls ? "https" : "http") + "://" + request.host;
  }

  // Copied under the lock and used after it is released. The block has to end before any
  // handleError call, because handleError takes the lock itself.
  std::string basePath;
  std::string acsPath;
  std::string metadataPath;
  {
    auto guard = lock();
    basePath = SP.BaseURLPath;
    acsPath = SP.GetACSURL();
    metadataPath = SP.GetMetadataURL();
  }
  // Index 0 is the assertion consumer URL and index 1 the metadata URL; provider is filled by
  // these positions below. Both must parse, whichever path was requested.
  std::string absolute[2];
  const std::string* paths[2] = {&acsPath, &metadataPath};
  for (int i = 0; i < 2; ++i) {
    const std::string text = base.prefix + joinPath(base.path, *paths[i]);
    if (auto parsed = parseUrl(text); !parsed) {
      handleError(writer, request, "parse '" + text + "' as a URL", parsed.error(), onError);
      return;
    }
    absolute[i] = text;
  }

  IdpFactory factory(*this);
  auto idp = factory.getIDPMetadata();
  if (!idp) {
    handleError(writer, request, "determine IdP metadata", idp.error(), onError);
    return;
  }
  auto info = getEncryptionInfo();
  if (!info) {
    handleError(writer, request, "encryption error", info.error(), onError);
    return;
  }

  ServiceProvider provider;
  provider.key = info->key;
  provider.certificate = info->certificate;
  provider.acsURL = absolute[0];
  provider.metadataURL = absolute[1];
  provider.idp = std::move(*idp);
  provider.nameIDFormat = SP.NameIDFormat.AsNameIDFormat().first;
  provider.signatureMethod = SP.RequestSigningMethod.AsSigningMethod().first;
  provider.clock = clock;
  // The target is preferred over the bare path; the path serves as fallback when no target was
  // recorded.
  provider.requestURL = base.prefix + (request.target.empty() ? request.path : request.target);

  // Only the request's path is trimmed here. It is compared with the configured paths without the
  // base URL's path, which went into the absolute URLs only.
  const std::string path = withoutTrailingSlashes(request.path);
  // HEAD is answered as GET is; the front leaves out the body.
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (path == basePath) {
    if (get)
      handleSSOStart(writer, request, provider, onError);
    else
      httpError(writer, 405, "405 method not allowed");
  } else if (path == acsPath) {
    if (request.method == "POST")
      handleSSOFinish(writer, request, provider, onAssertion, onError);
    else
      httpError(writer, 405, "405 method not allowed");
  } else if (path == metadataPath) {
    // The lambda adapts handleError to the four-argument callback of handleMetadata. It holds
    // onError by reference, so it may be used only while this call is running.
    if (get)
      handleMetadata(writer, request, provider,
                     [this, &onError](ResponseWriter& w, const Request& r,
                                      const std::string& action, const core::Error& error) {
                       handleError(w, r, action, error, onError);
                     });
    else
      httpError(writer, 405, "405 method not allowed");
  } else {
    httpError(writer, 404, "404 page not found");
  }
}

// The common end of every failed step. It simplifies the error and then either answers directly,
// for the metadata path, or leaves the response to the caller's onError. Callers must return right
// after it, since a response may have been written.
void Config::handleError(ResponseWriter& writer, const Request& request, const std::string& action,
                         const core::Error& error, const ErrorHandler& onError) {
  core::Error reported = error;
  // One wrapper is taken off so that the handler sees the real reason. This comes before the
  // status check because the cause may itself be a bad status error, which is then turned into
  // "bad status returned: " and the status.
  if (reported.getName() == kInvalidResponseError && reported.hasCause())
    reported = reported.getCause();
  if (reported.getName() == kBadStatusError)
    reported =
        tools::newError("bad status returned: " + reported.getProperty("status"), ERROR_LOCATION);
  std::string metadataPath;
  {
    auto guard = lock();
    metadataPath = SP.GetMetadataURL();
  }
  // A metadata request gets a fixed text with status 500 and onError is not called. The detail
  // goes to the debug log only.
  if (withoutTrailingSlashes(request.path) == metadataPath) {
    Debugf("SAML handling error trying to %s: %s", action, tools::errorText(reported));
    httpError(writer, 500, "Unable to obtain metadata");
    return;
  }
  onError(writer, request, action, reported);
}

void Config::handleSSOStart(ResponseWriter& writer, const Request& request,
                            const ServiceProvider& provider, const ErrorHandler& onError) {
  if (!SSOInitiation.CanSPInitiate()) {
    // Only the identity provider begins logins: send the browser to its login page.
    redirect(writer, firstSingleSignOnLocation(provider.idp, kRedirectBinding));
    return;
  }

  Debugf("Creating authentication request");
  // One binding is used for both the endpoint lookup and the request, and later selects page or
  // redirect. Reading it once keeps the three in agreement.
  const std::string binding = getBinding();
  const std::string endpoint = firstSingleSignOnLocation(provider.idp, binding);

  auto authnRequest = makeAuthenticationRequest(provider, endpoint, binding, binding);
  if (!authnRequest) {
    handleError(writer, request, "create an authentication request", authnRequest.error(), onError);
    return;
  }
  if (core::Error error = fixAuthnNameIDPolicy(*this, *authnRequest, provider, binding)) {
    handleError(writer, request, "sign authentication request", error, onError);
    return;
  }

  std::string relayStateParam;
  {
    auto guard = lock();
    relayStateParam = SP.GetRelayStateParam();
  }
  const std::string relayState = firstValue(request.query, relayStateParam);
  // The ID is stored before the browser receives the request, so that the answer's InResponseTo
  // can be found by handleSSOFinish. It comes after the request has been completed, so a failure
  // above leaves no entry. An empty relay state is stored as well, since the entry also marks the
  // request as open.
  if (!idCache().putState(authnRequest->id, relayState)) {
    handleError(writer, request, "log in",
                tools::newError("too many open authentication requests", ERROR_LOCATION), onError);
    return;
  }

  // The identity provider carries the request ID as relay state; the caller's relay state
  // stays in the cache under that ID.
  if (binding == kPostBinding) {
    Debugf("Returning authentication request as POST");
    writer.setHeader("Content-Type", "text/html");
    if (core::Error error = writer.write(postPage(*authnRequest, authnRequest->id)))
      handleError(writer, request, "write authentication request", error, onError);
    return;
  }
  Debugf("Returning authentication request as redirect");
  auto url = redirectURL(*authnRequest, provider, authnRequest->id);
  if (!url) {
    handleError(writer, request, "redirect authentication request", url.error(), onError);
    return;
  }
  redirect(writer, *url);
}

core::Result<Assertion> Config::getAssertion(const Request& request,
                                             const ServiceProvider& provider) {
  // A body of any other content type leaves the form empty, and parseResponse then has no fields
  // to work on.
  Pairs form;
  if (isFormContent(request.contentType)) {
    ParsedQuery parsed = parseQuery(request.body);
    if (!parsed.error.empty())
      return core::unexpected(tools::newError(parsed.error, ERROR_LOCATION));
    form = std::move(parsed.pairs);
  }
  // The InResponseTo values that are acceptable now. With both kinds of login enabled and requests
  // a and b open, the list is a, b and the empty ID; with only identity provider logins it is just
  // the empty ID.
  std::vector<std::string> possibleIds;
  if (SSOInitiation.CanSPInitiate())
    possibleIds = idCache().getIds();
  // An unsolicited response has no InResponseTo: the empty ID lets it pass.
  if (SSOInitiation.CanIDPInitiate())
    possibleIds.emplace_back();
  return parseResponse(provider, form, possibleIds);
}

// Runs in a fixed order: validate the response, look up the relay state, mark the assertion as
// used, then hand over the attributes. onAssertion is reached only when all the earlier steps have
// succeeded.
void Config::handleSSOFinish(ResponseWriter& writer, const Request& request,
                             const ServiceProvider& provider, const AssertionHandler& onAssertion,
                             const ErrorHandler& onError) {
  Debugf("Handling authentication response");
  auto assertion = getAssertion(request, provider);
  if (!assertion) {
    handleError(writer, request, "read assertion from SAML response", assertion.error(), onError);
    return;
  }

  // Stays empty for an unsolicited response. The relay state given to the handler comes from the
  // cache under the request ID, not from the posted form. Only the first subject confirmation is
  // consulted.
  std::string relayState;
  if (assertion->subject && !assertion->subject->confirmations.empty() &&
      assertion->subject->confirmations.front().data &&
      !assertion->subject->confirmations.front().data->inResponseTo.empty()) {
    auto state = idCache().getState(assertion->subject->confirmations.front().data->inResponseTo);
    if (!state) {
      handleError(writer, request, "obtaining state",
                  tools::newError("unknown request ID specified", ERROR_LOCATION), onError);
      return;
    }
    relayState = *state;
  }

  // A captured assertion must not log in again while it is still valid.
  if (!idCache().useAssertion(assertion->id, assertion->usableUntil())) {
    handleError(
        writer, request, "read assertion from SAML response",
        tools::newError("assertion " + assertion->id + " has already been used", ERROR_LOCATION),
        onError);
    return;
  }

  debugAssertion(*assertion);
  handleAssertion(writer, request, *assertion, relayState, onAssertion);
}

// Reads the values with logEmpty set, so ignored empty values are mentioned here; handleAssertion
// passes false and does not log them a second time.
void Config::debugAssertion(const Assertion& assertion) {
  AssertionHelper helper(*this, assertion);
  auto nameID = helper.getNameIDFromAssertion();
  if (!nameID) {
    Debugf("Assertion has no NameID entry");
  } else {
    Debugf("Assertion NameID format: %s", nameID->second);
    Debugf("Assertion NameID value: %s", nameID->first);
  }
  for (const std::string& name : helper.getAttributeNamesFromAssertion())
    Debugf("Assertion attribute '%s': '%s'", name,
           joinValues(helper.getAllAttributeValuesFromAssertion(name, true).first));
}

// Turns the assertion into a table of name to trimmed values. An attribute whose values are all
// empty still gets an entry, with an empty list, so a handler must not assume a first element.
void Config::handleAssertion(ResponseWriter& writer, const Request& request,
                             const Assertion& assertion, const std::string& relayState,
                             const AssertionHandler& onAssertion) {
  AssertionHelper helper(*this, assertion);
  AttributeTable table;
  for (const std::string& name : helper.getAttributeNamesFromAssertion())
    table[name] = helper.getAllAttributeValuesFromAssertion(name, false).first;
  // Set after the attributes, so the subject's NameID replaces an attribute that is also called
  // "NameID". A value of spaces only is trimmed to nothing and adds no entry.
  if (auto nameID = helper.getNameIDFromAssertion(); nameID && !nameID->first.empty())
    table["NameID"] = {nameID->first};
  onAssertion(writer, request, table, relayState);
}

// The pair is value first, then format. The value is trimmed, the format is returned as it stands.
core::Result<std::pair<std::string, std::string>> AssertionHelper::getNameIDFromAssertion() const {
  if (!assertion_.subject || !assertion_.subject->nameID)
    return core::unexpected(tools::newError(
        "attribute mapped from the SAML subject's NameID which is missing from the assertion",
        ERROR_LOCATION));
  return std::make_pair(trimSpace(assertion_.subject->nameID->value),
                        assertion_.subject->nameID->format);
}

// Names come in document order and are not made unique: a name used in two statements appears
// twice.
std::vector<std::string> AssertionHelper::getAttributeNamesFromAssertion() const {
  std::vector<std::string> names;
  for (const AttributeStatement& statement : assertion_.attributeStatements)
    for (const Attribute& attribute : statement.attributes)
      names.push_back(trimSpace(attribute.name));
  return names;
}

// The first attribute with this name wins and later ones are not merged in. The values " a ", ""
// and "b" give a and b with true. The flag tells an attribute without usable values, which is an
// empty list with true, from a missing one, which is an empty list with false.
std::pair<std::vector<std::string>, bool> AssertionHelper::getAllAttributeValuesFromAssertion(
    const std::string& name, bool logEmpty) const {
  for (const AttributeStatement& statement : assertion_.attributeStatements) {
    for (const Attribute& attribute : statement.attributes) {
      if (attribute.name != name)
        continue;
      std::vector<std::string> values;
      for (const std::string& value : attribute.values) {
        std::string trimmed = trimSpace(value);
        if (!trimmed.empty())
          values.push_back(std::move(trimmed));
        else if (logEmpty)
          cfg_.Debugf("Attribute '%s' contained empty values that have been ignored", name);
      }
      return {values, true};
    }
  }
  return {{}, false};
}

}  // namespace saml::sp
