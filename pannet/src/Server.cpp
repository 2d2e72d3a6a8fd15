#include <pannet/Server.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/regex.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <http_server/AsyncServerImpl.hpp>
#include <http_server/ToolFront.hpp>
#include <pannet/Schema.hpp>
#include <shared_core/system/PosixSystem.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Flags.hpp>
#include <tools_common/HalveryHandler.hpp>
#include <tools_common/Log.hpp>

#include "SystemFailure.hpp"

namespace pannet::server {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Writes of the configuration files, from loading to saving, one at a time: two saves that
// read the same versions would otherwise both pass the version check, and the later would
// revert the earlier unseen.
std::mutex& saveMutex() {
  static std::mutex mutex;
  return mutex;
}

// A socket table address ("0100007F" or 32 hex digits) as the bytes of the address.
bool tableAddress(const std::string& hex, std::array<unsigned char, 16>* pBytes,
                  std::size_t* pLength) {
  if (hex.size() != 8 && hex.size() != 32)
    return false;
  pBytes->fill(0);
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = hex[word * 8 + i];
      int digit = -1;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      if (digit < 0)
        return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // The kernel prints each 32-bit word as it lies in memory.
    std::memcpy(pBytes->data() + word * 4, &value, 4);
  }
  *pLength = hex.size() / 2;
  return true;
}

// The bytes of a textual address, an IPv4 address mapped into IPv6 as in tcp6.
bool textAddress(const std::string& text, bool asIpv6, std::array<unsigned char, 16>* pBytes) {
  pBytes->fill(0);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!asIpv6) {
      std::memcpy(pBytes->data(), &v4, 4);
      return true;
    }
    (*pBytes)[10] = 0xff;
    (*pBytes)[11] = 0xff;
    std::memcpy(pBytes->data() + 12, &v4, 4);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    return false;
  if (!asIpv6) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&v6, kMapped, 12) != 0)
      return false;
    std::memcpy(pBytes->data(), reinterpret_cast<const unsigned char*>(&v6) + 12, 4);
    return true;
  }
  std::memcpy(pBytes->data(), &v6, 16);
  return true;
}

void forbidden(api::Response& w) {
  api::writeResponse(
      api::validationErrorJson(values::validation_errors::ValidationError{
          values::validation_errors::Error, values::validation_errors::Any, "Forbidden"}),
      w, 403);
}

// The largest request body read. A save of the whole configuration is a few kilobytes of JSON;
// the cap is far above any real one and keeps a client from making the service hold
// arbitrarily much memory (any local user can reach the loopback port).
constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;

// The HTTP front: every request, whatever its method and path, goes to the router. Over TCP
// the peer is checked first, once the head is in; a request body is read only for a peer that
// passed, and never beyond kMaxRequestBody.
class Front {
 public:
  Front(const Router& router, bool checkPeers) : router_(router), checkPeers_(checkPeers) {
    allowedUsers_.insert(0);
    allowedUsers_.insert(::getuid());
    allowedUsers_.insert(::geteuid());
    const std::string serviceUser = environment("HALVERY_SERVICE_USER");
    if (!serviceUser.empty()) {
      if (const passwd* account = ::getpwnam(serviceUser.c_str()))
        allowedUsers_.insert(account->pw_uid);
    }
  }

  // False, with the answer made, when the request may not go on to its body: a peer that may
  // not use the service (found from the two ends of its TCP connection), or a body announced
  // larger than kMaxRequestBody. The connection ends after the answer.
  bool admit(const std::optional<boost::asio::ip::tcp::endpoint>& peer,
             const std::optional<boost::asio::ip::tcp::endpoint>& local,
             const core::http::Request& request, core::http::Response* response) const {
    if (checkPeers_) {
      const std::optional<uid_t> owner =
          peer && local ? tcpPeerOwner(peer->address().to_string(), peer->port(),
                                       local->address().to_string(), local->port())
                        : std::nullopt;
      if (!owner || allowedUsers_.count(*owner) == 0) {
        api::Response w;
        forbidden(w);
        reply(w, request, response);
        return false;
      }
    }
    if (request.contentLength() > kMaxRequestBody) {
      tooLarge(request, response);
      return false;
    }
    return true;
  }

  // The 413 answer, for a body announced or found to be larger than kMaxRequestBody.
  static void tooLarge(const core::http::Request& request, core::http::Response* response) {
    api::Response w;
    api::writeErrorResponse(tools::newError("Error reading request body: the body is larger than " +
                                                std::to_string(kMaxRequestBody) + " bytes",
                                            ERROR_LOCATION),
                            requestOf(request, false), w, 413);
    reply(w, request, response);
  }

  // A request that was admitted, its body read.
  void handle(const core::http::Request& request, core::http::Response* response) const {
    api::Request r = requestOf(request, true);
    api::Response w;
    try {
      router_.ServeHTTP(r, w);
    } catch (const std::exception& e) {
      tools::log::Default().Error("Request failed", {tools::log::String("error", e.what()),
                                                     tools::log::String("method", r.method),
                                                     tools::log::String("path", r.path)});
      w = api::Response();
      w.status = 500;
    }
    reply(w, request, response);
  }

 private:
  static api::Request requestOf(const core::http::Request& request, bool withBody) {
    api::Request r;
    r.method = request.method();
    r.rawPath = request.uri().substr(0, request.uri().find('?'));
    r.path = core::http::tool_front::decodedPath(request.uri());
    r.rawQuery = request.queryString();
    for (const core::http::Header& header : request.headers())
      r.headers.emplace_back(header.name, header.value);
    // The API takes JSON alone: a form's parts count against the cap, but are never kept.
    if (withBody && request.contentType().rfind("multipart/form-data", 0) != 0)
      r.body = request.body();
    return r;
  }

  static void reply(const api::Response& w, const core::http::Request& request,
                    core::http::Response* response) {
    core::http::tool_front::setStatus(*response, w.status);
    for (const auto& [name, value] : w.headers) {
      // The server writes the length of the body it sends itself.
      if (::strcasecmp(name.c_str(), "Content-Length") != 0)
        response->addHeader(name, value);
    }
    core::http::tool_front::setBody(*response, w.body, request.method() == "HEAD");
  }

  const Router& router_;
  bool checkPeers_;
  std::set<uid_t> allowedUsers_;
};

// The system's server on one kind of listener, every request through `front`'s checks.
template <typename Protocol>
class FrontServer : public core::http::AsyncServerImpl<Protocol> {
 public:
  explicit FrontServer(const Front& front)
      : core::http::AsyncServerImpl<Protocol>("pannet", std::string(), true, {},
                                              core::http::Headers(), 0, nullptr),
        front_(front) {
    this->setMaxContentLength(kMaxRequestBody);
    this->setBlockingDefaultHandler(
        [this](const core::http::Request& request, core::http::Response* response) {
          front_.handle(request, response);
        });
    this->setResponseFilter(core::http::tool_front::responseFilter(&Front::tooLarge));
  }

 protected:
  bool admitRequest(typename Protocol::socket* socket, core::http::Request* request,
                    core::http::Response* response) override {
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    std::optional<boost::asio::ip::tcp::endpoint> local;
    if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
      // A connection its client has already reset has no ends to look up: refused.
      boost::system::error_code ec;
      if (auto remote = socket->remote_endpoint(ec); !ec)
        peer = remote;
      if (auto own = socket->local_endpoint(ec); !ec)
        local = own;
    }
    if (!front_.admit(peer, local, *request, response))
      return false;
    // One allocation for the whole body: of its announced length, else (in chunks) of the
    // cap, of which only what arrives is ever touched.
    const bool chunked =
        request->headerValue("Transfer-Encoding").find("chunked") != std::string::npos;
    request->reserveBody(chunked ? kMaxRequestBody : request->contentLength());
    return true;
  }

 private:
  const Front& front_;
};

// Serves on the listener `fd`, bound at `where`, until the server stops.
template <typename Protocol>
core::Error serveOn(const Front& front, int fd, const std::string& what, const std::string& where) {
  FrontServer<Protocol> server(front);
  if (core::Error error = core::http::tool_front::adoptListener(server, fd, what))
    return tools::newError(error.getMessage(), ERROR_LOCATION);
  if (core::Error error = server.run(core::http::tool_front::serviceThreadCount()))
    return tools::wrapAfter("serving on " + where + " failed: ", error, ERROR_LOCATION);
  server.waitUntilStopped();
  return tools::newError("the listener on " + where + " stopped", ERROR_LOCATION);
}

std::string lastPathElement(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  if (trimmed.empty())
    return ".";
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

// Listens with the system's maximum backlog (a larger request is capped to
// net.core.somaxconn by the kernel): connections that come faster than they are accepted wait
// rather than being refused.
bool listenWithSystemBacklog(int fd) {
  return ::listen(fd, std::numeric_limits<int>::max()) == 0;
}

core::Error serveOnSocket(const Front& front, const std::string& socketPath) {
  const tools::log::Logger log = tools::log::Default();
  const std::string what = "listen unix " + socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path))
    return detail::systemFailure(what, ENAMETOOLONG, ERROR_LOCATION);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  (void)::unlink(socketPath.c_str());
  log.Debug("Listening on unix socket", {tools::log::String("socketPath", socketPath)});
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return detail::systemFailure(what, errno, ERROR_LOCATION);
  // Binding creates the socket file, before its owner and mode are set below: it is created
  // for this process's user alone, so no other user connects meanwhile. The mask is the
  // process's, which is why this runs before the server starts any thread.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindError = errno;
  (void)::umask(mask);
  if (bound != 0) {
    ::close(fd);
    return detail::systemFailure(what, bindError, ERROR_LOCATION);
  }
  // The socket file goes with the listener, whichever way the service ends.
  struct Remove {
    std::string path;
    int fd;
    ~Remove() {
      if (fd >= 0)
        ::close(fd);
      (void)::unlink(path.c_str());
    }
  } remove{socketPath, fd};
  const std::string serviceUser = environment("HALVERY_SERVICE_USER");
  if (serviceUser.empty())
    return tools::newError("HALVERY_SERVICE_USER is not set", ERROR_LOCATION);
  const passwd* account = ::getpwnam(serviceUser.c_str());
  if (account == nullptr)
    return tools::newError("user: unknown user " + serviceUser, ERROR_LOCATION);
  if (::chown(socketPath.c_str(), account->pw_uid, account->pw_gid) != 0)
    return detail::systemFailure("chown " + socketPath, errno, ERROR_LOCATION);
  if (::chmod(socketPath.c_str(), 0660) != 0)
    return detail::systemFailure("chmod " + socketPath, errno, ERROR_LOCATION);
  if (!listenWithSystemBacklog(fd))
    return detail::systemFailure(what, errno, ERROR_LOCATION);
  // The server owns the descriptor from here on.
  remove.fd = -1;
  return serveOn<boost::asio::local::stream_protocol>(front, fd, what, socketPath);
}

core::Error serveOnPort(const Front& front) {
  const std::string address = std::string(kListenHost) + ":" + std::to_string(kListenPort);
  const std::string what = "listen tcp " + address;
  tools::log::Default().Debug("Admin service started", {tools::log::String("address", address)});
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int failed =
          ::getaddrinfo(kListenHost, std::to_string(kListenPort).c_str(), &hints, &found);
      failed != 0)
    return tools::newError(what + ": " + ::gai_strerror(failed), ERROR_LOCATION);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return detail::systemFailure(what, errno, ERROR_LOCATION);
  // A restart binds again while the last run's connections linger in TIME_WAIT.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || !listenWithSystemBacklog(fd)) {
    const int code = errno;
    ::close(fd);
    return detail::systemFailure(what, code, ERROR_LOCATION);
  }
  return serveOn<boost::asio::ip::tcp>(front, fd, what, address);
}

}  // namespace

api::Handler GetSchema() {
  return [](const api::Request&, api::Response& w) {
    api::writeResponse(schema::RawSchema(), w, 200);
  };
}

api::Handler GetVersionInfo(api::Clock clock) {
  return [clock](const api::Request& r, api::Response& w) {
    api::writeResponse(api::versionInfoJson(r.query("last_check"), clock), w, 200);
  };
}

api::Handler ReloadConfig() {
  return [](const api::Request& r, api::Response& w) {
    auto client = launcherclient::NewLauncherClient();
    if (!client) {
      api::writeErrorResponse(client.error(), r, w, 500);
      return;
    }
    auto errors = client->ReloadConfig();
    if (!errors) {
      api::writeErrorResponse(errors.error(), r, w, 500);
      return;
    }
    if (errors->empty()) {
      api::writeResponse("{\"success\":true}", w, 200);
      return;
    }
    api::writeResponse(api::validationErrorJson(api::translateReloadErrors(*errors)), w, 422);
  };
}

std::unique_ptr<Router> newRouter(const std::string& base, bool readOnly) {
  auto router = std::make_unique<Router>();
  router->Handle("GET", base + "/schema", GetSchema());
  router->Handle("GET", base + "/values", api::validateMiddleware(nullptr));
  router->Handle("GET", base + "/version-info",
                 GetVersionInfo([] { return std::chrono::system_clock::now(); }));
  if (readOnly)
    return router;
  const api::Handler save =
      api::validateMiddleware([](const schema::SectionSchemaPtr& schema, values::Config& config) {
        return config.SaveSections(schema);
      });
  router->Handle("POST", base + "/values", [save](const api::Request& r, api::Response& w) {
    std::lock_guard<std::mutex> lock(saveMutex());
    save(r, w);
  });
  router->Handle("POST", base + "/validate", api::validateMiddleware(nullptr));
  router->Handle("POST", base + "/reload", ReloadConfig());
  return router;
}

std::optional<uid_t> tcpPeerOwner(const std::string& peerAddress, int peerPort,
                                  const std::string& localAddress, int localPort) {
  for (const bool ipv6 : {false, true}) {
    std::array<unsigned char, 16> peer{};
    std::array<unsigned char, 16> local{};
    if (!textAddress(peerAddress, ipv6, &peer) || !textAddress(localAddress, ipv6, &local))
      continue;
    std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout,
          inode;
      if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >>
            retransmits >> uid >> timeout >> inode))
        continue;
      // Only a socket some process still holds tells its owner: once its last descriptor is
      // closed the kernel finishes the connection without one, prints inode 0 and may print
      // user 0 for it. The peer's end is established, or shut for sending only (FIN_WAIT1,
      // FIN_WAIT2).
      if ((state != "01" && state != "04" && state != "05") || inode == "0")
        continue;
      // The peer's socket: its local end is the connection's peer, its remote end ours.
      auto matches = [](const std::string& field, const std::array<unsigned char, 16>& address,
                        int port) {
        const std::size_t colon = field.find(':');
        if (colon == std::string::npos)
          return false;
        std::array<unsigned char, 16> bytes{};
        std::size_t length = 0;
        if (!tableAddress(field.substr(0, colon), &bytes, &length))
          return false;
        return std::strtol(field.substr(colon + 1).c_str(), nullptr, 16) == port &&
               std::memcmp(bytes.data(), address.data(), length) == 0;
      };
      if (matches(localField, peer, peerPort) && matches(remoteField, local, localPort))
        return static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    }
  }
  return std::nullopt;
}

core::Error Serve(bool readOnly) {
  const tools::log::Logger log = tools::log::Default();
  if (api::isTestMode())
    log.Info("Test version check mode enabled (build with test flag) - using local mock data");
  std::unique_ptr<Router> router =
      newRouter(std::string(ConfigApiPathPrefix) + "/" + ConfigApiVersion, readOnly);
  if (!readOnly) {
    if (core::Error error = addStatic(*router))
      return error;
  }
  if (flags::get().DEV) {
    log.Debug("\x1b[33;1mRunning in DEV mode\x1b[0m");
    if (const std::string dir = environment("VEXMOOR_CONFIG_DIR"); !dir.empty())
      log.Debug("\x1b[33;1mUsing test config dir: " + dir + "\x1b[0m");
  }
  const std::string socketPath = environment("HALVERY_ADMIN_SOCKET_PATH");
  // Over TCP any local user could connect: only root, this service's user and the product's
  // service user are answered. The socket is guarded by its owner and mode.
  const Front front(*router, socketPath.empty());
  if (!socketPath.empty())
    return serveOnSocket(front, socketPath);
  return serveOnPort(front);
}

int runPannet(int argc, char** argv, const flags::BuildFlags& buildFlags) {
  const std::string program = lastPathElement(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  bool check = false;
  bool readOnly = false;
  std::string keyFile;
  tools::flags::FlagSet flagSet(program);
  flagSet.Bool("check", &check, "exit after validating schema");
  flagSet.Bool("read-only", &readOnly, "run in read-only mode");
  flagSet.String("signature-private-key-file", &keyFile,
                 "RSA private key (PEM) that signs requests to the launcher; the key built into "
                 "the program when empty");
  flagSet.ParseOrExit(argc, argv);

  tools::log::SetDefault(tools::log::Logger(tools::log::standardHalveryHandler(program)));
  const tools::log::Logger log = tools::log::Default();
  flags::set(buildFlags);

  // Both are fatal when they do not read: nothing is served without them.
  (void)schema::GetConfigSchema();
  if (core::Error error = launcherclient::loadLauncherKey(keyFile)) {
    log.Error("Invalid signature private key", {tools::log::Err(error)});
    return 1;
  }
  if (check) {
    log.Info("Configuration check OK");
    return 0;
  }
  if (readOnly)
    log.Info("Starting admin service in read-only mode");
  if (core::Error error = Serve(readOnly)) {
    log.Error("Admin service failed", {tools::log::Err(error)});
    return 1;
  }
  return 0;
}

}  // namespace pannet::server
