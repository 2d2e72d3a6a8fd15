// The launcher's REST front end: one HTTP server (TCP, TLS or a local socket, as launcher.conf
// says), the versioned endpoint table and the routing of every request through it. A request
// loses its query, trailing "/" and "/v<n>" prefix, finds its endpoint, passes the signature
// and caller checks when the endpoint requires authorization, and reaches its handler with a
// RoutingConnectionContext. Refusals of the router carry no body (404, 401).
//
// Endpoints are registered before `run`; afterwards the tables are only read, so routing takes
// no lock. The counters the status endpoint shows are atomic.

#ifndef LAUNCHER_SERVER_HPP
#define LAUNCHER_SERVER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <launcher/ConnectionContext.hpp>
#include <shared_core/Error.hpp>

namespace boost::asio {
class io_context;
}

namespace core::http {
class AsyncConnection;
class AsyncServer;
class Request;
}  // namespace core::http

namespace job_launcher {

namespace metrics {
class LauncherMetrics;
}

namespace plugins {
class PluginManager;
}

// Path parameter name ("jobId") to the request's path segment at that place.
using PathParams = std::map<std::string, std::string>;

// The context of one routed request: the connection plus who asks and for whom.
class RoutingConnectionContext : public server_core::http::ConnectionContext {
 public:
  RoutingConnectionContext(std::shared_ptr<core::http::AsyncConnection> connection,
                           std::string requestUser, std::string effectiveUser,
                           std::uint64_t requestId, std::atomic<int>* liveContexts,
                           std::weak_ptr<plugins::PluginManager> pluginManager = {});
  ~RoutingConnectionContext() override;

  // The plugin manager the request is handed to; empty when the server has none (a router
  // test) or the manager is gone (the launcher is ending). Held weakly: the manager's pending
  // requests hold their contexts.
  std::shared_ptr<plugins::PluginManager> pluginManager() const { return pluginManager_.lock(); }

  // The authenticated caller; may be empty where no authorization applies.
  const std::string& requestUser() const { return requestUser_; }
  // "*" for administrators and where authorization does not apply, else the caller.
  const std::string& effectiveUser() const { return effectiveUser_; }
  std::uint64_t requestId() const { return requestId_; }

 private:
  std::atomic<int>* liveContexts_;
  std::weak_ptr<plugins::PluginManager> pluginManager_;
  std::string requestUser_;
  std::string effectiveUser_;
  std::uint64_t requestId_;
};

using AsyncRestUriHandlerFunction =
    std::function<void(const std::shared_ptr<RoutingConnectionContext>&)>;
using AsyncDynamicRestUriHandlerFunction =
    std::function<void(const std::shared_ptr<RoutingConnectionContext>&, const PathParams&)>;

// What the server is built from; `Server::settingsFromConfig` reads them from launcher.conf.
struct ServerSettings {
  enum class Flavour { LocalSocket = 0, Tcp = 1, Tls = 2 };
  Flavour flavour = Flavour::Tcp;
  std::string address;  // the socket path for the local socket
  std::string port;
  std::string certificateFile;
  std::string certificateKeyFile;
  bool authorizationEnabled = true;
  std::string adminGroup;
  // PEM text of the RSA public key request signatures are checked against.
  std::string signaturePublicKey;
};

class Server {
 public:
  // Requests whose body is larger are refused by the HTTP layer with 400 before routing; no
  // plugin takes a message of more than 5 MiB, and the limit bounds what an unsigned client
  // can make the launcher hold.
  static constexpr std::uint64_t kMaxContentLength = 8388608;
  // How often the open descriptors are compared with the soft limit.
  static constexpr std::chrono::seconds kFdCheckInterval{60};
  // Callers share the server as the services' callers share theirs (by user on this host,
  // by address from elsewhere): connections, service threads and the bytes of answers
  // waiting, each caller at most half of what there is. An answer whose client takes none of
  // it for kWriteTimeout, or takes an answer of N bytes slower than kWriteTimeout plus N at
  // kMinimumWriteRate, closes its connection; a stream keeps its own deadlines.
  static constexpr std::chrono::seconds kWriteTimeout{60};
  static constexpr std::uint64_t kMinimumWriteRate = 64 * 1024;
  static constexpr std::uint64_t kAnswerBytes = 64 * 1024 * 1024;
  // How long a stop waits, once the listener is closed, for the first bytes of a request on
  // a connection accepted before; then such connections get the stopping answer.
  static constexpr std::chrono::milliseconds kSilentConnectionWait{1000};

  // Every routed request's context carries `pluginManager` to its handler.
  Server(ServerSettings settings, std::shared_ptr<metrics::LauncherMetrics> metrics,
         std::weak_ptr<plugins::PluginManager> pluginManager = {});
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The flavour from `address` (a "/" makes it a socket path; otherwise TLS with enable-ssl,
  // else TCP) and the other server settings of the process-wide configuration.
  static ServerSettings settingsFromConfig(const std::string& signaturePublicKey);

  // Opens the listener and registers the launcher's endpoint table.
  core::Error init();
  core::Error registerStaticEndpoint(const std::string& method, const std::string& path,
                                     const AsyncRestUriHandlerFunction& handler,
                                     bool requiresAuthorization, int minimumVersion);
  core::Error registerDynamicEndpoint(const std::string& method, const std::string& path,
                                      const AsyncDynamicRestUriHandlerFunction& handler,
                                      int minimumVersion);
  // Opens the listener and installs the router; init() then registers the table (tests call
  // this alone).
  core::Error initListener();
  core::Error run(int threads);
  // The first step of a stop: no connection is accepted any more, those open (and those
  // their clients had completed) are served.
  void stopAccepting();
  // Waits until every request that has begun to arrive has been answered and let go (streams
  // ended), or `limit` has passed; true when none is left. A connection whose client has sent
  // nothing is given kSilentConnectionWait to begin, then answered 503 (code 4, "The launcher
  // is stopping"), as requests waiting for a plugin are.
  bool waitForRequestsToEnd(std::chrono::milliseconds limit);
  void stop();
  void waitUntilStopped();
  boost::asio::io_context& ioContext();

  // The router, installed as the HTTP server's default handler.
  void onApiRequest(const std::shared_ptr<core::http::AsyncConnection>& connection);

  // Who asks and for whom; false when an endpoint that needs a caller has none. The name "*"
  // (the effective user of every user) is no caller's.
  bool getRequestUser(const core::http::Request& request, bool requiresAuthorization,
                      std::string* pRequestUser, std::string* pEffectiveUser) const;

  // What GET /status shows.
  boost::posix_time::ptime startTime() const;
  std::uint32_t totalRequests() const { return totalRequests_.load(); }
  int liveContexts() const { return liveContexts_.load(); }

  void startFdLimitMonitor();
  // One check of the descriptor monitor, as its timer runs it; `softLimit` 0 keeps the limit
  // read when the monitor started.
  void checkFdLimitForTest(long openDescriptors, std::uint64_t softLimit);
  void setFdCheckIntervalForTest(std::chrono::milliseconds interval);
  void setFdCountForTest(std::function<long()> count);
  // The registered path that `method` and `uri` reach, empty for none (benchmarks).
  std::string routeForTest(const std::string& method, const std::string& uri,
                           PathParams* pParams) const;
  // The TCP or TLS port the listener got (for port 0).
  int localPortForTest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> nextRequestId_{1};
  std::atomic<std::uint32_t> totalRequests_{0};
  std::atomic<int> liveContexts_{0};
};

// Whether `user` belongs to `group`; lookup errors are logged and give false.
bool isAdmin(const std::string& user, const std::string& group);

// The process-wide server: created once with the metrics (a second creation ends the process
// with "Server already initialized. Exiting."), then reached without arguments (before that:
// "Server not initialized. Exiting.").
Server& server(const std::shared_ptr<metrics::LauncherMetrics>& metrics,
               const ServerSettings& settings,
               const std::shared_ptr<plugins::PluginManager>& pluginManager);
Server& server();

}  // namespace job_launcher

#endif  // LAUNCHER_SERVER_HPP
