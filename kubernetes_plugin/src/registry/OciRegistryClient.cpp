/*
 * Talks to a container registry over its HTTP API to list images and read their labels.
 * discoverImages drives the work: it lists repositories and then tags, applies the glob filters to
 * both, and reads the labels of each remaining tag through its manifest and config blob. These
 * reads pass through registryGet, which sends the current token or Basic header and, after a 401,
 * fetches a new token and tries once more. bearerToken_ and basicAuthHeader_ carry that login from
 * one request to the next. Calling authenticate beforehand prepares them; without it the first 401
 * does.
 */
#include <kubernetes_plugin/registry/OciRegistryClient.hpp>

#include <cerrno>
#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>
#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/SocketUtils.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

#include <kubernetes_plugin/registry/RegistryUrl.hpp>

#include "GlobPattern.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

namespace pt = boost::posix_time;

constexpr char kListAccept[] = "application/json";
// Both types describe a single image and have a config entry, which getImageLabels follows to
// reach the labels.
constexpr char kManifestAccept[] =
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json";
constexpr char kConfigAccept[] =
    "application/vnd.oci.image.config.v1+json, application/vnd.docker.container.image.v1+json";
constexpr char kDisplayNameLabel[] = "com.zenth.display-name";
constexpr char kAccessUsersLabel[] = "com.zenth.access-users";
constexpr char kAccessGroupsLabel[] = "com.zenth.access-groups";
// Keeps error texts and logs short when a registry answers with a long page.
constexpr std::size_t kBodyExcerpt = 500;

// EPROTO stands for an answer the client cannot use. A 401 without a challenge and a token
// endpoint that refuses give EACCES instead.
core::Error protocolError(const std::string& description, const core::ErrorLocation& location) {
  return core::systemError(EPROTO, description, location);
}

// substr accepts a body shorter than the limit, an empty one included, so no length check is
// needed.
std::string excerpt(const std::string& body) {
  return body.substr(0, kBodyExcerpt);
}

// "host:port" of the URL, the port always written and an IPv6 host in brackets.
std::string hostHeader(const core::http::URL& url) {
  return core::http::formatHostHeader(url.hostname(), url.portString());
}

bool isHttps(const core::http::URL& url) {
  return boost::iequals(url.protocol(), "https");
}

// Host names are case-insensitive, hence iequals; the ports are compared as text.
bool sameHostAndPort(const core::http::URL& a, const core::http::URL& b) {
  return boost::iequals(a.hostname(), b.hostname()) && a.portString() == b.portString();
}

// With the scheme included, a plain http link to an https registry counts as foreign.
bool sameOrigin(const core::http::URL& a, const core::http::URL& b) {
  return boost::iequals(a.protocol(), b.protocol()) && sameHostAndPort(a, b);
}

// target becomes the request's URI as given. url supplies only the Host header here; the caller
// passes it again to executeRequest for the connection.
core::http::Request newGet(const core::http::URL& url, const std::string& target) {
  core::http::Request request;
  request.setMethod("GET");
  request.setUri(target);
  request.setHeader("Host", hostHeader(url));
  return request;
}

std::string challengeOf(const core::http::Response& response) {
  return response.headerValue("WWW-Authenticate");
}

// Keeps two failures apart for the callers' messages: text that is not JSON sets *parsed to false,
// while valid JSON of another kind, such as [1], sets it to true and returns nothing.
std::optional<core::json::Object> parseObjectBody(const std::string& body, bool* parsed) {
  core::json::Value value;
  *parsed = !value.parse(body);
  if (!*parsed || !value.isObject())
    return std::nullopt;
  return value.getObject();
}

// The string member of an object, or nothing.
std::optional<std::string> stringMember(const core::json::Object& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end())
    return std::nullopt;
  const core::json::Value value = (*found).getValue();
  if (!value.isString())
    return std::nullopt;
  return value.getString();
}

// A copy of the object member, or nothing (moving a view would empty the member).
std::optional<core::json::Object> objectMember(const core::json::Object& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end())
    return std::nullopt;
  const core::json::Value value = (*found).getValue();
  if (!value.isObject())
    return std::nullopt;
  const core::json::Object view = value.getObject();
  return std::optional<core::json::Object>(std::in_place, view);
}

}  // namespace

OciRegistryClient::OciRegistryClient(const std::string& registryUrl, CredentialsProvider provider,
                                     int timeoutSeconds, std::vector<std::string> repositories)
    : registryUrl_(registryUrl),
      credentialsProvider_(std::move(provider)),
      timeoutSeconds_(timeoutSeconds),
      repositories_(std::move(repositories)) {
  // The paths appended later begin with a slash, so one trailing slash is cut to avoid a double
  // one before v2.
  if (!registryUrl_.empty() && registryUrl_.back() == '/')
    registryUrl_.pop_back();
}

OciRegistryClient::~OciRegistryClient() = default;

// The namespace has to be written out: inside the class the bare name finds this method first,
// which would then call itself.
std::string OciRegistryClient::registryHostFromUrl(const std::string& url) {
  return kubernetes::registryHostFromUrl(url);
}

// Sends one request over TLS or in clear, as the URL's scheme says. The returned error covers the
// exchange itself; the registry's verdict is in the status of *response, which is why the callers
// check statusCode() themselves.
core::Error OciRegistryClient::executeRequest(const core::http::URL& url,
                                              const core::http::Request& request,
                                              core::http::Response* response) {
  // A timeoutSeconds_ of 30 gives a limit of 30 seconds; zero or a negative value gives none at
  // all.
  const pt::time_duration limit =
      timeoutSeconds_ > 0 ? pt::seconds(timeoutSeconds_) : pt::time_duration(pt::pos_infin);
  // The limit bounds connecting and the whole exchange, so a registry that accepts and then
  // never answers cannot hold a refresh (or a cold start, which holds the image cache's
  // lock) for good.
  core::http::BlockingRequestLimits limits;
  limits.requestTimeout = limit;
  if (isHttps(url))
    return core::http::sendBlockingSslRequest(url.hostname(), url.portString(), true, limit,
                                              request, response, limits);
  return core::http::sendBlockingRequest(url.hostname(), url.portString(), limit, request, response,
                                         limits);
}

// Asks the provider afresh each time, so a changed password is picked up without a reload. No
// provider means anonymous access: the header is empty, and callers then leave Basic credentials
// out of their requests.
core::Error OciRegistryClient::refreshBasicAuthHeader() {
  if (!credentialsProvider_) {
    basicAuthHeader_.clear();
    return core::Success();
  }
  std::string username;
  std::string password;
  // The old header is not kept after a failure, so credentials that can no longer be read are not
  // sent again.
  if (core::Error error = credentialsProvider_(&username, &password)) {
    basicAuthHeader_.clear();
    return error;
  }
  std::string encoded;
  core::ignore(core::base64::encode(username + ":" + password, &encoded),
               "encoding a string in memory cannot fail");
  basicAuthHeader_ = "Basic " + encoded;
  return core::Success();
}

// Probes /v2/ with the Basic header, if there is one. A 200 means that no token has to be fetched;
// a 401 must carry a challenge, which is exchanged for a token; any other status is an error.
core::Error OciRegistryClient::authenticate() {
  if (core::Error error = refreshBasicAuthHeader())
    return error;
  const core::http::URL url(registryUrl_ + "/v2/");
  core::http::Request request = newGet(url, "/v2/");
  if (!basicAuthHeader_.empty())
    request.setHeader("Authorization", basicAuthHeader_);
  core::http::Response response;
  if (core::Error error = executeRequest(url, request, &response))
    return error;
  if (response.statusCode() == 200)
    return core::Success();
  if (response.statusCode() == 401) {
    const std::string challenge = challengeOf(response);
    if (challenge.empty())
      return core::systemError(EACCES,
                               "Registry returned 401 without WWW-Authenticate header. Body: " +
                                   excerpt(response.body()),
                               ERROR_LOCATION);
    return handleBearerChallenge(challenge);
  }
  return protocolError("Registry /v2/ returned unexpected status " +
                           std::to_string(response.statusCode()) +
                           ". Body: " + excerpt(response.body()),
                       ERROR_LOCATION);
}

// Accepts a challenge like Bearer realm="r",service="s",scope="x", with the parameters in whatever
// order. realm is required, since it is the address to ask for a token; a missing service or scope
// becomes an empty string. *challenge is written on success only, and the pointer may be null for
// a mere test.
bool OciRegistryClient::parseBearerChallenge(const std::string& header,
                                             BearerChallenge* challenge) {
  // With match_single_line the ^ matches only at the very start of the header, not after a line
  // break inside it.
  static const boost::regex scheme(R"(^bearer\s+)", boost::regex::perl | boost::regex::icase);
  if (!boost::regex_search(header, scheme, boost::match_single_line))
    return false;
  // Searches the entire header for the name, which makes the order irrelevant. The quotes have to
  // be there: service=s without them counts as absent.
  auto parameter = [&header](const char* name) {
    const boost::regex pattern(std::string(name) + R"re(="([^"]*)")re");
    boost::smatch match;
    return boost::regex_search(header, match, pattern) ? match[1].str() : std::string();
  };
  BearerChallenge parsed{parameter("realm"), parameter("service"), parameter("scope")};
  if (parsed.realm.empty())
    return false;
  if (challenge != nullptr)
    *challenge = std::move(parsed);
  return true;
}

// The variant for callers who want separate strings; a null pointer skips that part.
bool OciRegistryClient::parseBearerChallenge(const std::string& header, std::string* realm,
                                             std::string* service, std::string* scope) {
  BearerChallenge parsed;
  if (!parseBearerChallenge(header, &parsed))
    return false;
  if (realm != nullptr)
    *realm = parsed.realm;
  if (service != nullptr)
    *service = parsed.service;
  if (scope != nullptr)
    *scope = parsed.scope;
  return true;
}

// Builds the path and query that go into the request line. A realm with the path /token, service s
// and scope x give /token?service=s&scope=x.
std::string OciRegistryClient::tokenRequestUri(const std::string& realm, const std::string& service,
                                               const std::string& scope) {
  // The values are encoded because a character such as & inside them would otherwise begin another
  // parameter.
  std::string tokenUrl = realm + "?service=" + core::http::util::percentEncode(service);
  if (!scope.empty())
    tokenUrl += "&scope=" + core::http::util::percentEncode(scope);
  std::string target = core::http::URL(tokenUrl).path();
  // A realm without a path leaves only the query; a request target starts with "/".
  if (target.empty() || target[0] != '/')
    target = "/" + target;
  return target;
}

// Trades the Basic credentials, if there are any, for a bearer token at the address the challenge
// names, and stores it for registryGet. bearerToken_ is written only at the very end, so no
// failure on the way changes it.
core::Error OciRegistryClient::handleBearerChallenge(const std::string& challenge) {
  BearerChallenge parsed;
  if (!parseBearerChallenge(challenge, &parsed))
    return protocolError("Failed to parse Bearer challenge: " + challenge, ERROR_LOCATION);
  // This is the same text as in tokenRequestUri: here it decides where to connect, there what to
  // ask for, so the two must change together.
  std::string tokenUrl =
      parsed.realm + "?service=" + core::http::util::percentEncode(parsed.service);
  if (!parsed.scope.empty())
    tokenUrl += "&scope=" + core::http::util::percentEncode(parsed.scope);
  const core::http::URL url(tokenUrl);
  core::http::Request request =
      newGet(url, tokenRequestUri(parsed.realm, parsed.service, parsed.scope));
  // The challenge names the token endpoint, so it may point anywhere: the Basic credentials
  // go only over TLS or back to the registry itself, never in clear to another host.
  if (!basicAuthHeader_.empty() &&
      (isHttps(url) || sameHostAndPort(url, core::http::URL(registryUrl_))))
    request.setHeader("Authorization", basicAuthHeader_);
  core::http::Response response;
  if (core::Error error = executeRequest(url, request, &response))
    return error;
  if (response.statusCode() != 200)
    return core::systemError(
        EACCES, "Token endpoint returned status " + std::to_string(response.statusCode()),
        ERROR_LOCATION);
  bool parsedJson = false;
  const std::optional<core::json::Object> body = parseObjectBody(response.body(), &parsedJson);
  if (!parsedJson)
    return protocolError("Failed to parse token response JSON", ERROR_LOCATION);
  if (!body)
    return protocolError("Token response is not a JSON object", ERROR_LOCATION);
  // The answer may use either name. access_token is looked up only when token is absent, so a
  // token that is not a string is an error even beside a valid access_token.
  auto found = body->find("token");
  if (found == body->end())
    found = body->find("access_token");
  if (found == body->end() || !(*found).getValue().isString())
    return protocolError("Token response missing 'token' or 'access_token' field", ERROR_LOCATION);
  bearerToken_ = (*found).getValue().getString();
  return core::Success();
}

// Fetches a path from the registry and logs in when asked to. A status other than 401 goes back to
// the caller as it is, so a result means only that an answer came, not that it was a 200.
core::Result<std::shared_ptr<core::http::Response>> OciRegistryClient::registryGet(
    const std::string& path, const std::string& accept) {
  const core::http::URL url(registryUrl_ + path);
  core::http::Request request = newGet(url, path);
  request.setHeader("Accept", accept);
  // A token, once obtained, takes precedence over Basic. With neither of them the request goes out
  // anonymously, and the 401 it may earn starts the login below.
  if (!bearerToken_.empty())
    request.setHeader("Authorization", "Bearer " + bearerToken_);
  else if (!basicAuthHeader_.empty())
    request.setHeader("Authorization", basicAuthHeader_);
  auto response = std::make_shared<core::http::Response>();
  if (core::Error error = executeRequest(url, request, response.get()))
    return tl::unexpected(error);
  if (response->statusCode() != 401)
    return response;

  // The 401 may stem from an expired token, a token meant for another repository or a changed
  // password. The credentials are therefore read again before the exchange, which sends the Basic
  // header.
  if (core::Error error = refreshBasicAuthHeader())
    return tl::unexpected(error);
  // The refused token is forgotten before anything below can fail; otherwise the next request
  // would send it again.
  bearerToken_.clear();
  const std::string challenge = challengeOf(*response);
  if (challenge.empty())
    return tl::unexpected(core::systemError(
        EACCES, "Registry returned 401 for " + path + ". Body: " + excerpt(response->body()),
        ERROR_LOCATION));
  if (core::Error error = handleBearerChallenge(challenge))
    return tl::unexpected(error);
  // The second answer is returned whatever its status, so a registry that keeps saying 401 costs
  // one retry and cannot cause a loop.
  request.setHeader("Authorization", "Bearer " + bearerToken_);
  auto retried = std::make_shared<core::http::Response>();
  if (core::Error error = executeRequest(url, request, retried.get()))
    return tl::unexpected(error);
  return retried;
}

// Hands out the plain user name and password straight from the provider, without touching the
// stored headers. An anonymous client has none to give and answers EOPNOTSUPP.
core::Error OciRegistryClient::getCredentials(std::string* username, std::string* password) {
  if (!credentialsProvider_)
    return core::systemError(EOPNOTSUPP, "No credentials provider configured", ERROR_LOCATION);
  return credentialsProvider_(username, password);
}

core::Result<std::string> OciRegistryClient::nextPagePath(const std::string& link,
                                                          const std::string& description) const {
  // Without a scheme the link is relative to the registry, for example /v2/_catalog?last=b&n=100,
  // and is used as it stands.
  const core::http::URL absolute(link);
  if (absolute.protocol().empty())
    return link;
  // An absolute link is followed only to the registry itself, by its path and query.
  if (!sameOrigin(absolute, core::http::URL(registryUrl_)))
    return tl::unexpected(protocolError(description + " paging stopped: the next-page link '" +
                                            link + "' points away from the registry " +
                                            registryUrl_,
                                        ERROR_LOCATION));
  // Only path and query are kept, because registryGet puts registryUrl_ in front again.
  return absolute.path().empty() ? std::string("/") : absolute.path();
}

// Collects the strings under key from page after page, following the Link headers. One failing
// page discards the names gathered so far and returns the error, so callers cannot take a partial
// list for a full one.
core::Result<std::vector<std::string>> OciRegistryClient::paginatedList(
    const std::string& firstPath, const std::string& key, const std::string& description) {
  // Captures what stands between the angle brackets of a link marked rel="next"; links with
  // another relation, such as "prev", do not match.
  static const boost::regex nextLink(R"(<([^>]+)>;\s*rel="next")");
  std::vector<std::string> names;
  std::set<std::string> fetched;
  std::string next = firstPath;
  int pages = 0;
  while (!next.empty()) {
    // A registry whose links go round in circles, or never end, would hold this call (and a
    // cold start, which holds the image cache's lock) for good.
    if (!fetched.insert(next).second)
      return tl::unexpected(protocolError(description + " paging stopped: the next-page link '" +
                                              next + "' names a page already read",
                                          ERROR_LOCATION));
    // pages counts the page about to be read, so exactly kMaxListPages pages may be fetched, and
    // the error comes before one more request is sent.
    if (++pages > kMaxListPages)
      return tl::unexpected(protocolError(description + " paging stopped after " +
                                              std::to_string(kMaxListPages) +
                                              " pages; the next-page link was '" + next + "'",
                                          ERROR_LOCATION));
    auto response = registryGet(next, kListAccept);
    if (!response)
      return tl::unexpected(response.error());
    const core::http::Response& page = **response;
    if (page.statusCode() != 200)
      return tl::unexpected(protocolError(description + " returned status " +
                                              std::to_string(page.statusCode()) +
                                              ". Body: " + excerpt(page.body()),
                                          ERROR_LOCATION));
    bool parsed = false;
    const std::optional<core::json::Object> body = parseObjectBody(page.body(), &parsed);
    if (!parsed)
      return tl::unexpected(
          protocolError("Failed to parse " + description + " JSON response", ERROR_LOCATION));
    if (!body)
      return tl::unexpected(
          protocolError(description + " response is not a JSON object", ERROR_LOCATION));
    auto list = body->find(key);
    // A missing key or a value that is no array, such as "tags": null, adds nothing and is no
    // error. Elements that are not strings are skipped.
    if (list != body->end() && (*list).getValue().isArray()) {
      for (const core::json::Value& element : (*list).getValue().getArray()) {
        if (element.isString())
          names.push_back(element.getString());
      }
    }
    // Cleared before the Link header is examined, so a page without a next link ends the loop.
    next.clear();
    // Kept in a named string because match refers to positions inside it.
    const std::string link = page.headerValue("Link");
    boost::smatch match;
    if (!link.empty() && boost::regex_search(link, match, nextLink)) {
      auto path = nextPagePath(match[1].str(), description);
      if (!path)
        return tl::unexpected(path.error());
      next = *path;
    }
  }
  return names;
}

// A configured list replaces the catalogue request entirely, so the registry need not offer
// _catalog. Whether the entries exist shows only when their tags are listed.
core::Result<std::vector<std::string>> OciRegistryClient::listRepositories() {
  if (!repositories_.empty())
    return repositories_;
  return paginatedList("/v2/_catalog?n=100", "repositories", "_catalog");
}

// n=100 asks for at most 100 names a page; longer lists arrive through the next links that
// paginatedList follows.
core::Result<std::vector<std::string>> OciRegistryClient::listTags(const std::string& repository) {
  return paginatedList("/v2/" + repository + "/tags/list?n=100", "tags",
                       "tags/list for " + repository);
}

// Goes from the tag's manifest to the digest of its config blob, and from there to config.Labels.
// An empty map is a valid answer, meaning that no labels were found on that way, while an error
// means that they could not be read. discoverImages treats the two differently.
core::Result<std::map<std::string, std::string>> OciRegistryClient::getImageLabels(
    const std::string& repository, const std::string& tag) {
  const std::string image = repository + ":" + tag;
  auto manifestResponse = registryGet("/v2/" + repository + "/manifests/" + tag, kManifestAccept);
  if (!manifestResponse)
    return tl::unexpected(manifestResponse.error());
  const core::http::Response& manifestPage = **manifestResponse;
  if (manifestPage.statusCode() != 200)
    return tl::unexpected(protocolError(
        "manifests returned status " + std::to_string(manifestPage.statusCode()) + " for " + image,
        ERROR_LOCATION));
  bool parsed = false;
  const std::optional<core::json::Object> manifest = parseObjectBody(manifestPage.body(), &parsed);
  if (!parsed)
    return tl::unexpected(
        protocolError("Failed to parse manifest JSON for " + image, ERROR_LOCATION));
  if (!manifest)
    return tl::unexpected(
        protocolError("Manifest is not a JSON object for " + image, ERROR_LOCATION));
  std::map<std::string, std::string> labels;
  const std::optional<core::json::Object> configReference = objectMember(*manifest, "config");
  const std::optional<std::string> digest =
      configReference ? stringMember(*configReference, "digest") : std::nullopt;
  // A manifest without config.digest, such as an index covering several platforms, ends the search
  // with no labels.
  if (!digest)
    return labels;

  auto blobResponse = registryGet("/v2/" + repository + "/blobs/" + *digest, kConfigAccept);
  if (!blobResponse)
    return tl::unexpected(blobResponse.error());
  const core::http::Response& blobPage = **blobResponse;
  if (blobPage.statusCode() != 200)
    return tl::unexpected(protocolError(
        "config blob returned status " + std::to_string(blobPage.statusCode()) + " for " + image,
        ERROR_LOCATION));
  // parsed can be reused because parseObjectBody sets it anew on each call.
  const std::optional<core::json::Object> blob = parseObjectBody(blobPage.body(), &parsed);
  if (!parsed)
    return tl::unexpected(
        protocolError("failed to parse config blob JSON for " + image, ERROR_LOCATION));
  if (!blob)
    return tl::unexpected(
        protocolError("config blob is not a JSON object for " + image, ERROR_LOCATION));
  const std::optional<core::json::Object> config = objectMember(*blob, "config");
  const std::optional<core::json::Object> labelObject =
      config ? objectMember(*config, "Labels") : std::nullopt;
  if (!labelObject)
    return labels;
  // Labels whose value is not a string are left out, so to the filter in discoverImages they look
  // absent.
  for (const core::json::Object::Member& entry : *labelObject) {
    const core::json::Value value = entry.getValue();
    if (value.isString())
      labels[entry.getName()] = value.getString();
  }
  return labels;
}

// The pattern has to cover the entire name, as regex_match demands: the pattern app does not match
// myapp. A lone * is answered without building a regex.
bool OciRegistryClient::globMatch(const std::string& pattern, const std::string& name) {
  if (pattern == "*")
    return true;
  try {
    // In Boost.Regex both compiling and matching can throw, the latter when a match becomes too
    // complex. Either way the pattern matches nothing and discovery goes on.
    const boost::regex expression(globToRegex(pattern));
    return boost::regex_match(name, expression);
  } catch (const std::exception& e) {
    core::log::logWarningMessage("Invalid glob pattern '" + pattern + "': " + e.what(),
                                 ERROR_LOCATION);
    return false;
  }
}

// Keeps the names in their order. An empty pattern list keeps nothing, which is why the
// configuration parser fills in * when a filter key is absent.
std::vector<std::string> OciRegistryClient::filterByGlobs(
    const std::vector<std::string>& names, const std::vector<std::string>& patterns) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    for (const std::string& pattern : patterns) {
      if (globMatch(pattern, name)) {
        kept.push_back(name);
        // One match is enough; without the break a name that fits two patterns would be listed
        // twice.
        break;
      }
    }
  }
  return kept;
}

// A failure to list the repositories fails the whole call. Below that level a repository whose
// tags cannot be listed is logged, counted and left out, so a successful result may still be
// partial.
core::Result<std::vector<DiscoveredImage>> OciRegistryClient::discoverImages(
    const RegistryFilterConfig& filter) {
  auto repositories = listRepositories();
  if (!repositories)
    return tl::unexpected(repositories.error());
  const std::vector<std::string> matched = filterByGlobs(*repositories, filter.repositories);
  const bool debug = core::log::isLogLevel(core::log::LogLevel::DEBUG);
  if (debug)
    core::log::logDebugMessage("Registry " + registryUrl_ + ": " + std::to_string(matched.size()) +
                                   " of " + std::to_string(repositories->size()) +
                                   " repositories match filter",
                               ERROR_LOCATION);
  const std::string host = registryHostFromUrl(registryUrl_);
  std::vector<DiscoveredImage> images;
  std::size_t failures = 0;
  for (const std::string& repository : matched) {
    auto tags = listTags(repository);
    if (!tags) {
      core::log::logWarningMessage(
          "Failed to list tags for repository '" + repository + "' in registry " + registryUrl_ +
              ": " + tags.error().getMessage() + ". Images from this repository will be missing.",
          ERROR_LOCATION);
      ++failures;
      continue;
    }
    for (const std::string& tag : filterByGlobs(*tags, filter.tags)) {
      const std::string reference = host + "/" + repository + ":" + tag;
      std::map<std::string, std::string> labels;
      // Labels cost up to two fetches per tag, manifest and config blob, apart from logins, so the
      // tag filter is applied first: 3 repositories with 10 matching tags each mean up to 60
      // fetches.
      auto read = getImageLabels(repository, tag);
      if (read) {
        labels = std::move(*read);
      } else if (!filter.labels.empty()) {
        core::log::logWarningMessage(
            "Excluding " + reference +
                " from discovery: could not read its OCI labels to evaluate filter.labels (" +
                read.error().getMessage() + ")",
            ERROR_LOCATION);
        continue;
      } else {
        core::log::logWarningMessage(
            "Could not read OCI labels for " + reference + " (" + read.error().getMessage() +
                "); listing it without label metadata (access labels not enforced).",
            ERROR_LOCATION);
      }
      // A required label only has to exist; its value, even an empty one, plays no part. With
      // filter.labels a and b, an image that has only a is skipped. With no required labels the
      // loop does not run and the image stays.
      bool complete = true;
      for (const std::string& required : filter.labels) {
        if (labels.count(required) == 0) {
          complete = false;
          break;
        }
      }
      if (!complete) {
        if (debug)
          core::log::logDebugMessage("Skipping " + reference + ": missing required labels",
                                     ERROR_LOCATION);
        continue;
      }
      DiscoveredImage image;
      image.image = reference;
      // An empty label would show as a blank name, so it counts as missing and the full reference
      // is shown instead.
      auto displayName = labels.find(kDisplayNameLabel);
      image.displayName = displayName != labels.end() && !displayName->second.empty()
                              ? displayName->second
                              : reference;
      // The access labels are passed on as raw text and not judged here, since discovery knows no
      // user. ImageRegistry splits and checks them for each user who asks.
      auto users = labels.find(kAccessUsersLabel);
      if (users != labels.end())
        image.accessUsers = users->second;
      auto groups = labels.find(kAccessGroupsLabel);
      if (groups != labels.end())
        image.accessGroups = groups->second;
      images.push_back(std::move(image));
    }
  }
  // failures counts the repositories whose tags could not be listed. Tags with unreadable labels
  // are not included, having been logged one by one above.
  if (failures != 0)
    core::log::logWarningMessage(
        "Registry " + registryUrl_ + ": discovered " + std::to_string(images.size()) +
            " images total (" + std::to_string(failures) + " of " + std::to_string(matched.size()) +
            " repositories failed \xE2\x80\x94 results are partial)",
        ERROR_LOCATION);
  else if (debug)
    core::log::logDebugMessage("Registry " + registryUrl_ + ": discovered " +
                                   std::to_string(images.size()) + " images total",
                               ERROR_LOCATION);
  return images;
}

}  // namespace job_launcher::impls::kubernetes
