// The user service's HTTP/1.1 server: a listener on a TCP port (every interface) or a local
// stream socket, and the accept loop that serves each connection on a thread of its own, so
// that a request waiting for the database or hashing a password never holds up another
// connection. Connections are kept open between requests unless the client asks otherwise.
//
// Limits: a request head of at most `maxHeadBytes` (431 beyond), a body of at most
// `maxBodyBytes` (413 beyond), and `idleTimeout` without progress while a request is being
// read (408 and close; an idle connection between requests is closed without an answer). A
// request that cannot be parsed gets 400 and the connection is closed.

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
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Port 0 picks a free one. Every interface: IPv6 and IPv4 where the host has both.
core::Result<std::unique_ptr<Listener>> ListenTcp(std::uint16_t port);
// A stream socket at the path (which must not exist).
core::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path);

// Accepts connections until accepting fails for good (or Close is called), then returns the
// error. Failures that pass (no descriptors left, an aborted connection) only pause it.
core::Error Serve(Listener& listener, Handler handler, const ServerLimits& limits = {});

}  // namespace idcrest::http

#endif  // IDCREST_HTTP_SERVER_HPP
