// The admin service: its router and routes under /api/config/v1, the static web pages beside
// them, the listener on a local socket or on the loopback port, and the program's start-up.

#ifndef PANNET_SERVER_HPP
#define PANNET_SERVER_HPP

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <shared_core/Error.hpp>

#include <pannet/Api.hpp>

namespace pannet::server {

inline constexpr const char* ConfigApiPathPrefix = "/api/config";
inline constexpr const char* ConfigApiVersion = "v1";
inline constexpr const char* PannetPathPrefix = "/config";
// The TCP listener, when no socket is configured.
inline constexpr const char* kListenHost = "localhost";
inline constexpr int kListenPort = 3031;

// Routes by method and exact path. A path another route of the method has with or without a
// trailing slash, or in another letter case or uncleaned form, is redirected there (301 for GET,
// 308 otherwise); OPTIONS is answered with the methods the path has; another method of a known
// path is 405 with "Allow"; anything else goes to the not-found handler (by default the plain
// 404). A GET route takes HEAD as well (redirected as GET is, and named in "Allow" beside it).
// The matched pattern is recorded in the request.
class Router {
 public:
  void Handle(const std::string& method, const std::string& path, api::Handler handler);
  void NotFound(api::Handler handler);
  void ServeHTTP(api::Request& r, api::Response& w) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    api::Handler handler;
  };
  const Route* find(const std::string& method, const std::string& path) const;
  bool hasMethod(const std::string& method) const;
  // The methods the path has other than `method`, with HEAD beside GET and OPTIONS, sorted;
  // empty when none.
  std::string allowed(const std::string& path, const std::string& method) const;

  std::vector<Route> routes_;
  api::Handler notFound_;
};

// The API's routes: the GET routes always, the POST routes unless read-only.
std::unique_ptr<Router> newRouter(const std::string& base, bool readOnly);
// The static pages (the not-found handler) and the greeting route. The web root is
// "www-pannet/config" in the parent of the program's directory when that exists, else
// "web/dist" beside the program.
core::Error addStatic(Router& router, const std::string& programFile = "/proc/self/exe");

api::Handler GetSchema();
api::Handler GetVersionInfo(api::Clock clock);
api::Handler ReloadConfig();

// Serves until SIGTERM or SIGINT, which end it once the requests under way are answered
// (success), or until serving fails: on HALVERY_ADMIN_SOCKET_PATH when set (owned by
// HALVERY_SERVICE_USER, mode 0660), else on localhost port 3031 for root, this process's user
// and HALVERY_SERVICE_USER only.
core::Error Serve(bool readOnly);

// The program: flags, logger, schema and key, then Serve. The exit status.
int runPannet(int argc, char** argv, const flags::BuildFlags& buildFlags);

}  // namespace pannet::server

#endif  // PANNET_SERVER_HPP
