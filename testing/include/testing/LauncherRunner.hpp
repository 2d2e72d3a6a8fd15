// The built launcher as a child process on a temporary launcher.conf, talked to as its callers
// do: HTTP over TCP, TLS or a local socket, each request signed with the build tree's request
// key (`server_core::sessions::signRequest`) and carrying a "user-id" secure cookie or a bearer
// token made with the same secure-cookie key file as the launcher's. Chunked answers are decoded
// with `core::http::ChunkParser`. Stopped by SIGTERM (or the signal a test chooses); everything
// it wrote to standard error is kept.
//
// The test program must initialise the secure-cookie key with `LauncherRunner::cookieKeyFile()`
// (`launcherCookieKeyFile()` does it on first use).

#ifndef TESTING_LAUNCHER_RUNNER_HPP
#define TESTING_LAUNCHER_RUNNER_HPP

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Message.hpp>
#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/http/Util.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/LoopbackPort.hpp>
#include <testing/NetNamespace.hpp>
#include <testing/ProcessStatus.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace test_support {

struct LauncherRequest {
  std::string method = "GET";
  std::string uri = "/status";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sign with the runner's key; a "Date" header set in `headers` is signed as it is.
  bool sign = true;
  // The caller, as a "user-id" cookie; empty for none.
  std::string user;
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string bearer;
};

// A request as `user`, with its JSON body (when not empty) typed as such.
inline LauncherRequest launcherRequest(const std::string& user, const std::string& method,
                                       const std::string& uri,
                                       const std::string& body = std::string()) {
  LauncherRequest request;
  request.method = method;
  request.uri = uri;
  request.body = body;
  request.user = user;
  if (!body.empty())
    request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

struct LauncherResponse {
  // 0 when no status line came back.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as received (still chunked for a chunked answer).
  std::string body;
  // The chunks of a chunked answer, in order, and whether the terminal chunk came.
  std::vector<std::string> chunks;
  bool chunksComplete = false;
  std::string raw;

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (::strcasecmp(key.c_str(), name.c_str()) == 0)
        return value;
    }
    return std::string();
  }
};

// Splits a whole HTTP/1.1 answer (the connection was closed after it).
inline LauncherResponse parseLauncherResponse(const std::string& raw) {
  LauncherResponse response;
  response.raw = raw;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos)
    return response;
  response.status = std::atoi(raw.substr(9, 3).c_str());
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  response.body = raw.substr(headEnd + 4);
  if (response.header("Transfer-Encoding") == "chunked") {
    core::http::ChunkParser parser;
    std::deque<std::shared_ptr<std::string>> chunks;
    parser.parse(response.body.data(), response.body.size(), &chunks);
    for (const auto& chunk : chunks)
      response.chunks.push_back(*chunk);
    response.chunksComplete = parser.isComplete();
  }
  return response;
}

// One key file for every launcher of the test program, so that the test's own cookies
// verify in each of them; loaded into this process on first use.
inline const std::string& launcherCookieKeyFile() {
  static testing_support::TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.file("secure-cookie-key");
    std::ofstream(file) << "vexmoor-launcher-tests-secure-cookie-key-0123456789abcdef";
    ::chmod(file.c_str(), 0644);
    ::chmod(dir.str().c_str(), 0755);
    if (core::http::secure_cookie::initialize(core::FilePath(file)))
      throw std::runtime_error("the secure-cookie key could not be loaded");
    return file;
  }();
  return path;
}

// The signed value of a "user-id" cookie (also a bearer token) for `user`.
inline std::string launcherUserCookie(const std::string& user) {
  launcherCookieKeyFile();
  return core::http::secure_cookie::createSecureCookie(
             "user-id", user, core::http::Request(), boost::posix_time::hours(1), std::nullopt, "/",
             false, core::http::Cookie::SameSite::Undefined)
      .value();
}

// The bytes of `spec`, signed with the private key in `signingKeyPath` unless asked not to.
inline std::string launcherRequestText(const LauncherRequest& spec,
                                       const std::string& signingKeyPath) {
  core::http::Request request;
  request.setMethod(spec.method);
  request.setUri(spec.uri);
  for (const auto& [name, value] : spec.headers)
    request.setHeader(name, value);
  if (!spec.user.empty())
    request.setHeader("Cookie", "user-id=" + launcherUserCookie(spec.user));
  if (!spec.bearer.empty())
    request.setHeader("Authorization", "Bearer " + spec.bearer);
  request.setBody(spec.body);
  if (spec.sign) {
    const core::Error error = server_core::sessions::signRequest(
        testing_support::readFile(signingKeyPath), request, false);
    if (error)
      throw std::runtime_error("signing failed: " + error.asString());
  }
  std::string text = spec.method + " " + spec.uri + " HTTP/1.1\r\nHost: localhost\r\n";
  bool hasLength = false;
  for (const core::http::Header& header : request.headers()) {
    hasLength = hasLength || ::strcasecmp(header.name.c_str(), "Content-Length") == 0;
    text += header.name + ": " + header.value + "\r\n";
  }
  if (!hasLength && !spec.body.empty())
    text += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text + spec.body;
}

enum class LauncherTransport { Tcp, Tls, LocalSocket };

// Where a launcher listens on TCP: its address and port, and the network namespace it runs in
// (empty for the test's own).
struct LauncherEndpoint {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string netns;
};

// Opens `socket` (IPv4) in the endpoint's namespace and connects it.
inline void connectToLauncher(boost::asio::ip::tcp::socket& socket,
                              const LauncherEndpoint& endpoint, boost::system::error_code& ec) {
  if (endpoint.netns.empty()) {
    socket.open(boost::asio::ip::tcp::v4(), ec);
  } else {
    const int fd = openSocketInNamespace(endpoint.netns, AF_INET, SOCK_STREAM);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
    socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
  }
  if (ec)
    return;
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(endpoint.address),
                                                static_cast<unsigned short>(endpoint.port)),
                 ec);
}

// Writes `bytes` and reads until the launcher closes the connection. A write the launcher
// cut short (it answered before reading everything) is not an error. TCP and TLS go to the
// endpoint, the local socket to `socketPath`.
inline LauncherResponse exchangeWithLauncher(LauncherTransport transport,
                                             const LauncherEndpoint& endpoint,
                                             const std::string& socketPath,
                                             const std::string& bytes) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  std::string raw;
  auto exchange = [&](auto& stream) {
    boost::asio::write(stream, boost::asio::buffer(bytes), ec);
    boost::system::error_code readError;
    std::vector<char> buffer(65536);
    for (;;) {
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), readError);
      raw.append(buffer.data(), n);
      if (readError)
        break;
    }
  };
  if (transport == LauncherTransport::LocalSocket) {
    boost::asio::local::stream_protocol::socket socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint(socketPath), ec);
    if (ec)
      return LauncherResponse{};
    exchange(socket);
  } else if (transport == LauncherTransport::Tcp) {
    boost::asio::ip::tcp::socket socket(io);
    connectToLauncher(socket, endpoint, ec);
    if (ec)
      return LauncherResponse{};
    exchange(socket);
  } else {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    context.set_verify_mode(boost::asio::ssl::verify_none);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    connectToLauncher(stream.next_layer(), endpoint, ec);
    if (ec)
      return LauncherResponse{};
    stream.handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec)
      return LauncherResponse{};
    exchange(stream);
  }
  return parseLauncherResponse(raw);
}

inline LauncherEndpoint loopbackEndpoint(int port) {
  LauncherEndpoint endpoint;
  endpoint.port = port;
  return endpoint;
}

// The same to 127.0.0.1:`port`.
inline LauncherResponse exchangeWithLauncher(LauncherTransport transport, int port,
                                             const std::string& socketPath,
                                             const std::string& bytes) {
  return exchangeWithLauncher(transport, loopbackEndpoint(port), socketPath, bytes);
}

class LauncherStream;

class LauncherRunner {
 public:
  using Transport = LauncherTransport;

  struct Options {
    std::string launcherPath;    // the built vexmoor-launcher
    std::string signingKeyPath;  // the private key matching the launcher's public key
    Transport transport = Transport::Tcp;
    // Extra [server] lines (key=value), written after the runner's own; a key given twice
    // takes the later value.
    std::vector<std::string> serverLines;
    // Whole cluster sections, each starting with "[cluster]".
    std::vector<std::string> clusters;
    // TLS: certificate and key files.
    std::string certificateFile;
    std::string certificateKeyFile;
    // Command-line arguments instead of the path of launcher.conf.
    std::vector<std::string> arguments;
    bool passConfigPath = true;
    // Runs the launcher as this account (through setpriv); empty for the test's own user.
    std::string runAs;
    std::map<std::string, std::string> environment;
    // The TCP address and port (0: a free one) to listen on, a scratch path instead of the
    // runner's own (several launchers may share one), and a network namespace to run in
    // (through `ip netns exec`; the runner's requests are then made in there too).
    std::string address = "127.0.0.1";
    int port = 0;
    std::string scratchPath;
    std::string netns;
  };

  explicit LauncherRunner(Options options) : options_(std::move(options)) {
    if (options_.transport != Transport::LocalSocket)
      port_ = options_.port != 0 ? options_.port : freeLoopbackPort();
    std::filesystem::create_directories(dir_.file("scratch"));
    std::filesystem::create_directories(dir_.file("logs"));
    // The launcher may run as, or switch to, another account, which must reach its files.
    std::filesystem::permissions(
        dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    if (!options_.runAs.empty()) {
      std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
      struct passwd* account = ::getpwnam(options_.runAs.c_str());
      if (account != nullptr) {
        for (const char* name : {"scratch", "logs"})
          static_cast<void>(::chown(dir_.file(name).c_str(), account->pw_uid, account->pw_gid));
      }
    }
  }

  ~LauncherRunner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  LauncherRunner(const LauncherRunner&) = delete;
  LauncherRunner& operator=(const LauncherRunner&) = delete;

  static const std::string& cookieKeyFile() { return launcherCookieKeyFile(); }

  std::string dir() const { return dir_.str(); }
  std::string configPath() const { return dir_.file("launcher.conf"); }
  std::string socketPath() const { return dir_.file("launcher.sock"); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string stderrText() const { return testing_support::readFile(dir_.file("stderr")); }
  std::string stdoutText() const { return testing_support::readFile(dir_.file("stdout")); }

  // The launcher.conf the runner writes: loopback or "./launcher.sock", the scratch and log
  // folders, the cookie key file, this user as server user (unprivileged unless root), then
  // the test's lines and clusters.
  std::string configText() const {
    std::ostringstream text;
    text << "[server]\n";
    if (options_.transport == Transport::LocalSocket)
      text << "address=./launcher.sock\n";
    else
      text << "address=" << options_.address << "\nport=" << port_ << "\n";
    if (options_.transport == Transport::Tls) {
      text << "enable-ssl=1\ncertificate-file=" << options_.certificateFile
           << "\ncertificate-key-file=" << options_.certificateKeyFile << "\n";
    }
    text << "scratch-path="
         << (options_.scratchPath.empty() ? dir_.file("scratch") : options_.scratchPath) << "\n"
         << "logging-dir=" << dir_.file("logs") << "\n"
         << "secure-cookie-key-file=" << cookieKeyFile() << "\n";
    const std::string user = options_.runAs.empty() ? currentUserName() : options_.runAs;
    text << "server-user=" << user << "\n";
    for (const std::string& line : options_.serverLines)
      text << line << "\n";
    for (const std::string& cluster : options_.clusters)
      text << cluster << (cluster.empty() || cluster.back() == '\n' ? "" : "\n");
    return text.str();
  }

  // The launcher reads this file instead of the one the runner writes.
  void useConfigFile(const std::string& path) { configFile_ = path; }

  // Writes launcher.conf (unless another file was chosen) and starts the launcher in the
  // runner's folder.
  void launch() {
    if (configFile_.empty())
      std::ofstream(configPath()) << configText();
    std::vector<std::string> args = options_.arguments;
    if (options_.passConfigPath)
      args.push_back(configFile_.empty() ? configPath() : configFile_);
    std::string program = options_.launcherPath;
    if (!options_.runAs.empty()) {
      args.insert(args.begin(), {"--reuid", options_.runAs, "--regid", options_.runAs,
                                 "--init-groups", "--", options_.launcherPath});
      program = "/usr/bin/setpriv";
    }
    if (!options_.netns.empty()) {
      args.insert(args.begin(), {"netns", "exec", options_.netns, program});
      program = "/usr/sbin/ip";
    }
    ExecArguments exec(program, args, options_.environment);
    const std::string outPath = dir_.file("stdout");
    const std::string errPath = dir_.file("stderr");
    const std::string workDir = dir_.str();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(workDir.c_str()) != 0)
        ::_exit(126);
      ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
  }

  // Launches and waits until GET /status answers; false when the launcher exited first or
  // never answered (its standard error tells why).
  bool start(std::chrono::seconds limit = std::chrono::seconds(120)) {
    launch();
    return testing_support::waitUntil(
               [&] {
                 if (exited())
                   return true;
                 return send(LauncherRequest{}).status == 200;
               },
               limit, std::chrono::milliseconds(100)) &&
           !exited();
  }

  // True once the launcher has exited (its code is then exitCode()).
  bool exited() { return childEnded(&pid_, &exitCode_); }

  // Waits for the exit; -1 when it did not come within `limit` (the launcher is then killed).
  int waitForExit(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!testing_support::waitUntil([&] { return exited(); }, limit)) {
      ::kill(pid_, SIGKILL);
      return -1;
    }
    return exitCode_;
  }

  int stop(int signal = SIGTERM) {
    if (pid_ > 0)
      ::kill(pid_, signal);
    return waitForExit();
  }

  // The launcher's child process whose program has the file name of `program` (a plugin);
  // -1 when there is none.
  pid_t childPid(const std::string& program) const {
    if (pid_ <= 0)
      return -1;
    for (const pid_t child : testing_support::childrenOf(pid_)) {
      std::error_code ec;
      const std::string exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (!ec && std::filesystem::path(exe).filename() == std::filesystem::path(program).filename())
        return child;
    }
    return -1;
  }

  // kill -9, as a crash would; returns once the plugin running `plugin` has gone too (it
  // notices the launcher's end), so that a next start never meets it.
  void kill(const std::string& plugin) {
    const pid_t child = childPid(plugin);
    stop(SIGKILL);
    if (child > 0 && !testing_support::waitUntil([&] { return ::kill(child, 0) != 0; },
                                                 std::chrono::seconds(60)))
      ::kill(child, SIGKILL);
  }

  int exitCode() const { return exitCode_; }

  // Waits until standard error holds `text` (`count` times); false when it never did.
  bool waitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return testing_support::waitUntil(
        [&] { return testing_support::countOccurrences(stderrText(), text) >= count; }, limit);
  }

  std::string userCookie(const std::string& user) const { return launcherUserCookie(user); }
  std::string bearerToken(const std::string& user) const { return launcherUserCookie(user); }

  // The request as it goes on the wire: signed (unless asked not to) and with the caller.
  std::string requestText(const LauncherRequest& spec) const {
    return launcherRequestText(spec, options_.signingKeyPath);
  }
  LauncherResponse send(const LauncherRequest& spec) const { return sendRaw(requestText(spec)); }
  LauncherResponse sendRaw(const std::string& bytes) const {
    return exchangeWithLauncher(options_.transport, endpoint(), socketPath(), bytes);
  }
  LauncherEndpoint endpoint() const {
    LauncherEndpoint endpoint;
    endpoint.address = options_.address;
    endpoint.port = port_;
    endpoint.netns = options_.netns;
    return endpoint;
  }
  // Opens the request and leaves its answer to be read as it arrives.
  std::unique_ptr<LauncherStream> openStream(const LauncherRequest& spec) const;

  static std::string currentUserName() {
    struct passwd* account = ::getpwuid(::geteuid());
    return account == nullptr ? std::string() : std::string(account->pw_name);
  }

 private:
  Options options_;
  testing_support::TempDir dir_;
  std::string configFile_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// One request whose answer is read as it arrives, for streamed answers that stay open: the
// test waits for chunks, then reads on until the launcher closes or closes itself, as `curl -N`
// would. Over TCP, TLS or the local socket, like exchangeWithLauncher.
class LauncherStream {
 public:
  // To 127.0.0.1:`port`.
  LauncherStream(LauncherTransport transport, int port, const std::string& socketPath,
                 const std::string& bytes)
      : LauncherStream(transport, loopbackEndpoint(port), socketPath, bytes) {}
  LauncherStream(LauncherTransport transport, const LauncherEndpoint& endpoint,
                 const std::string& socketPath, const std::string& bytes)
      : tls_(boost::asio::ssl::context::tls_client) {
    tls_.set_verify_mode(boost::asio::ssl::verify_none);
    boost::system::error_code ec;
    if (transport == LauncherTransport::LocalSocket) {
      local_ = std::make_unique<boost::asio::local::stream_protocol::socket>(io_);
      local_->connect(boost::asio::local::stream_protocol::endpoint(socketPath), ec);
      if (!ec)
        boost::asio::write(*local_, boost::asio::buffer(bytes), ec);
    } else if (transport == LauncherTransport::Tcp) {
      tcp_ = std::make_unique<boost::asio::ip::tcp::socket>(io_);
      connectToLauncher(*tcp_, endpoint, ec);
      if (!ec)
        boost::asio::write(*tcp_, boost::asio::buffer(bytes), ec);
    } else {
      ssl_ = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(io_, tls_);
      connectToLauncher(ssl_->next_layer(), endpoint, ec);
      if (!ec)
        ssl_->handshake(boost::asio::ssl::stream_base::client, ec);
      if (!ec)
        boost::asio::write(*ssl_, boost::asio::buffer(bytes), ec);
    }
    ended_ = static_cast<bool>(ec);
  }

  LauncherStream(const LauncherStream&) = delete;
  LauncherStream& operator=(const LauncherStream&) = delete;

  // Reads until at least `count` chunks (or a complete non-chunked answer) arrived; false when
  // the launcher closed first or nothing more came within `limit`.
  bool waitForChunks(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (response().chunks.size() < count) {
      if (ended_ || std::chrono::steady_clock::now() > deadline)
        return false;
      readSome(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Reads until the launcher closes the connection; false when it did not within `limit`.
  bool readToEnd(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      readSome(std::chrono::milliseconds(100));
    }
    return true;
  }

  // For answers too large to keep (or to parse again at each wait): reads until the launcher
  // ends the answer, handing each chunk of the chunked body to `onChunk` as it is decoded. Only
  // the head is kept, so response() shows no body afterwards. True when the terminating chunk
  // came; false when the connection closed first, the body was not chunked or was malformed,
  // or nothing came for `idle`.
  bool streamChunks(const std::function<void(const std::string&)>& onChunk,
                    std::chrono::seconds idle = std::chrono::seconds(60)) {
    core::http::ChunkParser parser;
    std::size_t bodyStart = std::string::npos;
    auto lastData = std::chrono::steady_clock::now();
    for (;;) {
      if (bodyStart == std::string::npos) {
        const std::size_t headEnd = raw_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          bodyStart = headEnd + 4;
          if (parseLauncherResponse(raw_.substr(0, bodyStart)).header("Transfer-Encoding") !=
              "chunked")
            return false;
        }
      }
      if (bodyStart != std::string::npos && raw_.size() > bodyStart) {
        std::deque<std::shared_ptr<std::string>> chunks;
        const bool ended = parser.parse(raw_.data() + bodyStart, raw_.size() - bodyStart, &chunks);
        raw_.resize(bodyStart);
        for (const auto& chunk : chunks)
          onChunk(*chunk);
        if (ended)
          return parser.isComplete();
      }
      if (ended_)
        return false;
      const std::size_t before = raw_.size();
      readSome(std::chrono::milliseconds(100));
      if (raw_.size() != before)
        lastData = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - lastData > idle)
        return false;
    }
  }

  // What has arrived so far.
  LauncherResponse response() const { return parseLauncherResponse(raw_); }
  // True once the launcher closed the connection.
  bool ended() const { return ended_; }

  // Goes away as a client does: both directions shut, the socket closed.
  void close() {
    boost::system::error_code ignored;
    if (tcp_) {
      tcp_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      tcp_->close(ignored);
    } else if (local_) {
      local_->shutdown(boost::asio::local::stream_protocol::socket::shutdown_both, ignored);
      local_->close(ignored);
    } else if (ssl_) {
      ssl_->lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      ssl_->lowest_layer().close(ignored);
    }
    ended_ = true;
  }

 private:
  int nativeHandle() {
    if (tcp_)
      return tcp_->native_handle();
    if (local_)
      return local_->native_handle();
    return ssl_->lowest_layer().native_handle();
  }

  // One read of what is there, after waiting up to `wait` for something to read.
  void readSome(std::chrono::milliseconds wait) {
    // A TLS record may already sit in the stream's buffers (decrypted, or read from the socket
    // with the record before it): the socket then shows nothing more to read.
    const bool buffered = ssl_ && (::SSL_pending(ssl_->native_handle()) > 0 ||
                                   ::SSL_has_pending(ssl_->native_handle()) == 1 ||
                                   ::BIO_ctrl_pending(::SSL_get_rbio(ssl_->native_handle())) > 0);
    if (!buffered) {
      pollfd ready{nativeHandle(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
        return;
    }
    char buffer[65536];
    boost::system::error_code error;
    std::size_t n = 0;
    if (tcp_)
      n = tcp_->read_some(boost::asio::buffer(buffer), error);
    else if (local_)
      n = local_->read_some(boost::asio::buffer(buffer), error);
    else
      n = ssl_->read_some(boost::asio::buffer(buffer), error);
    raw_.append(buffer, n);
    if (error)
      ended_ = true;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  std::unique_ptr<boost::asio::ip::tcp::socket> tcp_;
  std::unique_ptr<boost::asio::local::stream_protocol::socket> local_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ssl_;
  std::string raw_;
  bool ended_ = false;
};

inline std::unique_ptr<LauncherStream> LauncherRunner::openStream(
    const LauncherRequest& spec) const {
  return std::make_unique<LauncherStream>(options_.transport, endpoint(), socketPath(),
                                          requestText(spec));
}

}  // namespace test_support

#endif  // TESTING_LAUNCHER_RUNNER_HPP
