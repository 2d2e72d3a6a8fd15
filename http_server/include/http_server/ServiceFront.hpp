// The HTTP front of a service program (the user service, the admin service, the SAML helper):
// where it listens, its limits, who may go on past the head of a request, and the handler
// that answers, with one request and one answer type for the program's handlers. The server
// underneath stays out of sight.
//
// Nothing is held for a caller not yet known. The head of every request goes to the admission
// step first, which may answer it there and then: its body is not read, no "100 Continue" is
// sent, and the connection is closed after the answer. An admitted request whose announced
// body is past the limit is refused next (413), also unread; a client that waits for
// "100 Continue" gets it only after both. Then the body is read and the handler answers on a
// service thread.
//
// The front's own refusals go out with the statuses below and no body, unless the refusal
// writer fills one: a malformed request 400 (its framing read strictly, see RequestParser.hpp;
// a target that is not a path, "*" or an absolute URL, or whose path holds a malformed escape
// or a NUL, too), a request not sent whole within the read deadline 408, a body past the
// limit 413, a target past the head limit 414, a head past it `headTooLargeStatus`, a
// transfer coding besides chunked and a CONNECT 501, an HTTP major version other than 1 505.
// Each closes its connection.
//
// Connections: at most `maxConnections` at once, and no peer (a local socket's by its user,
// a TCP client on this host by the user owning its socket, another by its address) more than
// its share of them (see the server's peer shares): a peer over its share has its new
// connections closed at once, and its idlest connection is closed first when another peer
// needs room. A connection whose client takes nothing of an answer for `writeTimeout` is
// closed, and so is one that takes an answer of N bytes slower than in `writeTimeout` plus N
// at `minWriteRate`. A caller whose answers have more bytes waiting to be written than its
// share of `maxAnswerBytes` has its next requests wait, and one holding more service threads
// than its share while all are busy waits for one, while others are served (see the server's
// peer shares).
//
// Every program serves the same way: its handlers answer into the front's Response (through
// an AnswerWriter where they write as they go), and a stop (finish(), or SIGTERM and SIGINT
// with stopOnSignals()) answers what its clients have begun to ask before serve() returns.

#ifndef HTTP_SERVER_SERVICE_FRONT_HPP
#define HTTP_SERVER_SERVICE_FRONT_HPP

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

namespace core::http::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a service listens: a TCP port, or a local stream socket when `socketPath` is set.
struct Listen {
  // Empty: every interface, IPv6 and IPv4 alike (IPv4 alone on a host without IPv6). Else an
  // address, or a host name taken as its first IPv4 address (its first IPv6 one without).
  std::string host;
  // 0: one the system picks (see ServiceFront::port).
  int port = 0;

  // Whatever is at the path is removed first; a missing directory is an error. With `mode`
  // the socket is made for this process's user alone, then given `owner` and `group` (when
  // set) and the mode, on the socket's own file, never through a link (see SocketFile.hpp);
  // without it, it has the mode the process's file-creation mask gives. A start that finds
  // another file in the socket's place fails, naming the path.
  std::string socketPath;
  std::optional<mode_t> mode;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

struct Limits {
  // Request line and headers.
  std::size_t maxHeadBytes = 64 * 1024;
  // The answer to a head past the limit (a target past it gets 414).
  int headTooLargeStatus = 431;
  std::uint64_t maxBodyBytes = 16 * 1024 * 1024;
  // To send a whole request, from its first byte (from the connect for the first request).
  std::chrono::milliseconds readTimeout{30000};
  // A kept connection's wait for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{15000};
  // For the client to take any part of an answer under way.
  std::chrono::milliseconds writeTimeout{60000};
  // For the client to take an answer whole, beside the write timeout: its size at this rate
  // (bytes a second); 0: no such bound.
  std::uint64_t minWriteRate = 64 * 1024;
  // Bytes of answers waiting to be written, shared among the callers (each at most half);
  // 0: no bound.
  std::uint64_t maxAnswerBytes = 64 * 1024 * 1024;
  // Requests one connection serves; 1: each connection closes after its answer.
  std::size_t requestsPerConnection = 1;
  // 0: three quarters of the soft RLIMIT_NOFILE when the front starts serving.
  std::size_t maxConnections = 0;
  // Service threads; 0: eight, or one fewer than the cores the process may run on where
  // there are more.
  std::size_t threads = 0;
  // How long a stop (finish) waits for the requests under way to be answered before it
  // closes their connections.
  std::chrono::milliseconds stopWait{10000};
  // At most as many service threads at work at once as the cores the process may run on,
  // the others waiting for a turn: on a small machine a request then keeps its core until it
  // is answered. Only for handlers that mark their waits (shared_core/WaitScope.hpp): a
  // thread waiting in one lends its turn, one waiting unmarked holds it.
  bool workInTurns = false;
};

// Who is at the other end of the connection.
struct Peer {
  // A local socket's peer process's user; the user owning a TCP client's socket when that
  // socket is on this host. None when the kernel could not tell.
  std::optional<uid_t> uid;
  // A TCP peer's address; empty on a local socket.
  std::string address;
};

struct Request {
  std::string method;
  // As sent.
  std::string target;
  // The path of the target as sent (an absolute URL's scheme and authority taken off), and
  // with its escapes decoded ("+" stays).
  std::string rawPath;
  std::string path;
  // After "?", as sent; empty without one.
  std::string rawQuery;
  // In the order received, names as sent.
  HeaderList headers;
  std::string body;
  int versionMajor = 1;
  int versionMinor = 1;
  Peer peer;
  // Of the head: a body follows (a length above 0, or chunks), and the length it announces
  // (0 for chunks).
  bool bodyFollows = false;
  std::uint64_t contentLength = 0;
  // The route pattern the program's router matched, for its logs; empty until one did.
  std::string pattern;
  // When the request's first byte was read (for a connection's first request, when the
  // connection was taken): a handler's deadline counts from here, not from when a service
  // thread took the request.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();

  // The first value of the header (its name in any letter case); empty, or none, without one.
  std::string header(std::string_view name) const;
  std::optional<std::string> findHeader(std::string_view name) const;
  // The first value of the query parameter, decoded ("+" a blank; a malformed escape as
  // sent), and whether there is one.
  std::optional<std::string> query(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Sent as they stand, but for the framing ones (Content-Length, Transfer-Encoding,
  // Connection, Date), which the front writes itself, and line breaks in names and values.
  HeaderList headers;
  // Not sent for HEAD (its length is), nor for 1xx, 204 and 304.
  std::string body;

  // Replaces every header of the name (in any letter case).
  void setHeader(const std::string& name, const std::string& value);
  void addHeader(const std::string& name, const std::string& value);
  void removeHeader(std::string_view name);
  std::string header(std::string_view name) const;
  std::optional<std::string> findHeader(std::string_view name) const;
};

// Writes into an answer as handlers that write as they go do: headers first, then the status
// (the first one set holds), then the body (a write before any status sets 200). A header set
// after the status is dropped, as it could no longer be sent.
class AnswerWriter {
 public:
  explicit AnswerWriter(Response& answer) : answer_(answer) {}

  // Replaces the value of the first header of the name (in any letter case), which keeps its
  // place and its name as first set, or adds the header.
  void header(const std::string& name, const std::string& value);
  void status(int status);
  void write(std::string_view bytes);

  Response& answer() { return answer_; }
  const Response& answer() const { return answer_; }

 private:
  Response& answer_;
  bool statusSet_ = false;
};

// Sees the head of each request (its body empty); an answer refuses the request with it.
using Admission = std::function<std::optional<Response>(const Request& head)>;
// Answers an admitted request whose body has been read; the request is the handler's to
// change or take from.
using Handler = std::function<void(Request& request, Response& response)>;
// Fills the answer to a request the front refuses itself, its status set; `head` is as much
// of the request as was read.
using RefusalWriter = std::function<void(const Request& head, Response& answer)>;

class ServiceFront {
 public:
  // Opens the listener. Errors name it: "listen tcp <host>:<port>: <reason>", "listen unix
  // <path>: <reason>", "chown <path>: <reason>", "chmod <path>: <reason>".
  static Result<std::unique_ptr<ServiceFront>> open(const Listen& listen,
                                                    const Limits& limits = Limits());
  // Stops serving and removes the socket file it made; once serve() has returned.
  ~ServiceFront();
  ServiceFront(const ServiceFront&) = delete;
  ServiceFront& operator=(const ServiceFront&) = delete;

  // Before serve. Without an admission step every request is admitted; without a handler
  // every admitted one gets 404.
  void setAdmission(Admission admission);
  void setHandler(Handler handler);
  void setRefusalWriter(RefusalWriter writer);

  // The TCP port listened on; 0 on a local socket.
  int port() const;

  // Serves on the service threads until stop() or finish() and returns success; an error when
  // the threads cannot start or all end of themselves.
  Error serve();
  // Ends serve() at once, closing every connection, or makes a later serve() return at once.
  // Any thread.
  void stop();
  // Ends serve() once what clients have begun to ask is answered: no connection is taken any
  // more but those its clients completed before (see AsyncServer::stopAccepting); requests
  // read in part, waiting, or being answered, are answered for up to `stopWait`; then stop().
  // Before serve() it waits for serve() to begin. Any thread but a service thread; returns
  // when it is done, or at once when a stop is already under way.
  void finish();
  // Before serve(): SIGTERM and SIGINT call finish() (on a thread of the front's own) instead
  // of ending the process, from now until the front goes; a second signal does nothing more.
  // For one front of a program.
  void stopOnSignals();
  // True while serve() accepts connections.
  bool serving() const;

  // The front's own path of a target: the path as sent and decoded, and the query; none for
  // a target it refuses.
  struct Target {
    std::string rawPath;
    std::string path;
    std::string rawQuery;
  };
  static std::optional<Target> readTarget(const std::string& target);

  // Of the source file alone.
  struct Impl;

 private:
  explicit ServiceFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::http::service

#endif  // HTTP_SERVER_SERVICE_FRONT_HPP
