#include <pannet/Server.hpp>

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include <httplib.h>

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
// the peer is checked first; a request body is read only for a peer that passed, and never
// beyond kMaxRequestBody.
// The library's server with its listening socket in reach: it listens with a short, fixed
// backlog, and connections beyond it are refused as soon as requests come in faster than they
// are accepted.
class ListeningServer : public httplib::Server {
 public:
  // Listens again with the system's maximum backlog (a larger request is capped to
  // net.core.somaxconn by the kernel). Only once bound, before serving.
  bool useSystemBacklog() { return ::listen(svr_sock_, std::numeric_limits<int>::max()) == 0; }
};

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
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      if (peerAllowed(req, res))
        serve(req, req.body, res);
    };
    // Methods that may carry a body read it themselves, after the peer check.
    const auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      if (!peerAllowed(req, res))
        return;
      std::string body;
      if (readBody(req, reader, res, &body))
        serve(req, body, res);
    };
    server_.set_payload_max_length(kMaxRequestBody);
    server_.Get(".*", handler);
    server_.Post(".*", withBody);
    server_.Put(".*", withBody);
    server_.Patch(".*", withBody);
    server_.Delete(".*", withBody);
    server_.Options(".*", handler);
  }

  ListeningServer& server() { return server_; }

 private:
  // False, with the answer made, when the peer may not use the service. The answer asks the
  // client to end the connection, as the body is left unread (the server itself keeps the
  // connection for a next request, which is checked again).
  bool peerAllowed(const httplib::Request& req, httplib::Response& res) const {
    if (!checkPeers_)
      return true;
    const std::optional<uid_t> owner =
        tcpPeerOwner(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
    if (owner && allowedUsers_.count(*owner) != 0)
      return true;
    api::Response w;
    forbidden(w);
    reply(w, res);
    res.set_header("Connection", "close");
    return false;
  }

  // The whole body into `pBody`; false, with the answer made, when it cannot be read or is
  // larger than kMaxRequestBody (whether announced by its length or found while reading).
  static bool readBody(const httplib::Request& req, const httplib::ContentReader& reader,
                       httplib::Response& res, std::string* pBody) {
    std::size_t received = 0;
    bool tooLarge = false;
    const auto count = [&](std::size_t length) {
      tooLarge = length > kMaxRequestBody - received;
      received += tooLarge ? 0 : length;
      return !tooLarge;
    };
    // One allocation for the whole body: of its announced length (a longer one than the cap
    // is refused unread), else of the cap, of which only what arrives is ever touched.
    if (!req.is_multipart_form_data()) {
      const std::string announced = req.get_header_value("Content-Length");
      pBody->reserve(announced.empty()
                         ? kMaxRequestBody
                         : std::min<std::size_t>(std::strtoull(announced.c_str(), nullptr, 10),
                                                 kMaxRequestBody));
    }
    bool read = false;
    if (req.is_multipart_form_data()) {
      // The API takes JSON alone: form parts are counted against the cap, never kept.
      read = reader([](const httplib::MultipartFormData&) { return true; },
                    [&](const char*, std::size_t length) { return count(length); });
    } else {
      read = reader([&](const char* data, std::size_t length) {
        if (!count(length))
          return false;
        pBody->append(data, length);
        return true;
      });
    }
    if (read)
      return true;
    tooLarge = tooLarge || res.status == 413;
    const std::string reason =
        tooLarge ? "the body is larger than " + std::to_string(kMaxRequestBody) + " bytes"
                 : std::string("the body could not be read to its end");
    api::Response w;
    api::writeErrorResponse(
        tools::newError("Error reading request body: " + reason, ERROR_LOCATION),
        requestOf(req, {}), w, tooLarge ? 413 : 400);
    reply(w, res);
    res.set_header("Connection", "close");
    return false;
  }

  static api::Request requestOf(const httplib::Request& req, const std::string& body) {
    api::Request r;
    r.method = req.method;
    r.path = req.path;
    const std::size_t question = req.target.find('?');
    r.rawPath = req.target.substr(0, question);
    r.rawQuery = question == std::string::npos ? "" : req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers)
      r.headers.emplace_back(name, value);
    r.body = body;
    return r;
  }

  void serve(const httplib::Request& req, const std::string& body, httplib::Response& res) const {
    api::Request r = requestOf(req, body);
    api::Response w;
    router_.ServeHTTP(r, w);
    reply(w, res);
  }

  static void reply(const api::Response& w, httplib::Response& res) {
    res.status = w.status;
    for (const auto& [name, value] : w.headers)
      res.set_header(name, value);
    res.body = w.body;
  }

  const Router& router_;
  bool checkPeers_;
  std::set<uid_t> allowedUsers_;
  ListeningServer server_;
};

std::string lastPathElement(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  if (trimmed.empty())
    return ".";
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

core::Error serveOnSocket(Front& front, const std::string& socketPath) {
  const tools::log::Logger log = tools::log::Default();
  (void)::unlink(socketPath.c_str());
  log.Debug("Listening on unix socket", {tools::log::String("socketPath", socketPath)});
  ListeningServer& server = front.server();
  server.set_address_family(AF_UNIX);
  // Binding creates the socket file and listening starts at once, before its owner and mode
  // are set below: it is created for this process's user alone, so no other user's connection
  // is queued meanwhile. The mask is the process's, which is why this runs before the server
  // starts any thread.
  const mode_t mask = ::umask(0177);
  errno = 0;
  const bool bound = server.bind_to_port(socketPath, 80);
  const int bindError = errno;
  (void)::umask(mask);
  if (!bound)
    return detail::systemFailure("listen unix " + socketPath,
                                 bindError != 0 ? bindError : EADDRNOTAVAIL, ERROR_LOCATION);
  // The socket file goes with the listener, whichever way the service ends.
  struct Remove {
    std::string path;
    ~Remove() { (void)::unlink(path.c_str()); }
  } remove{socketPath};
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
  if (!server.useSystemBacklog())
    return detail::systemFailure("listen unix " + socketPath, errno, ERROR_LOCATION);
  if (!server.listen_after_bind())
    return tools::newError("serving on unix socket " + socketPath + " failed", ERROR_LOCATION);
  return tools::newError("the listener on " + socketPath + " stopped", ERROR_LOCATION);
}

core::Error serveOnPort(Front& front) {
  const std::string address = std::string(kListenHost) + ":" + std::to_string(kListenPort);
  tools::log::Default().Debug("Admin service started", {tools::log::String("address", address)});
  ListeningServer& server = front.server();
  server.set_address_family(AF_INET);
  errno = 0;
  if (!server.bind_to_port(kListenHost, kListenPort))
    return detail::systemFailure("listen tcp " + address, errno != 0 ? errno : EADDRINUSE,
                                 ERROR_LOCATION);
  if (!server.useSystemBacklog())
    return detail::systemFailure("listen tcp " + address, errno, ERROR_LOCATION);
  if (!server.listen_after_bind())
    return tools::newError("serving on " + address + " failed", ERROR_LOCATION);
  return tools::newError("the listener on " + address + " stopped", ERROR_LOCATION);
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
  Front front(*router, socketPath.empty());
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
