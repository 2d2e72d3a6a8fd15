// The HTTP front of the SAML helper: the server (the system's HTTP server, one request per
// connection, with its head limit and read deadline) on a TCP port or a local socket, the
// shared-secret check that admits only the web server, and the JSON replies that carry the
// outcome of a login back to it.

#ifndef SAML_CMD_FRONT_HPP
#define SAML_CMD_FRONT_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <saml/sp/Config.hpp>

namespace saml::cmd {

// The JSON reply of a login: "attributes" (one value as a string, several as an array, none
// as null; keys ascending), "state" and an empty "error".
std::string assertionReply(const sp::AttributeTable& attributes, const std::string& state);
// The JSON reply of a failed login: "attributes" null, "state" empty, "error" the text.
std::string errorReply(const std::string& error);

// The program's assertion and error handlers: status 200 with the JSON reply. The error
// handler also logs "SAML handling error trying to <action>: <error>" on standard error.
void handleAssertion(sp::ResponseWriter& writer, const sp::Request& request,
                     const sp::AttributeTable& attributes, const std::string& relayState);
void handleError(sp::ResponseWriter& writer, const sp::Request& request, const std::string& action,
                 const core::Error& error);

// True when `presented` equals a non-empty `expected`; the comparison takes the same time
// however much of a guess matches.
bool secretMatches(const std::string& expected, const std::string& presented);

// The six patterns the front serves: the base path, the assertion-consumer and metadata paths,
// each also with a final "/" (which matches every path below it).
std::vector<std::string> routePatterns(sp::Config& cfg);

class Server {
 public:
  // Serves `cfg` to callers presenting `secret` (none when empty: every request is refused).
  Server(sp::Config& cfg, std::string secret);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a TCP port on `host` ("0.0.0.0" for every interface); port 0 lets the kernel
  // choose. The error carries the system's reason.
  core::Error listenTcp(const std::string& host, int port);
  // Removes whatever is at `path`, then listens on a local stream socket there.
  core::Error listenUnix(const std::string& path);
  // The bound TCP port, or 0.
  int port() const;
  // Serves on a pool of threads until stop() or a stop signal (stopOnSignals); an error when
  // there is no listener or the threads cannot start.
  core::Error serve();
  // True while serve() accepts connections.
  bool running() const;
  // Ends serve(), or makes a later serve() on the listener return at once.
  void stop();
  // Once listening: SIGTERM and SIGINT end serve() once the requests under way are answered,
  // as the launcher stops (the service front's finish()), instead of ending the process.
  void stopOnSignals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace saml::cmd

#endif  // SAML_CMD_FRONT_HPP
