#include <http_server/ServiceFront.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/regex.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <http_server/AsyncServerImpl.hpp>
#include <http_server/SocketFile.hpp>
#include <http_server/StopSignals.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include "Descriptor.hpp"

namespace core::http::service {

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::optional<std::string> firstValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name))
      return value;
  }
  return std::nullopt;
}

// The front writes these itself.
bool isFramingHeader(std::string_view name) {
  return sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") ||
         sameName(name, "Connection") || sameName(name, "Date");
}

// Header names and values never carry line breaks onto the wire.
std::string withoutLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n')
      out += c;
  }
  return out;
}

// Listens with the system's maximum backlog (a larger request is capped to
// net.core.somaxconn by the kernel): connections that come faster than they are accepted wait
// rather than being refused.
bool listenWithSystemBacklog(int fd) {
  return ::listen(fd, INT_MAX) == 0;
}

// A bound and listening TCP socket at `address`; -1 with errno set.
int listenOn(const sockaddr* address, socklen_t length, bool dualStack) {
  Descriptor socket{::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0)
    return -1;
  // A restart binds again while the last run's connections linger in TIME_WAIT.
  const int on = 1;
  core::ignore(::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)),
               "without it a port still in TIME_WAIT fails the bind below, which says so");
  if (dualStack) {
    const int off = 0;
    core::ignore(::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)),
                 "it does not fail on an unbound IPv6 socket; were it to, the socket keeps the "
                 "system's default");
  }
  if (::bind(socket.fd, address, length) != 0 || !listenWithSystemBacklog(socket.fd)) {
    const int code = errno;
    ::close(socket.release());
    errno = code;
    return -1;
  }
  return socket.release();
}

Result<int> openTcp(const Listen& listen, int* pPort) {
  const std::string what = "listen tcp " + listen.host + ":" + std::to_string(listen.port);
  const auto port = htons(static_cast<std::uint16_t>(listen.port));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = port;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = port;
  int fd = -1;
  if (listen.host.empty()) {
    v6.sin6_addr = in6addr_any;
    fd = listenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), true);
    // A host without IPv6 takes IPv4 alone; a port that is taken or not allowed stays so.
    if (fd < 0 && errno != EADDRINUSE && errno != EACCES) {
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      fd = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), false);
    }
  } else if (::inet_pton(AF_INET, listen.host.c_str(), &v4.sin_addr) == 1) {
    fd = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), false);
  } else if (::inet_pton(AF_INET6, listen.host.c_str(), &v6.sin6_addr) == 1) {
    fd = listenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), false);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int failed = ::getaddrinfo(listen.host.c_str(), nullptr, &hints, &found); failed != 0)
      return unexpected(Error(boost::system::error_code(EINVAL, boost::system::system_category()),
                              what + ": " + ::gai_strerror(failed), ERROR_LOCATION));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    const addrinfo* chosen = nullptr;
    for (const addrinfo* at = found; at != nullptr && chosen == nullptr; at = at->ai_next) {
      if (at->ai_family == AF_INET)
        chosen = at;
    }
    for (const addrinfo* at = found; at != nullptr && chosen == nullptr; at = at->ai_next) {
      if (at->ai_family == AF_INET6)
        chosen = at;
    }
    if (chosen == nullptr)
      return unexpected(systemFailure(what, EADDRNOTAVAIL, ERROR_LOCATION));
    if (chosen->ai_family == AF_INET) {
      v4.sin_addr = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr;
      fd = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), false);
    } else {
      v6.sin6_addr = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr;
      fd = listenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), false);
    }
  }
  if (fd < 0)
    return unexpected(systemFailure(what, errno, ERROR_LOCATION));
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    *pPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return fd;
}

// The socket at the listen's path; whatever was there makes way.
Result<int> openLocal(const Listen& listen, SocketFile* pFile) {
  // A socket left by an earlier run would stop the bind; whatever is there goes.
  core::ignore(::unlink(listen.socketPath.c_str()),
               "nothing there is the common case; what cannot be removed fails the bind, which "
               "says so");
  SocketFileAccess access;
  access.mode = listen.mode;
  access.owner = listen.owner;
  access.group = listen.group;
  return listenOnSocketFile(listen.socketPath, access, pFile);
}

// The shortened write deadline of a test, from the environment; it can only shorten it.
std::chrono::milliseconds writeTimeoutForTest(std::chrono::milliseconds configured) {
  const char* value = std::getenv("VX_TEST_WRITE_TIMEOUT_MS");
  if (value == nullptr)
    return configured;
  const std::optional<std::uint32_t> milliseconds = safe_convert::stringTo<std::uint32_t>(value);
  if (!milliseconds || *milliseconds == 0)
    return configured;
  return std::min(configured, std::chrono::milliseconds(*milliseconds));
}

// A test's number from the environment in place of `configured`, when it is stricter: a
// higher minimum write rate, or a lower (non-zero) byte limit.
std::uint64_t stricterForTest(const char* variable, std::uint64_t configured, bool higher) {
  const char* value = std::getenv(variable);
  if (value == nullptr)
    return configured;
  const std::optional<std::uint64_t> number = safe_convert::stringTo<std::uint64_t>(value);
  if (!number || *number == 0)
    return configured;
  if (configured == 0)
    return *number;
  return higher ? std::max(configured, *number) : std::min(configured, *number);
}

// The cores this process may run on. Counting the machine's instead, a service given two
// (taskset, a cpuset) runs seven threads on each, which take turns in the middle of requests.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::size_t defaultThreadCount() {
  // A request that waits on another program or the database does not hold up the others.
  const unsigned cores = usableCores();
  return std::max(8u, cores > 0 ? cores - 1 : 0u);
}

}  // namespace

std::string Request::header(std::string_view name) const {
  return firstValue(headers, name).value_or(std::string());
}

std::optional<std::string> Request::findHeader(std::string_view name) const {
  return firstValue(headers, name);
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string::npos)
      end = rawQuery.size();
    const std::string pair = rawQuery.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (!pair.empty() && util::urlDecode(pair.substr(0, equals)) == name)
      return equals == std::string::npos ? std::string() : util::urlDecode(pair.substr(equals + 1));
    start = end + 1;
  }
  return std::nullopt;
}

void Response::setHeader(const std::string& name, const std::string& value) {
  removeHeader(name);
  headers.emplace_back(name, value);
}

void Response::addHeader(const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers, [name](const auto& header) { return sameName(header.first, name); });
}

std::string Response::header(std::string_view name) const {
  return firstValue(headers, name).value_or(std::string());
}

std::optional<std::string> Response::findHeader(std::string_view name) const {
  return firstValue(headers, name);
}

void AnswerWriter::header(const std::string& name, const std::string& value) {
  if (statusSet_)
    return;
  for (auto& [key, existing] : answer_.headers) {
    if (sameName(key, name)) {
      existing = value;
      return;
    }
  }
  answer_.headers.emplace_back(name, value);
}

void AnswerWriter::status(int status) {
  if (statusSet_)
    return;
  statusSet_ = true;
  answer_.status = status;
}

void AnswerWriter::write(std::string_view bytes) {
  status(200);
  answer_.body.append(bytes);
}

std::optional<ServiceFront::Target> ServiceFront::readTarget(const std::string& target) {
  std::optional<util::RequestTarget> parts = util::readRequestTarget(target);
  if (!parts)
    return std::nullopt;
  Target read;
  read.rawPath = std::move(parts->path);
  read.rawQuery = parts->query.value_or(std::string());
  std::optional<std::string> decoded = util::percentDecode(read.rawPath, false);
  // A path with a malformed escape means nothing certain; a NUL ends it early for some.
  if (!decoded || decoded->find('\0') != std::string::npos)
    return std::nullopt;
  read.path = std::move(*decoded);
  return read;
}

struct ServiceFront::Impl {
  Limits limits;
  Admission admission;
  Handler handler;
  RefusalWriter refusalWriter;
  std::unique_ptr<AsyncServer> server;
  SocketFile socketFile;
  int port = 0;
  std::mutex mutex;                 // serve's start and stop
  std::condition_variable changed;  // serving began, or a stop was asked
  bool stopRequested = false;
  bool finishRequested = false;
  std::atomic<bool> serving{false};
  std::unique_ptr<StopSignals> stopSignals;

  // The request as the handlers see it, from the server's, but for its body; the peer's
  // address is added by the server, which has the socket.
  static Request requestOf(const http::Request& from, const std::optional<Target>& target) {
    Request request;
    request.method = from.method();
    request.target = from.uri();
    if (target) {
      request.rawPath = target->rawPath;
      request.path = target->path;
      request.rawQuery = target->rawQuery;
    }
    for (const Header& header : from.headers())
      request.headers.emplace_back(header.name, header.value);
    request.versionMajor = from.httpVersionMajor();
    request.versionMinor = from.httpVersionMinor();
    if (from.peerIdentity().userId != system::user::kUnknownUserId)
      request.peer.uid = from.peerIdentity().userId;
    request.peer.address = from.peerAddress();
    request.contentLength = from.contentLength();
    request.bodyFollows = request.contentLength > 0 || from.containsHeader("Transfer-Encoding");
    request.arrived = arrivalOf(from);
    return request;
  }

  // The request's start on the steady clock; a start the wall clock puts in the future, or
  // longer ago than any request may take to be read, is taken as now.
  static std::chrono::steady_clock::time_point arrivalOf(const http::Request& from) {
    const auto now = std::chrono::steady_clock::now();
    if (from.startTime().is_special())
      return now;
    const boost::posix_time::time_duration ago =
        date_time::currentTimeWithMicroseconds() - from.startTime();
    if (ago.is_negative() || ago > boost::posix_time::hours(1))
      return now;
    return now - std::chrono::microseconds(ago.total_microseconds());
  }

  // The answer as the server writes it: the framing is the server's own, statuses that never
  // carry a body get none, and HEAD gets only the body's length.
  static void toWire(Response from, const Request& request, http::Response* to) {
    to->setStatusCode(from.status);
    to->setStatusMessage(reasonPhrase(from.status));
    if (request.versionMajor == 1 && request.versionMinor == 0)
      to->setHttpVersion(1, 0);
    for (const auto& [name, value] : from.headers) {
      if (!isFramingHeader(name))
        to->addHeader(withoutLineBreaks(name), withoutLineBreaks(value));
    }
    const int status = from.status;
    if (status == 204 || status == 304 || (status >= 100 && status < 200))
      return;
    if (request.method == "HEAD")
      to->setContentLength(from.body.size());
    else
      to->setBody(std::move(from.body));
  }

  // The front's own refusal of `request` with `status`.
  void refuse(const Request& request, int status, http::Response* to) const {
    Response answer;
    answer.status = status;
    if (refusalWriter)
      refusalWriter(request, answer);
    toWire(std::move(answer), request, to);
  }

  bool admit(http::Request* request, http::Response* response) {
    const std::optional<Target> target = readTarget(request->uri());
    const Request head = requestOf(*request, target);
    if (!target) {
      refuse(head, 400, response);
      return false;
    }
    if (admission) {
      if (std::optional<Response> refusal = admission(head)) {
        toWire(std::move(*refusal), head, response);
        return false;
      }
    }
    if (head.contentLength > limits.maxBodyBytes) {
      refuse(head, 413, response);
      return false;
    }
    // One allocation for the whole body: of its announced length, else (in chunks) of the
    // limit, of which only what arrives is ever touched.
    if (head.bodyFollows)
      request->reserveBody(head.contentLength > 0 ? head.contentLength : limits.maxBodyBytes);
    return true;
  }

  void answer(http::Request& in, http::Response* out) {
    Request request = requestOf(in, readTarget(in.uri()));
    request.body = in.takeBody();
    Response response;
    if (!handler) {
      response.status = 404;
    } else {
      try {
        handler(request, response);
      } catch (const std::exception& e) {
        log::logErrorMessage(std::string("Request failed: ") + e.what(), ERROR_LOCATION);
        refuse(request, 500, out);
        return;
      }
    }
    toWire(std::move(response), request, out);
  }

  // Every answer, the server's own ones included, goes without the server's name; the
  // server's own refusals (no body and, yet, no length) get the refusal writer's.
  void filter(const http::Request& request, http::Response* response) const {
    response->removeHeader("Server");
    if (response->statusCode() < 400 || !response->body().empty() ||
        !response->headerValue("Content-Length").empty())
      return;
    const Request head = requestOf(request, readTarget(request.uri()));
    Response answer;
    answer.status = response->statusCode();
    if (refusalWriter)
      refusalWriter(head, answer);
    for (const auto& [name, value] : answer.headers) {
      if (!isFramingHeader(name))
        response->setHeader(withoutLineBreaks(name), withoutLineBreaks(value));
    }
    if (head.method == "HEAD")
      response->setContentLength(answer.body.size());
    else
      response->setBody(std::move(answer.body));
  }
};

namespace {

template <typename Protocol>
class FrontServer final : public AsyncServerImpl<Protocol> {
 public:
  FrontServer(const std::string& name, ServiceFront::Impl& front)
      : AsyncServerImpl<Protocol>(name, std::string(), true, {}, Headers(), 0, nullptr),
        front_(front) {}

 protected:
  bool admitRequest(typename Protocol::socket* /*socket*/, http::Request* request,
                    http::Response* response) override {
    return front_.admit(request, response);
  }

 private:
  ServiceFront::Impl& front_;
};

template <typename Protocol>
Error adopt(AsyncServerImpl<Protocol>& server, Protocol protocol, int fd, const std::string& what) {
  boost::system::error_code ec;
  server.acceptorService().acceptor().assign(protocol, fd, ec);
  if (!ec)
    return Success();
  ::close(fd);
  return Error(ec, what + ": " + ec.message(), ERROR_LOCATION);
}

void configure(AsyncServer& server, ServiceFront::Impl& front) {
  const Limits& limits = front.limits;
  server.setReadTimeout(limits.readTimeout);
  server.setMaxContentLength(limits.maxBodyBytes);
  server.setWriteTimeout(limits.writeTimeout);
  server.setMinimumWriteRate(limits.minWriteRate);
  server.setAnswerByteLimit(limits.maxAnswerBytes);
  server.setConnectionLimit(limits.maxConnections);
  server.setPeerShares(true);
  ConnectionOptions options;
  options.keepAlive = limits.requestsPerConnection > 1;
  options.idleTimeout = limits.idleTimeout;
  options.maxRequests = std::max<std::size_t>(1, limits.requestsPerConnection);
  options.interimContinue = true;
  options.maxHeadSize = limits.maxHeadBytes;
  options.headTooLargeStatus = limits.headTooLargeStatus;
  server.setConnectionOptions(options);
  server.setResponseFilter([&front](const http::Request& request, http::Response* response) {
    front.filter(request, response);
  });
  // Every method and target reaches the handler, which answers what it does not serve.
  server.addProxyHandler("", [&front](std::shared_ptr<AsyncConnection> connection) {
    front.answer(*connection->request(), connection->response());
    connection->writeResponse(true, [](const boost::system::error_code&, std::size_t) {});
  });
}

}  // namespace

ServiceFront::ServiceFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceFront::~ServiceFront() {
  stop();
  // A stop a signal began ends with the stop above; its thread is gone before the server.
  impl_->stopSignals.reset();
  impl_->server.reset();
  impl_->socketFile.remove();
}

Result<std::unique_ptr<ServiceFront>> ServiceFront::open(const Listen& listen,
                                                         const Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->limits.writeTimeout = writeTimeoutForTest(limits.writeTimeout);
  impl->limits.minWriteRate = stricterForTest("VX_TEST_MIN_WRITE_RATE", limits.minWriteRate, true);
  impl->limits.maxAnswerBytes =
      stricterForTest("VX_TEST_MAX_ANSWER_BYTES", limits.maxAnswerBytes, false);
  if (!listen.socketPath.empty()) {
    const std::string what = "listen unix " + listen.socketPath;
    Result<int> fd = openLocal(listen, &impl->socketFile);
    if (!fd)
      return unexpected(fd.error());
    auto server = std::make_unique<FrontServer<boost::asio::local::stream_protocol>>(
        "unix " + listen.socketPath, *impl);
    if (Error error = adopt(*server, boost::asio::local::stream_protocol(), *fd, what)) {
      impl->socketFile.remove();
      return unexpected(error);
    }
    impl->server = std::move(server);
  } else {
    const std::string what = "listen tcp " + listen.host + ":" + std::to_string(listen.port);
    Result<int> fd = openTcp(listen, &impl->port);
    if (!fd)
      return unexpected(fd.error());
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    const bool v6 = ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                    bound.ss_family == AF_INET6;
    auto server = std::make_unique<FrontServer<boost::asio::ip::tcp>>(
        "tcp " + listen.host + ":" + std::to_string(impl->port), *impl);
    if (Error error =
            adopt(*server, v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), *fd, what))
      return unexpected(error);
    impl->server = std::move(server);
  }
  configure(*impl->server, *impl);
  return std::unique_ptr<ServiceFront>(new ServiceFront(std::move(impl)));
}

void ServiceFront::setAdmission(Admission admission) {
  impl_->admission = std::move(admission);
}

void ServiceFront::setHandler(Handler handler) {
  impl_->handler = std::move(handler);
}

void ServiceFront::setRefusalWriter(RefusalWriter writer) {
  impl_->refusalWriter = std::move(writer);
}

int ServiceFront::port() const {
  return impl_->port;
}

Error ServiceFront::serve() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopRequested)
      return Success();
    const std::size_t threads =
        impl_->limits.threads > 0 ? impl_->limits.threads : defaultThreadCount();
    if (impl_->limits.workInTurns)
      impl_->server->setWorkingThreads(std::min<std::size_t>(threads, std::max(1u, usableCores())));
    if (Error error = impl_->server->run(threads))
      return error;
    impl_->serving = true;
  }
  impl_->changed.notify_all();
  impl_->server->waitUntilStopped();
  impl_->serving = false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->stopRequested)
    return Error(boost::system::error_code(ECANCELED, boost::system::system_category()),
                 "every service thread ended", ERROR_LOCATION);
  return Success();
}

void ServiceFront::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopRequested = true;
    if (impl_->serving && impl_->server)
      impl_->server->stop();
  }
  impl_->changed.notify_all();
}

void ServiceFront::finish() {
  Impl& impl = *impl_;
  std::unique_lock<std::mutex> lock(impl.mutex);
  if (impl.finishRequested || impl.stopRequested)
    return;
  impl.finishRequested = true;
  // Connections made before serve() waited in the listener: they are taken and answered too.
  impl.changed.wait(lock, [&impl] { return impl.serving || impl.stopRequested; });
  if (impl.stopRequested)
    return;
  lock.unlock();
  impl.server->stopAccepting();
  const auto deadline = std::chrono::steady_clock::now() + impl.limits.stopWait;
  // Asked every few milliseconds: a connection tells nobody when its request is answered.
  for (;;) {
    const bool busy = impl.server->busyConnectionCount() > 0;
    lock.lock();
    if (impl.stopRequested || !busy)
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      log::logWarningMessage("Closing the connections of requests that were not answered within " +
                                 std::to_string(impl.limits.stopWait.count()) + " ms of the stop",
                             ERROR_LOCATION);
      break;
    }
    impl.changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    lock.unlock();
  }
  lock.unlock();
  stop();
}

void ServiceFront::stopOnSignals() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->stopSignals)
    impl_->stopSignals = std::make_unique<StopSignals>([this](int /*signal*/) { finish(); });
}

bool ServiceFront::serving() const {
  return impl_->serving;
}

}  // namespace core::http::service
