#include <pannet/Server.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include <http_server/ServiceFront.hpp>
#include <pannet/Schema.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Flags.hpp>
#include <tools_common/HalveryHandler.hpp>
#include <tools_common/Log.hpp>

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

// The users the loopback port answers: root, this service's user and the product's service
// user. Any local user can connect to the port; the owner of the client's socket tells them
// apart once the head is in, before any of a body is read.
std::set<uid_t> allowedUsers(const std::optional<uid_t>& serviceUser) {
  std::set<uid_t> users{0, ::getuid(), ::geteuid()};
  if (serviceUser)
    users.insert(*serviceUser);
  return users;
}

// The answer to a body announced or found to be larger than kMaxRequestBody.
void tooLarge(const api::Request& r, api::Response& w) {
  api::writeErrorResponse(tools::newError("Error reading request body: the body is larger than " +
                                              std::to_string(kMaxRequestBody) + " bytes",
                                          ERROR_LOCATION),
                          r, w, 413);
}

// The front of the router on `listen`; over TCP only for `allowed` users. From now on SIGTERM
// and SIGINT stop the service as the launcher stops: the requests under way are answered, then
// serving ends.
core::Result<std::unique_ptr<core::http::service::ServiceFront>> openFront(
    const Router& router, const core::http::service::Listen& listen,
    const std::optional<std::set<uid_t>>& allowed) {
  core::http::service::Limits limits;
  limits.maxBodyBytes = kMaxRequestBody;
  limits.headTooLargeStatus = 400;
  auto front = core::http::service::ServiceFront::open(listen, limits);
  if (!front)
    return core::unexpected(tools::newError(front.error().getMessage(), ERROR_LOCATION));
  (*front)->stopOnSignals();
  if (allowed) {
    (*front)->setAdmission([allowed](const api::Request& head) -> std::optional<api::Response> {
      if (head.peer.uid && allowed->count(*head.peer.uid) > 0)
        return std::nullopt;
      api::Response w;
      forbidden(w);
      return w;
    });
  }
  (*front)->setHandler([&router](api::Request& r, api::Response& w) {
    // The API takes JSON alone: a form's parts count against the cap, but are never kept.
    if (r.header("Content-Type").rfind("multipart/form-data", 0) == 0)
      r.body.clear();
    try {
      router.ServeHTTP(r, w);
    } catch (const std::exception& e) {
      tools::log::Default().Error("Request failed", {tools::log::String("error", e.what()),
                                                     tools::log::String("method", r.method),
                                                     tools::log::String("path", r.path)});
      w = api::Response();
      w.status = 500;
    }
  });
  (*front)->setRefusalWriter([](const api::Request& head, api::Response& answer) {
    if (answer.status == 413)
      tooLarge(head, answer);
  });
  return front;
}

// Serves until a stop signal has ended serving (success) or serving fails.
core::Error serveUntilStopped(core::http::service::ServiceFront& front, const std::string& where) {
  if (core::Error error = front.serve())
    return tools::wrapAfter("serving on " + where + " failed: ", error, ERROR_LOCATION);
  return core::Success();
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

core::Error serveOnSocket(const Router& router, const std::string& socketPath) {
  const std::string serviceUser = environment("HALVERY_SERVICE_USER");
  if (serviceUser.empty())
    return tools::newError("HALVERY_SERVICE_USER is not set", ERROR_LOCATION);
  const passwd* account = ::getpwnam(serviceUser.c_str());
  if (account == nullptr)
    return tools::newError("user: unknown user " + serviceUser, ERROR_LOCATION);
  // The service user's and its group's alone: the socket is guarded by its owner and mode.
  core::http::service::Listen listen;
  listen.socketPath = socketPath;
  listen.owner = account->pw_uid;
  listen.group = account->pw_gid;
  listen.mode = 0660;
  auto front = openFront(router, listen, std::nullopt);
  if (!front)
    return front.error();
  tools::log::Default().Debug("Listening on unix socket",
                              {tools::log::String("socketPath", socketPath)});
  return serveUntilStopped(**front, socketPath);
}

core::Error serveOnPort(const Router& router) {
  const std::string address = std::string(kListenHost) + ":" + std::to_string(kListenPort);
  tools::log::Default().Debug("Admin service started", {tools::log::String("address", address)});
  std::optional<uid_t> serviceUser;
  if (const std::string name = environment("HALVERY_SERVICE_USER"); !name.empty()) {
    if (const passwd* account = ::getpwnam(name.c_str()))
      serviceUser = account->pw_uid;
  }
  core::http::service::Listen listen;
  listen.host = kListenHost;
  listen.port = kListenPort;
  auto front = openFront(router, listen, allowedUsers(serviceUser));
  if (!front)
    return front.error();
  return serveUntilStopped(**front, address);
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
  if (!socketPath.empty())
    return serveOnSocket(*router, socketPath);
  return serveOnPort(*router);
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

  // Both are fatal when they do not read: nothing is served without them. The schema is decoded
  // now, and one that does not decode ends the program.
  schema::GetConfigSchema();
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
