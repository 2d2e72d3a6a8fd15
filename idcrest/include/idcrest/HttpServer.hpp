// The user service's HTTP/1.1 server: a listener on a TCP port (every interface) or a local
// stream socket, served by the tree's HTTP server with a pool of service threads, so that a
// request waiting for the database or hashing a password holds up no connection but its own.
// Connections are kept open between requests unless the client asks otherwise, for at most
// `maxRequestsPerConnection` requests.
//
// Limits: a request head of at most `maxHeadBytes` (431 beyond), a body of at most
// `maxBodyBytes` (413 beyond, before the body is read when its length is announced), and
// `idleTimeout` to send a whole request from its first byte (408 and close; a connection
// that sends nothing of a request for that long is closed without an answer). A request
// that cannot be parsed gets 400 and the connection is closed.

#ifndef IDCREST_HTTP_SERVER_HPP
#define IDCREST_HTTP_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <idcrest/Http.hpp>

namespace idcrest::http {

struct ServerLimits {
  std::size_t maxHeadBytes = 64 * 1024;
  std::size_t maxBodyBytes = 10 * 1024 * 1024;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::size_t maxRequestsPerConnection = 1000;
  // Service threads; 0: eight, or one fewer than the cores where there are more.
  std::size_t threads = 0;
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Makes a running Serve return; any thread may call it.
  void Close();
  // The TCP port listened on (0 for a local socket).
  std::uint16_t port() const;

 private:
  friend core::Result<std::unique_ptr<Listener>> ListenTcp(std::uint16_t port);
  friend core::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path);
  friend core::Error Serve(Listener& listener, Handler handler, const ServerLimits& limits);

 public:
  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Port 0 picks a free one. Every interface: IPv6 and IPv4 where the host has both.
core::Result<std::unique_ptr<Listener>> ListenTcp(std::uint16_t port);
// A stream socket at the path (which must not exist).
core::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path);

// Serves until Close is called, then returns that error. Failures of an accept (no
// descriptors left, an aborted connection) only pause accepting.
core::Error Serve(Listener& listener, Handler handler, const ServerLimits& limits = {});

}  // namespace idcrest::http

#endif  // IDCREST_HTTP_SERVER_HPP
