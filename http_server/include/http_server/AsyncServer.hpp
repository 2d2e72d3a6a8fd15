// The HTTP server as its owner sees it: handler registration, configuration before `run`, a
// pool of service threads on one I/O context, and stop. Every connection serves one request
// unless the connection options keep it alive.
// Configuration calls made while the server runs log "ASSERTION FAILED: !running_" at
// WARNING and change nothing.

#ifndef HTTP_SERVER_ASYNC_SERVER_HPP
#define HTTP_SERVER_ASYNC_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/ScheduledCommand.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <http_server/AsyncConnection.hpp>
#include <http_server/ServerStatistics.hpp>
#include <shared_core/Error.hpp>

namespace core::http {

// A handler that fills the response on the service thread; the server writes it with close.
using UriHandlerFunction = std::function<void(const Request&, Response*)>;

// Runs `handler` with the connection's request and response, then writes the response with
// "Connection: close".
void runBlockingHandler(const UriHandlerFunction& handler,
                        const std::shared_ptr<AsyncConnection>& connection);

class AsyncServer {
 public:
  virtual ~AsyncServer() = default;

  // Others may put their own timers and signal sets on it.
  virtual boost::asio::io_context& ioContext() = 0;

  // On ENOMEM or EMFILE while accepting or dispatching: abort the process (true) or log a
  // warning and go on (false, the default).
  virtual void setAbortOnResourceError(bool abort) = 0;

  // Handler prefixes are put after the base URI and matched byte by byte against the start
  // of the request URI, in registration order; the first match wins.
  virtual void addHandler(const std::string& prefix, const AsyncUriHandlerFunction& handler) = 0;
  virtual void addUploadHandler(const std::string& prefix,
                                const AsyncUriUploadHandlerFunction& handler) = 0;
  // A proxy entry takes any method and any origin.
  virtual void addProxyHandler(const std::string& prefix,
                               const AsyncUriHandlerFunction& handler) = 0;
  virtual void addBlockingHandler(const std::string& prefix, const UriHandlerFunction& handler) = 0;
  // For requests that no prefix takes.
  virtual void setDefaultHandler(const AsyncUriHandlerFunction& handler) = 0;
  virtual void setBlockingDefaultHandler(const UriHandlerFunction& handler) = 0;
  virtual void setRequestFilter(const RequestFilter& filter) = 0;
  virtual void setResponseFilter(const ResponseFilter& filter) = 0;
  // Fills the response of a request that no handler takes (else 404).
  virtual void setNotFoundHandler(const NotFoundHandler& handler) = 0;
  // Requests under these prefixes are long-lived streams: reported as streaming.
  virtual void addStatsIgnoredUriPrefix(const std::string& prefix) = 0;
  // How long a client may take to send its request (30 s by default; zero or less: none).
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
  // The connections held at once; 0 (the default): three quarters of the soft RLIMIT_NOFILE
  // at run, so that idle clients cannot exhaust the descriptors. Past it new clients are
  // closed at once.
  virtual void setConnectionLimit(std::size_t limit) = 0;
  // Counts connections per peer (a local socket's by its user, a TCP peer on this host, on
  // any of its addresses, by the user owning its socket, any other by its address) and keeps
  // each to a share of the connection limit, closing the idlest connection of a peer over its
  // share to make room for another (the rule: http_server/src/PeerShares.hpp). Every request
  // then carries its peer's user. The handlers' turns (one per service thread given, unless
  // it works in turns) and the answers' bytes are shared among the peers too
  // (http_server/src/WorkTurns.hpp): while every turn is held, a peer that holds more than its
  // share waits for one, and one that holds fewer starts at once. For that the server runs one
  // service thread more than it is given (none when it works in fewer turns than threads, or
  // without a spare thread): the one that reads and answers a lighter peer's request while a
  // heavy peer holds every turn. Off by default.
  virtual void setPeerShares(bool enabled) = 0;
  // With peer shares: whether the server keeps that thread to spare (the default). A server
  // whose handlers never hold their thread (they hand the work on and answer from another)
  // needs none, and one more thread than cores only takes turns with the others.
  virtual void setSpareThread(bool spare) = 0;
  // With peer shares, on TCP: a newcomer's peer is looked up in the kernel's socket table only
  // once the server holds so many connections that one more could take a peer to its share
  // (the square root of the limit, about), and then the peers of the connections admitted
  // before are looked up too; until then the connections count together, as one peer with no
  // user, for the turns and the answer bytes as well. For a server whose handlers do not need
  // the peer's user: it saves a system call for each connection. Off by default.
  virtual void setLazyPeerIdentity(bool lazy) = 0;
  // How long a connection's answer may wait for the client to take any of it; past it the
  // connection is closed (checked a few times within the period). An answer the handler
  // streams itself after its header block (writeResponseHeaders) is left to the handler's own
  // deadlines. Zero or less: no limit (the default).
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // With a write timeout: each write of N bytes (a whole answer, or a piece the handler
  // writes) must also be taken whole within the write timeout plus N divided by this rate,
  // however often the client takes a little of it; past it the connection is closed. 0 (the
  // default): no such bound.
  virtual void setMinimumWriteRate(std::uint64_t bytesPerSecond) = 0;
  // With peer shares: the bytes of answers waiting to be written, shared among the peers. A
  // peer with more than its share waiting (the limit divided among the peers that have bytes
  // waiting, never more than half of it) starts no further request until its client has
  // taken enough; each of its handlers already at work may still add one answer. 0 (the
  // default): no bound.
  virtual void setAnswerByteLimit(std::uint64_t bytes) = 0;
  // The largest body collected into a request (104,857,600 bytes by default).
  virtual void setMaxContentLength(std::uint64_t limit) = 0;
  // Keep-alive, interim answers and the head limit of every connection (by default one
  // request per connection; see ConnectionOptions).
  virtual void setConnectionOptions(const ConnectionOptions& options) = 0;
  // The tick of the scheduled commands (3 s by default), in whole milliseconds.
  virtual void setScheduledCommandInterval(const boost::posix_time::time_duration& interval) = 0;
  // At every tick each command, in the order added, may do its work; finished ones are
  // dropped after the tick. Any time, from any thread, but not from a command's execute.
  virtual void addScheduledCommand(const std::shared_ptr<ScheduledCommand>& command) = 0;

  // Serves on the calling thread until the I/O context stops.
  virtual Error runSingleThreaded() = 0;
  // Starts `threads` service threads, with every signal blocked but SIGSEGV, SIGBUS, SIGILL
  // and SIGFPE, and returns. A second call does nothing.
  virtual Error run(std::size_t threads) = 0;
  // Before run: at most `working` handlers at work at once, shared among the peers as with
  // peer shares (a peer under its share may start beyond them while others hold them all); a
  // handler waiting inside a core::WaitScope lends its turn meanwhile. The service threads
  // run the connections' reads and writes whatever the turns. 0, the default: as many as the
  // threads, and no turns unless peer shares are on.
  virtual void setWorkingThreads(std::size_t working) = 0;
  virtual bool isRunning() = 0;
  // Closes the listener: no connection is accepted any more, those open are still served.
  // New connects are turned away first (a TCP listener drops their first packet, so that the
  // client sees the refusal once the listener is closed; a local socket's path is removed),
  // then every connection completed before (waiting in the listener's queue) is taken and
  // served too, for up to a second.
  virtual void stopAccepting() = 0;
  // Every connection whose client has sent nothing of a request yet is answered with a copy
  // of `answer` and closed (see AsyncConnectionImpl::answerIfSilent). For a stop, once the
  // listener is closed and the clients have had a moment to send.
  virtual void answerSilentConnections(const Response& answer) = 0;
  // The connections that hold a request of their client's not yet answered: bytes of it read
  // or waiting in the socket, or the request handled or being answered. What a stop waits for
  // before it closes the rest.
  virtual std::size_t busyConnectionCount() = 0;
  // Closes the listener and every connection and stops the I/O context; does not join.
  virtual void stop() = 0;
  // Joins the service threads; never from one of them.
  virtual void waitUntilStopped() = 0;

  // The number of connections the server holds.
  virtual int getActiveConnectionCount() = 0;
  // Appends the live connections, fills `info` with the figures of the current window and
  // hands over its slow requests (a new list starts); `reset` also starts a new window.
  // Returns the next connection sequence number.
  virtual std::int64_t getServerInfoSnapshot(std::vector<ConnectionInfo>& connections,
                                             ServerInfo& info, bool reset) = 0;
};

}  // namespace core::http

#endif  // HTTP_SERVER_ASYNC_SERVER_HPP
