/*
 * Listens on TCP, TLS or a local socket and sends each HTTP request to the endpoint that fits its
 * method, path and API version. init sets up the listener and fills the endpoint tables before run
 * starts the service threads, which read the tables without a lock. onApiRequest takes a
 * connection through routing, signature check and caller identification, then hands a
 * RoutingConnectionContext to the handler. Contexts count themselves in liveContexts_, so an
 * orderly stop can go through stopAccepting, waitForRequestsToEnd, stop and waitUntilStopped. A
 * timer on the same io context watches the open file descriptors.
 */
#include <launcher/Server.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>
#include <core/http/Response.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/http/Util.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/ResourceLimits.hpp>
#include <core/system/UserCache.hpp>
#include <http_server/AsyncServers.hpp>
#include <launcher/AdminEndpoints.hpp>
#include <launcher/ApiResponses.hpp>
#include <launcher/HttpMetrics.hpp>
#include <launcher/InfoEndpoints.hpp>
#include <launcher/JobEndpoints.hpp>
#include <launcher/LauncherMetrics.hpp>
#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/system/User.hpp>

namespace job_launcher {

namespace {

constexpr char kServerName[] = "Vexmoor Job Launcher";

// One piece of a registered path between slashes. For "{jobId}" the text keeps its braces and
// parameterName is "jobId"; for a literal piece parameterName stays empty.
struct PathSegment {
  std::string text;
  bool isParameter = false;
  std::string parameterName;
};

// One method and path at one minimum API version. The register functions set one of the two
// handlers, and onApiRequest picks the call by whether dynamicHandler is set.
struct EndpointRegistration {
  std::string path;
  std::string method;
  bool requiresAuthorization = true;
  bool hasParameters = false;
  std::vector<PathSegment> segments;
  int minimumVersion = 1;
  AsyncRestUriHandlerFunction staticHandler;
  AsyncDynamicRestUriHandlerFunction dynamicHandler;
};

// "{", one or more non-space characters, "}".
bool isParameterText(const std::string& text, std::string* pName) {
  // A length below 3 rules out "{}", so a parameter has at least one character in its name.
  if (text.size() < 3 || text.front() != '{' || text.back() != '}')
    return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    // The cast matters: isspace is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (std::isspace(static_cast<unsigned char>(text[i])))
      return false;
  }
  *pName = text.substr(1, text.size() - 2);
  return true;
}

// Empty pieces are dropped, so leading, doubled and trailing slashes make no difference:
// "/jobs//7/" gives "jobs" and "7". Registration and lookup both split with this function, which
// keeps their piece counts comparable.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // After the last piece start becomes size + 1, which ends the loop. An empty path makes one pass
  // and yields no pieces.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > start)
      pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

std::vector<PathSegment> segmentsOf(const std::string& path) {
  std::vector<PathSegment> segments;
  for (const std::string& piece : splitPath(path)) {
    PathSegment segment;
    segment.text = piece;
    segment.isParameter = isParameterText(piece, &segment.parameterName);
    segments.push_back(segment);
  }
  return segments;
}

// The sizes are compared first so that pieces of different length cost no lower-case copies.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && core::string_utils::toLower(a) == core::string_utils::toLower(b);
}

// A path of the form "/v<digits>" followed by non-blank text selects that API version; the
// prefix is removed. A number too large for an int gives version 0 (the newest).
int takeVersionPrefix(std::string* pPath) {
  // This is a reference to the caller's string, not a copy, so the digits must be taken out before
  // the erase below changes it.
  const std::string& path = *pPath;
  if (path.size() < 3 || path.compare(0, 2, "/v") != 0 ||
      !std::isdigit(static_cast<unsigned char>(path[2])))
    return 0;
  std::size_t end = 2;
  while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end])))
    ++end;
  // White space anywhere after the digits means the text is not taken as a version prefix: the
  // path stays whole and the version is 0.
  for (std::size_t i = end; i < path.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(path[i])))
      return 0;
  }
  const std::string digits = path.substr(2, end - 2);
  // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
  // would otherwise turn a good number into version 0.
  errno = 0;
  char* parsedEnd = nullptr;
  const long long number = std::strtoll(digits.c_str(), &parsedEnd, 10);
  // "/v2/jobs" gives 2 and leaves "/jobs". "/v3000000000/jobs" fits a long long but not an int, so
  // it gives 0; its prefix is still removed below.
  const int version = (errno == ERANGE || number > INT_MAX) ? 0 : static_cast<int>(number);
  pPath->erase(0, end);
  return version;
}

// Fills in what both kinds of endpoint share. The caller must still set the handler.
EndpointRegistration makeRegistration(const std::string& method, const std::string& path,
                                      bool requiresAuthorization, int minimumVersion) {
  EndpointRegistration registration;
  registration.path = path;
  registration.method = method;
  registration.requiresAuthorization = requiresAuthorization;
  registration.segments = segmentsOf(path);
  registration.hasParameters =
      std::any_of(registration.segments.begin(), registration.segments.end(),
                  [](const PathSegment& segment) { return segment.isParameter; });
  registration.minimumVersion = minimumVersion;
  return registration;
}

// Picks from registrations of one endpoint whose last entry has the highest minimum version.
// Version 0, or a version above that highest one, gets the last entry; any other version needs an
// exact match. With a single entry at 1, a request for version 2 gets it; with a single entry at
// 2, a request for version 1 gets null, which the caller answers with 404.
const EndpointRegistration* chooseByVersion(const std::vector<EndpointRegistration>& list,
                                            int version) {
  if (list.empty())
    return nullptr;
  const EndpointRegistration& last = list.back();
  if (version == 0 || last.minimumVersion < version)
    return &last;
  for (const EndpointRegistration& entry : list) {
    if (entry.minimumVersion == version)
      return &entry;
  }
  return nullptr;
}

// Answers with a bare status before any context exists. Nothing is left to do once the answer is
// written, hence the empty completion handler.
void refuse(const std::shared_ptr<core::http::AsyncConnection>& connection, int status) {
  connection->response()->setStatusCode(status);
  // Callers name themselves by a bearer token (or the "user-id" cookie) in signed requests.
  if (status == 401)
    connection->response()->setHeader("WWW-Authenticate", "Bearer");
  connection->writeResponse(true, [](const boost::system::error_code&, std::size_t) {});
}

// Null until the server() overload with arguments creates the one instance.
Server* s_server = nullptr;

}  // namespace

// Counts itself in liveContexts for as long as it exists; a null counter leaves it uncounted. The
// plugin manager is held weakly, so a waiting request does not keep it alive.
RoutingConnectionContext::RoutingConnectionContext(
    std::shared_ptr<core::http::AsyncConnection> connection, std::string requestUser,
    std::string effectiveUser, std::uint64_t requestId, std::atomic<int>* liveContexts,
    std::weak_ptr<plugins::PluginManager> pluginManager)
    : ConnectionContext(std::move(connection)),
      liveContexts_(liveContexts),
      pluginManager_(std::move(pluginManager)),
      requestUser_(std::move(requestUser)),
      effectiveUser_(std::move(effectiveUser)),
      requestId_(requestId) {
  if (liveContexts_ != nullptr)
    liveContexts_->fetch_add(1);
}

// Runs when the last holder lets go. A handler that keeps its context for a long stream therefore
// keeps the count up and makes waitForRequestsToEnd wait for it.
RoutingConnectionContext::~RoutingConnectionContext() {
  if (liveContexts_ != nullptr)
    liveContexts_->fetch_sub(1);
}

// The server's state and its routing tables. The tables are written during registration and only
// read while the server runs.
struct Server::Impl {
  ServerSettings settings;
  std::shared_ptr<metrics::LauncherMetrics> metrics;
  std::weak_ptr<plugins::PluginManager> pluginManager;
  // Owns the server object. The three raw pointers below are typed views of the same object: the
  // constructor sets the one that fits the flavour, and the others stay null, which is how
  // initListener and localPortForTest tell the flavours apart.
  std::shared_ptr<core::http::AsyncServer> httpServer;
  core::http::TcpIpAsyncServer* tcpServer = nullptr;
  core::http::SslAsyncServer* sslServer = nullptr;
  core::http::LocalStreamAsyncServer* localServer = nullptr;

  // Keyed by the lower-cased "method.path", for example "get./jobs/status", so static paths match
  // without regard to case. Each list is sorted by minimum version.
  std::map<std::string, std::vector<EndpointRegistration>> staticEndpoints;
  // Keyed first by the number of path pieces, then by the path as registered:
  // "/jobs/{jobId}/status" is found under 3. A lookup thus compares a request just with paths of
  // its own length.
  std::map<int, std::map<std::string, std::vector<EndpointRegistration>>> dynamicEndpoints;

  // Seconds since 1970 at which run succeeded; -1 means not started yet, and startTime turns that
  // into an unset time.
  std::atomic<std::int64_t> startSeconds{-1};

  std::uint64_t fdSoftLimit = 0;
  // Whether the last usable check found the count near the limit. It also chooses the threshold of
  // the next check.
  bool fdWarning = false;
  std::chrono::milliseconds fdCheckInterval = kFdCheckInterval;
  std::function<long()> fdCount = [] {
    return static_cast<long>(util::countOpenFileDescriptors());
  };
  // Shared so that the cancel which stop posts can hold the timer until it has run. It stays null
  // when the descriptor limit could not be read.
  std::shared_ptr<boost::asio::steady_timer> fdTimer;

  // The contexts of the requests routed so far, for the stop. Expired entries are dropped
  // whenever the list has doubled since the last time.
  std::mutex contextsMutex;
  // Weak, so that remembering a context does not lengthen its life or hold up the live count.
  std::vector<std::weak_ptr<RoutingConnectionContext>> contexts;
  std::size_t pruneAt = 64;

  void remember(const std::shared_ptr<RoutingConnectionContext>& context) {
    std::lock_guard<std::mutex> lock(contextsMutex);
    // Pruning at a moving mark spreads its cost over many requests. If 50 of 64 entries are still
    // alive, the next pruning comes at 100; if 10 are, it comes at 64 again.
    if (contexts.size() >= pruneAt) {
      contexts.erase(std::remove_if(contexts.begin(), contexts.end(),
                                    [](const auto& weak) { return weak.expired(); }),
                     contexts.end());
      pruneAt = std::max<std::size_t>(64, 2 * contexts.size());
    }
    contexts.push_back(context);
  }

  // The stopped server closed every connection, but the reads that watch them for the
  // client's close can no longer complete: their contexts would keep their closed handlers
  // (and the plugin streams those hold open) for ever. They are told here instead.
  void notifyContextsOfStop() {
    // The live contexts are gathered under the lock but told after it is released, so closed
    // handlers of unknown length do not run while contextsMutex is held. The strong pointers keep
    // each context alive until its call.
    std::vector<std::shared_ptr<RoutingConnectionContext>> live;
    {
      std::lock_guard<std::mutex> lock(contextsMutex);
      for (const auto& weak : contexts) {
        if (std::shared_ptr<RoutingConnectionContext> context = weak.lock())
          live.push_back(std::move(context));
      }
      contexts.clear();
    }
    for (const auto& context : live)
      context->notifyConnectionClosed();
  }

  // Only the timer's own handler re-arms it, so one wait is pending at a time and the warning
  // state needs no lock.
  void armFdTimer(Server* owner) {
    fdTimer->expires_after(fdCheckInterval);
    fdTimer->async_wait([this, owner](const boost::system::error_code& error) {
      // Cancelling the timer in stop arrives here as operation_aborted; returning without arming
      // again ends the chain.
      if (error == boost::asio::error::operation_aborted)
        return;
      // A soft limit of 0 tells the check to keep the limit that startFdLimitMonitor stored.
      owner->checkFdLimitForTest(fdCount(), 0);
      armFdTimer(owner);
    });
  }

  // The endpoint of a request: the path of its target (an absolute target's scheme and host
  // taken off), its trailing "/" and version prefix removed; none for versions 3 and above.
  // HEAD reaches the endpoint of GET, whose answer goes without its body.
  const EndpointRegistration* route(const std::string& method, const std::string& uri,
                                    PathParams* pParams) const {
    std::optional<core::http::util::RequestTarget> target =
        core::http::util::readRequestTarget(uri);
    // A target that cannot be read is treated like an unknown path, so the caller gets a 404.
    if (!target)
      return nullptr;
    std::string path = std::move(target->path);
    // Trailing slashes go before the version prefix is read, so "/v2/jobs/" and "/v2/jobs" look up
    // the same "/jobs" at version 2. A target of "/" becomes an empty path.
    while (!path.empty() && path.back() == '/')
      path.pop_back();
    const int version = takeVersionPrefix(&path);
    if (version >= 3)
      return nullptr;
    return find(method == "HEAD" ? std::string("GET") : method, path, version, pParams);
  }

  // Static endpoints win over dynamic ones: "/jobs/status" reaches the status list and is not read
  // as "/jobs/{jobId}" with the job "status". Once a static path matches, its answer is final,
  // even if no entry suits the version. Among dynamic paths the first match in map order decides.
  const EndpointRegistration* find(const std::string& method, const std::string& path, int version,
                                   PathParams* pParams) const {
    auto staticEntry = staticEndpoints.find(core::string_utils::toLower(method + "." + path));
    if (staticEntry != staticEndpoints.end())
      return chooseByVersion(staticEntry->second, version);

    const std::vector<std::string> pieces = splitPath(path);
    auto group = dynamicEndpoints.find(static_cast<int>(pieces.size()));
    if (group == dynamicEndpoints.end())
      return nullptr;
    for (const auto& [registeredPath, list] : group->second) {
      // Registration adds an entry as it creates a list, so front() exists. The group's key is the
      // entry's segment count, so segments[i] below is in range for every piece of the request.
      const EndpointRegistration& first = list.front();
      if (first.method != method)
        continue;
      // Values are collected afresh for each candidate and moved out after a full match, so a path
      // that fails halfway leaves nothing in the caller's map.
      PathParams params;
      bool matches = true;
      for (std::size_t i = 0; i < pieces.size() && matches; ++i) {
        const PathSegment& segment = first.segments[i];
        // A parameter accepts whatever piece stands in its place: "/jobs/7/status" matches
        // "/jobs/{jobId}/status" with jobId set to "7". Checking the value is left to the handler.
        if (segment.isParameter)
          params[segment.parameterName] = pieces[i];
        else
          matches = equalsIgnoringCase(segment.text, pieces[i]);
      }
      if (!matches)
        continue;
      *pParams = std::move(params);
      return chooseByVersion(list, version);
    }
    return nullptr;
  }
};

// Creates the HTTP server object for the configured flavour but opens no address; initListener
// does that, so failures there can be returned as an error.
Server::Server(ServerSettings settings, std::shared_ptr<metrics::LauncherMetrics> metrics,
               std::weak_ptr<plugins::PluginManager> pluginManager)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->metrics = std::move(metrics);
  impl_->pluginManager = std::move(pluginManager);
  using Flavour = ServerSettings::Flavour;
  switch (impl_->settings.flavour) {
    case Flavour::Tcp: {
      // Only plain TCP feeds the HTTP metrics.
      std::shared_ptr<core::http::AsyncServerStatsProvider> stats;
      // Without launcher metrics the provider stays null.
      if (impl_->metrics)
        stats = impl_->metrics->httpMetrics();
      auto server = std::make_shared<core::http::TcpIpAsyncServer>(kServerName, std::string(), true,
                                                                   std::vector<boost::regex>(),
                                                                   core::http::Headers(), 0, stats);
      impl_->tcpServer = server.get();
      impl_->httpServer = server;
      core::log::logDebugMessage("Created TcpIpAsyncServer", ERROR_LOCATION);
      break;
    }
    case Flavour::Tls: {
      auto server = std::make_shared<core::http::SslAsyncServer>(kServerName, std::string(), true,
                                                                 std::vector<boost::regex>(),
                                                                 core::http::Headers(), 0, nullptr);
      impl_->sslServer = server.get();
      impl_->httpServer = server;
      core::log::logDebugMessage("Created SslAsyncServer", ERROR_LOCATION);
      break;
    }
    case Flavour::LocalSocket: {
      auto server = std::make_shared<core::http::LocalStreamAsyncServer>(
          kServerName, std::string(), true, std::vector<boost::regex>(), core::http::Headers(), 0,
          nullptr);
      impl_->localServer = server.get();
      impl_->httpServer = server;
      core::log::logDebugMessage("Created LocalStreamAsyncServer", ERROR_LOCATION);
      break;
    }
  }
}

Server::~Server() = default;

// Builds the settings from the loaded configuration. The public key is passed in by the caller
// rather than read from the configuration here.
ServerSettings Server::settingsFromConfig(const std::string& signaturePublicKey) {
  const Config& conf = config();
  ServerSettings settings;
  settings.address = conf.address();
  // The address decides before the SSL switch does: a socket address gives a local socket even
  // when SSL is enabled.
  if (isSocketAddress(conf.address()))
    settings.flavour = ServerSettings::Flavour::LocalSocket;
  else if (conf.enableSsl())
    settings.flavour = ServerSettings::Flavour::Tls;
  else
    settings.flavour = ServerSettings::Flavour::Tcp;
  settings.port = conf.port();
  settings.certificateFile = conf.certificateFile();
  settings.certificateKeyFile = conf.certificateKeyFile();
  settings.authorizationEnabled = conf.authorizationEnabled();
  settings.adminGroup = conf.adminGroup();
  settings.signaturePublicKey = signaturePublicKey;
  return settings;
}

// Opens the listener first and returns at once if that fails; the limits and the request handler
// are set after it and before run.
core::Error Server::initListener() {
  const ServerSettings& s = impl_->settings;
  core::Error error;
  if (impl_->tcpServer != nullptr) {
    core::log::logInfoMessage(
        "Initializing TcpIpAsyncServer", std::string(),
        core::log::LogMessageProperties{{"address", s.address}, {"port", s.port}}, ERROR_LOCATION);
    error = core::http::initTcpIpAcceptor(impl_->tcpServer->acceptorService(), s.address, s.port);
  } else if (impl_->sslServer != nullptr) {
    core::log::logInfoMessage(
        "Initializing SslAsyncServer", std::string(),
        core::log::LogMessageProperties{{"address", s.address}, {"port", s.port}}, ERROR_LOCATION);
    error = impl_->sslServer->init(s.address, s.port, core::FilePath(s.certificateFile),
                                   core::FilePath(s.certificateKeyFile));
  } else {
    core::log::logInfoMessage("Initializing LocalStreamAsyncServer", std::string(),
                              core::log::LogMessageProperties{{"unixSocket", s.address}},
                              ERROR_LOCATION);
    error = impl_->localServer->init(core::FilePath(s.address));
  }
  if (error)
    return error;
  impl_->httpServer->setAbortOnResourceError(true);
  impl_->httpServer->setMaxContentLength(kMaxContentLength);
  impl_->httpServer->setPeerShares(true);
  // The router answers an unsigned request there and then and hands a signed one on (its answer
  // is written from the plugin manager's threads): no caller but the front end can make a
  // handler hold a service thread, and a thread to spare would only take turns with the others
  // on the cores (it cost GET /status a tenth of its answers and a millisecond at the p99).
  impl_->httpServer->setSpareThread(false);
  // Nothing the launcher does reads the peer's user: it is looked up only once the connections
  // are many enough for a share to matter, which the load of one front end never makes them.
  impl_->httpServer->setLazyPeerIdentity(true);
  impl_->httpServer->setWriteTimeout(kWriteTimeout);
  impl_->httpServer->setMinimumWriteRate(kMinimumWriteRate);
  impl_->httpServer->setAnswerByteLimit(kAnswerBytes);
  // The launcher does its own routing, so its one entry point is installed as the default handler.
  // The lambda holds a bare this, so the Server must outlive the service threads.
  impl_->httpServer->setDefaultHandler(
      [this](std::shared_ptr<core::http::AsyncConnection> connection) {
        onApiRequest(connection);
      });
  return core::Success();
}

core::Error Server::init() {
  if (core::Error error = initListener())
    return error;
  // Registering fails only once the server runs; init then reports the first refusal.
  core::Error error;
  // Keeps the first error and lets the remaining registrations go on, so a later success does not
  // hide an earlier refusal.
  const auto keep = [&error](const core::Error& registration) {
    if (!error)
      error = registration;
  };
  keep(registerStaticEndpoint("POST", "/jobs", api::v1::createJob, true, 1));
  keep(registerStaticEndpoint("GET", "/jobs", api::v1::getJobs, true, 1));
  keep(registerStaticEndpoint("GET", "/jobs/status", api::v1::getJobStatuses, true, 1));
  keep(registerDynamicEndpoint("GET", "/jobs/{jobId}", api::v1::getJob, 1));
  keep(registerDynamicEndpoint("GET", "/jobs/{jobId}/status", api::v1::getJobStatus, 1));
  keep(registerDynamicEndpoint("POST", "/jobs/{jobId}/control", api::v1::controlJob, 1));
  keep(registerDynamicEndpoint("GET", "/jobs/{jobId}/output", api::v1::getJobOutput, 1));
  keep(registerDynamicEndpoint("GET", "/jobs/{jobId}/resourceUtilization",
                               api::v1::getJobResourceUtilization, 1));
  keep(registerDynamicEndpoint("GET", "/jobs/{jobId}/network", api::v1::getJobNetwork, 1));
  keep(registerStaticEndpoint("GET", "/clusters", api::v1::getClusters, true, 1));
  keep(registerStaticEndpoint("GET", "/info", api::v1::getInfo, true, 1));
  // The one endpoint registered without authorization: its request needs no signature and no known
  // caller, and getRequestUser gives it the effective user "*".
  keep(registerStaticEndpoint(
      "GET", "/status",
      [this](const std::shared_ptr<RoutingConnectionContext>& context) {
        api::getStatus(*this, context);
      },
      false, 1));
  keep(registerStaticEndpoint("GET", "/user", api::v1::getUser, true, 1));
  // The minimum version 2 means that "/metrics" and "/v2/metrics" reach this endpoint while
  // "/v1/metrics" gets a 404. The same holds for the two registrations after it.
  keep(registerStaticEndpoint(
      "GET", "/metrics",
      [metrics = impl_->metrics](const std::shared_ptr<RoutingConnectionContext>& context) {
        api::v2::getMetrics(context, metrics);
      },
      true, 2));
  keep(
      registerStaticEndpoint("POST", "/loadBalancerNodes", api::v2::setLoadBalancerNodes, true, 2));
  keep(registerStaticEndpoint("POST", "/config/reload", api::v2::reloadConfig, true, 2));
  return error;
}

core::Error Server::registerStaticEndpoint(const std::string& method, const std::string& path,
                                           const AsyncRestUriHandlerFunction& handler,
                                           bool requiresAuthorization, int minimumVersion) {
  // Service threads read the tables without a lock and hold pointers into them, so adding an entry
  // while they run could move the data under a request.
  if (impl_->httpServer->isRunning()) {
    return core::systemError(1, "registerStaticEndpoint cannot be called while server is running!",
                             ERROR_LOCATION);
  }
  EndpointRegistration registration =
      makeRegistration(method, path, requiresAuthorization, minimumVersion);
  registration.staticHandler = handler;
  std::vector<EndpointRegistration>& list =
      impl_->staticEndpoints[core::string_utils::toLower(method + "." + path)];
  list.push_back(std::move(registration));
  // chooseByVersion takes the last entry as the newest, so the order must be restored after each
  // insertion.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.minimumVersion < b.minimumVersion;
  });
  return core::Success();
}

core::Error Server::registerDynamicEndpoint(const std::string& method, const std::string& path,
                                            const AsyncDynamicRestUriHandlerFunction& handler,
                                            int minimumVersion) {
  if (impl_->httpServer->isRunning()) {
    return core::systemError(1, "registerDynamicEndpoint cannot be called while server is running!",
                             ERROR_LOCATION);
  }
  // Every dynamic endpoint needs a signed request from a known caller.
  EndpointRegistration registration = makeRegistration(method, path, true, minimumVersion);
  registration.dynamicHandler = handler;
  // The count is taken before the registration is moved from on the next line.
  const int count = static_cast<int>(registration.segments.size());
  impl_->dynamicEndpoints[count][path].push_back(std::move(registration));
  return core::Success();
}

// Starts the service threads, then records the start time and begins watching the descriptors. If
// the threads do not start, neither of those happens and startTime stays unset.
core::Error Server::run(int threads) {
  core::log::logInfoMessage("Running server", ERROR_LOCATION);
  if (core::Error error = impl_->httpServer->run(static_cast<std::size_t>(threads)))
    return error;
  const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
  impl_->startSeconds =
      (now - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds();
  startFdLimitMonitor();
  return core::Success();
}

// Comes first in an orderly stop, so that the number of requests to wait for can fall to zero.
void Server::stopAccepting() {
  impl_->httpServer->stopAccepting();
}

// Polls until no request is left and returns true, or returns false once the limit has passed.
// Call it after stopAccepting; new connections could otherwise keep it waiting for the whole
// limit.
bool Server::waitForRequestsToEnd(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  bool silentAnswered = false;
  for (;;) {
    // Routed requests (streams among them), and requests not routed yet: those still being
    // read, and those whose bytes wait in their sockets. A connection accepted before the
    // listener closed whose request has not come yet is answered too: its client connected
    // in the moments before the stop and is sending.
    const std::size_t busy = impl_->httpServer->busyConnectionCount();
    // Open connections beyond the busy ones have sent nothing yet: with 5 open and 3 busy, 2 are
    // silent. Once they have been answered they no longer hold up the stop, even if their clients
    // are slow to close.
    const bool silent =
        !silentAnswered &&
        static_cast<std::size_t>(impl_->httpServer->getActiveConnectionCount()) > busy;
    if (liveContexts_.load() == 0 && busy == 0 && !silent)
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    // When the limit is longer than kSilentConnectionWait, silent clients get that long to send a
    // request, which is then served as usual. Those still silent afterwards get the 503 below, so
    // they learn of the stop instead of seeing a bare close.
    if (silent && now >= start + std::min(limit, kSilentConnectionWait)) {
      // As the plugin manager answers the requests that wait for a plugin at a stop.
      core::json::Object body;
      body["errorCode"] = 4;
      body["message"] = "The launcher is stopping";
      core::http::Response stopping;
      stopping.setStatusCode(503);
      stopping.setNoCacheHeaders();
      stopping.setContentType("application/json");
      stopping.setBody(body.write());
      impl_->httpServer->answerSilentConnections(stopping);
      silentAnswered = true;
    }
    // The counts are polled rather than signalled, so the return can come about 20 ms after the
    // last request ends or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Server::stop() {
  core::log::logInfoMessage("Stopping http server", ERROR_LOCATION);
  if (impl_->fdTimer) {
    // The timer is used on the service threads, and a steady_timer must not be used from several
    // threads at once, so the cancel is posted to its io context instead of being called here. It
    // has to be posted before the server stops. The copied pointer keeps the timer alive until
    // then.
    boost::asio::post(impl_->httpServer->ioContext(),
                      [timer = impl_->fdTimer] { timer->cancel(); });
  }
  impl_->httpServer->stop();
}

void Server::waitUntilStopped() {
  impl_->httpServer->waitUntilStopped();
  // Only after every service thread has ended: none can be about to watch a connection.
  impl_->notifyContextsOfStop();
}

boost::asio::io_context& Server::ioContext() {
  return impl_->httpServer->ioContext();
}

// Returns not_a_date_time until run has stored the start, so a caller must check for that before
// doing arithmetic with it.
boost::posix_time::ptime Server::startTime() const {
  const std::int64_t seconds = impl_->startSeconds.load();
  if (seconds < 0)
    return boost::posix_time::ptime();
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::seconds(static_cast<long>(seconds));
}

// Gives the registered path and not the requested one: "/v1/jobs/7" returns "/jobs/{jobId}" and
// puts "7" in the parameters. An empty result means that nothing matched.
std::string Server::routeForTest(const std::string& method, const std::string& uri,
                                 PathParams* pParams) const {
  const EndpointRegistration* endpoint = impl_->route(method, uri, pParams);
  return endpoint == nullptr ? std::string() : endpoint->path;
}

// Reports the port of the bound TCP or TLS endpoint, and 0 for a local socket, which has none.
int Server::localPortForTest() {
  if (impl_->tcpServer != nullptr)
    return impl_->tcpServer->localEndpoint().port();
  if (impl_->sslServer != nullptr)
    return impl_->sslServer->localEndpoint().port();
  return 0;
}

// Runs on a service thread for each request. Routing comes first because the endpoint found
// decides whether a signature and a caller are needed; an unknown path therefore gets 404 whether
// or not it is signed.
void Server::onApiRequest(const std::shared_ptr<core::http::AsyncConnection>& connection) {
  totalRequests_.fetch_add(1);
  // Catches whatever routing or a handler throws, so that one request's exception does not unwind
  // into the service thread that runs the others.
  try {
    const core::http::Request& request = *connection->request();
    const std::string& uri = request.uri();
    PathParams params;
    // The pointer leads into the endpoint tables. It stays valid for the whole call because
    // registration is refused while the server runs.
    const EndpointRegistration* endpoint = impl_->route(request.method(), uri, &params);
    if (endpoint == nullptr) {
      refuse(connection, 404);
      return;
    }

    // This depends on the endpoint alone: turning authorizationEnabled off widens the effective
    // user in getRequestUser but does not waive the signature.
    if (endpoint->requiresAuthorization) {
      core::Error error = server_core::sessions::verifyRequestSignature(
          impl_->settings.signaturePublicKey, request, false);
      if (error) {
        core::log::logError(error, ERROR_LOCATION);
        refuse(connection, 401);
        return;
      }
    }

    std::string requestUser;
    std::string effectiveUser;
    if (!getRequestUser(request, endpoint->requiresAuthorization, &requestUser, &effectiveUser)) {
      core::log::logErrorMessage(
          "No authorization provided for request", std::string(),
          core::log::LogMessageProperties{{"requestMethod", request.method()}, {"requestUri", uri}},
          ERROR_LOCATION);
      refuse(connection, 401);
      return;
    }

    // The metrics label requests by the endpoint they reached, not by their raw path.
    connection->setHandlerPrefix(endpoint->path);
    // A context is made only for a request that passed the checks, so refused requests use no
    // request id and do not count as live.
    auto context = std::make_shared<RoutingConnectionContext>(
        connection, requestUser, effectiveUser, nextRequestId_.fetch_add(1), &liveContexts_,
        impl_->pluginManager);
    impl_->remember(context);
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties =
          core::log::LogMessageProperties{{"requestMethod", request.method()}, {"requestUri", uri}};
      return std::string("Received incoming request");
    });
    if (endpoint->dynamicHandler)
      endpoint->dynamicHandler(context, params);
    else
      endpoint->staticHandler(context);
  } catch (const std::exception& e) {
    core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
}

// A failed account or group lookup is logged and counts as "not an admin", so an error in the user
// database cannot widen what a caller may see.
bool isAdmin(const std::string& user, const std::string& group) {
  core::system::User account;
  if (core::Error error = core::system::getUserFromUsername(user, &account)) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  bool belongs = false;
  if (core::Error error = core::system::userBelongsToGroup(account, group, &belongs)) {
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  return belongs;
}

// Finds who sent the request and whose jobs it may act on. The request user is the name as signed;
// the effective user is "*" for admins and otherwise the same name. Returns false, which becomes a
// 401, when a caller is required but none could be read.
bool Server::getRequestUser(const core::http::Request& request, bool requiresAuthorization,
                            std::string* pRequestUser, std::string* pEffectiveUser) const {
  std::string requestUser;
  std::string effectiveUser;
  const std::string authorization = request.headerValue("Authorization");
  const std::size_t bearer = authorization.find("Bearer");
  // The 7 skips "Bearer" and the space after it: "Bearer abc" yields "abc". With nothing behind
  // the space there is no token to read.
  if (bearer != std::string::npos && authorization.size() > bearer + 7)
    requestUser = core::http::secure_cookie::readSecureCookie(authorization.substr(bearer + 7));
  // The cookie is tried both when there is no token and when the token gave no name.
  if (requestUser.empty())
    requestUser = core::http::secure_cookie::readSecureCookie(request, "user-id");
  // "*" stands for every user in what the launcher tells its plugins: a signed name "*" (a
  // front end that signs whatever name it is given) must not pass for a caller with that scope.
  if (requestUser == "*") {
    core::log::logWarningMessage("A request names the user \"*\"; it is taken as having no caller",
                                 ERROR_LOCATION);
    requestUser.clear();
  }

  if (requestUser.empty()) {
    // Every unsigned request (/status among them) comes here: the location is made only when
    // the line is written.
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG))
      core::log::logDebugMessage("Could not read secure cookie username for request",
                                 ERROR_LOCATION);
  } else if (!impl_->settings.adminGroup.empty() &&
             isAdmin(requestUser, impl_->settings.adminGroup)) {
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"user", requestUser}};
      return std::string("Received request from admin user. Setting effective user identity to *");
    });
    effectiveUser = "*";
  } else {
    effectiveUser = requestUser;
  }

  *pRequestUser = requestUser;
  // With authorization off, or on an open endpoint, the request acts for every user and is
  // accepted even without a name; the request user may then be empty.
  if (!impl_->settings.authorizationEnabled || !requiresAuthorization) {
    *pEffectiveUser = "*";
    return true;
  }
  *pEffectiveUser = effectiveUser;
  return !requestUser.empty();
}

void Server::setFdCheckIntervalForTest(std::chrono::milliseconds interval) {
  impl_->fdCheckInterval = interval;
}

void Server::setFdCountForTest(std::function<long()> count) {
  impl_->fdCount = std::move(count);
}

// Also the regular check that the timer runs, not just a test hook. A non-zero softLimit replaces
// the stored one for later checks too.
void Server::checkFdLimitForTest(long openDescriptors, std::uint64_t softLimit) {
  if (softLimit != 0)
    impl_->fdSoftLimit = softLimit;
  // A failed count says nothing about the load, so the warning state is left as it was.
  if (openDescriptors < 0) {
    core::log::logWarningMessage(
        "FD limit check: countOpenFileDescriptors() failed; skipping this interval",
        ERROR_LOCATION);
    return;
  }
  // Two thresholds keep a count that hovers near the limit from logging again and again. With a
  // soft limit of 1024 the warning starts at about 870 descriptors and ends at about 768; a count
  // of 800 changes neither state.
  const double ratio = impl_->fdWarning ? 0.75 : 0.85;
  const bool over = util::isApproachingLimit(openDescriptors, impl_->fdSoftLimit, ratio);
  switch (util::nextLimitWarningState(impl_->fdWarning, over)) {
    case util::LimitWarningWarn:
      core::log::logWarningMessage(
          "Open file descriptor count is approaching the soft RLIMIT_NOFILE", std::string(),
          core::log::LogMessageProperties{{"openFileDescriptors", std::to_string(openDescriptors)},
                                          {"softLimit", std::to_string(impl_->fdSoftLimit)}},
          ERROR_LOCATION);
      break;
    case util::LimitWarningRecovered:
      core::log::logInfoMessage(
          "Open file descriptor count has recovered below the soft RLIMIT_NOFILE threshold",
          ERROR_LOCATION);
      break;
    default:
      break;
  }
  // Stored last, because the choice of threshold and the transition above both need the previous
  // state.
  impl_->fdWarning = over;
}

// Called by run once the server has started. Failing to read the limit costs just the monitoring;
// the server keeps running.
void Server::startFdLimitMonitor() {
  core::system::RLimitType soft = 0;
  core::system::RLimitType hard = 0;
  if (core::Error error = core::system::getResourceLimit(core::system::FilesLimit, &soft, &hard)) {
    core::log::logErrorMessage(
        "Not starting FD limit monitor: failed to query RLIMIT_NOFILE, so the near-limit WARN "
        "will never fire for the life of this process: " +
            error.asString(),
        ERROR_LOCATION);
    return;
  }
  // The limit must be in place before the timer is armed, because the timer's checks pass 0 and
  // rely on the stored value.
  impl_->fdSoftLimit = soft;
  impl_->fdTimer = std::make_shared<boost::asio::steady_timer>(impl_->httpServer->ioContext());
  impl_->armFdTimer(this);
}

// Creates the single server of the process and must be called before the overload without
// arguments. A second call ends the process. The manager is passed on as a weak pointer, so its
// owner must keep it alive.
Server& server(const std::shared_ptr<metrics::LauncherMetrics>& metrics,
               const ServerSettings& settings,
               const std::shared_ptr<plugins::PluginManager>& pluginManager) {
  if (s_server != nullptr) {
    core::log::logErrorMessage("Server already initialized. Exiting.", ERROR_LOCATION);
    std::exit(1);
  }
  // Not deleted anywhere here, so the returned reference stays good until the process ends.
  s_server = new Server(settings, metrics, pluginManager);
  return *s_server;
}

// Gives access to the server made by the other overload. Calling it too early is a start-up error
// that ends the process, so callers need not check for a missing server.
Server& server() {
  if (s_server == nullptr) {
    core::log::logErrorMessage("Server not initialized. Exiting.", ERROR_LOCATION);
    std::exit(1);
  }
  return *s_server;
}

}  // namespace job_launcher
