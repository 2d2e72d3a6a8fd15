// A loopback server that plays a fixed script on every connection, plain or TLS: read the
// request, send exact bytes (split over several writes when the script says so), pause,
// stall, close in order, close without a TLS close notification, or reset. It records what
// each connection received and the server name a TLS client sent, for tests of HTTP
// clients that must see exactly what a peer does on the wire.

#ifndef TESTING_SCRIPTED_SERVER_HPP
#define TESTING_SCRIPTED_SERVER_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// What one connection does, step by step. After the last step the connection is closed in
// order unless a step already ended it.
class Script {
 public:
  enum class Kind { ReadRequest, ReadUntil, Send, Pause, Stall, Close, CloseWithoutNotify, Reset };
  struct Step {
    Kind kind;
    std::string text;
    std::chrono::milliseconds pause{0};
  };

  // Reads a request head and, when it names a "Content-Length", that many body bytes.
  Script& readRequest() { return add({Kind::ReadRequest, {}, {}}); }
  Script& readUntil(const std::string& text) { return add({Kind::ReadUntil, text, {}}); }
  Script& send(const std::string& bytes) { return add({Kind::Send, bytes, {}}); }
  // Lets the peer see what was sent so far as a segment of its own.
  Script& pause(std::chrono::milliseconds time) { return add({Kind::Pause, {}, time}); }
  // Holds the connection open, silent, until the server stops.
  Script& stall() { return add({Kind::Stall, {}, {}}); }
  // Orderly end; a TLS connection sends its close notification first.
  Script& close() { return add({Kind::Close, {}, {}}); }
  // TLS: the TCP connection ends without a close notification.
  Script& closeWithoutNotify() { return add({Kind::CloseWithoutNotify, {}, {}}); }
  // Ends the connection with a reset.
  Script& reset() { return add({Kind::Reset, {}, {}}); }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  Script& add(Step step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  std::vector<Step> steps_;
};

struct TlsFiles {
  std::string certificateFile;  // PEM
  std::string keyFile;          // PEM
};

class ScriptedServer {
 public:
  // Connection i plays scripts[i], or the last script once they are used up. `address` is a
  // loopback address ("127.0.0.1", "::1", ...), where port 0 lets the kernel choose, or the
  // absolute path of a local socket to make (plain only; the port is then 0).
  explicit ScriptedServer(std::vector<Script> scripts, const std::string& address = "127.0.0.1",
                          std::optional<TlsFiles> tls = std::nullopt, unsigned short port = 0)
      : scripts_(std::move(scripts)) {
    // A peer that leaves early must fail a write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    if (scripts_.empty())
      scripts_.push_back(Script());
    if (tls)
      initializeTls(*tls);
    openListener(address, port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  unsigned short port() const { return port_; }

  std::size_t connectionCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return connections_.size();
  }

  // Everything connection `index` received so far; empty when there is no such connection.
  std::string received(std::size_t index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return index < connections_.size() ? connections_[index]->received : std::string();
  }

  // The server name the TLS client of connection `index` sent; empty when none.
  std::string serverName(std::size_t index) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return index < connections_.size() ? connections_[index]->serverName : std::string();
  }

  // Waits until `count` connections were accepted; false when `limit` passed first.
  bool waitForConnections(std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connections_.size() >= count; });
  }

  // Waits until connection `index` has received `text`; false when `limit` passed first.
  bool waitForReceived(std::size_t index, const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return index < connections_.size() &&
             connections_[index]->received.find(text) != std::string::npos;
    });
  }

  // Waits until connection `index` has played its whole script or ended.
  bool waitForFinished(std::size_t index,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return index < connections_.size() && connections_[index]->finished; });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopped_)
        return;
      stopped_ = true;
      for (auto& connection : connections_) {
        if (connection->fd >= 0)
          ::shutdown(connection->fd, SHUT_RDWR);
      }
    }
    changed_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable())
      acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers)
      worker.join();
    ::close(listenFd_);
    if (tlsContext_ != nullptr)
      ::SSL_CTX_free(tlsContext_);
    tlsContext_ = nullptr;
  }

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    std::string serverName;
    bool finished = false;
  };

  void initializeTls(const TlsFiles& files) {
    tlsContext_ = ::SSL_CTX_new(::TLS_server_method());
    if (tlsContext_ == nullptr ||
        ::SSL_CTX_use_certificate_chain_file(tlsContext_, files.certificateFile.c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(tlsContext_, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("scripted server: the TLS certificate or key does not load");
  }

  void openListener(const std::string& address, unsigned short port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    auto* local = reinterpret_cast<sockaddr_un*>(&storage);
    if (!address.empty() && address.front() == '/') {
      if (address.size() >= sizeof(local->sun_path))
        throw std::runtime_error("scripted server: socket path too long: " + address);
      local->sun_family = AF_UNIX;
      std::memcpy(local->sun_path, address.c_str(), address.size() + 1);
      length = sizeof(sockaddr_un);
      ::unlink(address.c_str());
    } else if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      throw std::runtime_error("scripted server: not an address: " + address);
    }
    listenFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    if (listenFd_ >= 0)
      ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listenFd_, 128) != 0)
      throw std::runtime_error(std::string("scripted server: cannot listen: ") +
                               std::strerror(errno));
    if (storage.ss_family == AF_UNIX)
      return;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      auto connection = std::make_shared<Connection>();
      connection->fd = fd;
      const Script& script = scripts_[std::min(connections_.size(), scripts_.size() - 1)];
      connections_.push_back(connection);
      workers_.emplace_back([this, connection, script] { play(*connection, script); });
      changed_.notify_all();
    }
  }

  // One connection's transport: plain reads and writes, or TLS over the same descriptor.
  struct Channel {
    int fd;
    SSL* tls = nullptr;

    long read(char* buffer, int size) {
      if (tls == nullptr) {
        for (;;) {
          ssize_t got = ::recv(fd, buffer, static_cast<std::size_t>(size), 0);
          if (got < 0 && errno == EINTR)
            continue;
          return got;
        }
      }
      int got = ::SSL_read(tls, buffer, size);
      return got > 0 ? got : -1;
    }

    bool write(const std::string& bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        long wrote = 0;
        if (tls == nullptr) {
          wrote = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
          if (wrote < 0 && errno == EINTR)
            continue;
        } else {
          wrote = ::SSL_write(tls, bytes.data() + done, static_cast<int>(bytes.size() - done));
        }
        if (wrote <= 0)
          return false;
        done += static_cast<std::size_t>(wrote);
      }
      return true;
    }
  };

  // Reads until `done` accepts what has arrived; false when the peer ended first.
  template <typename Done>
  bool readUntil(Channel& channel, Connection& connection, std::size_t start, const Done& done) {
    char buffer[16384];
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (done(connection.received.substr(start)))
          return true;
      }
      long got = channel.read(buffer, sizeof(buffer));
      if (got <= 0)
        return false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        connection.received.append(buffer, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }

  static bool requestComplete(const std::string& text) {
    std::size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos)
      return false;
    std::string head = text.substr(0, headEnd);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t at = lower.find("\r\ncontent-length:");
    std::size_t length = 0;
    if (at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    return text.size() >= headEnd + 4 + length;
  }

  void play(Connection& connection, const Script& script) {
    Channel channel{connection.fd};
    bool open = true;
    if (tlsContext_ != nullptr) {
      channel.tls = ::SSL_new(tlsContext_);
      ::SSL_set_fd(channel.tls, connection.fd);
      if (::SSL_accept(channel.tls) != 1) {
        open = false;
      } else {
        const char* name = ::SSL_get_servername(channel.tls, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> guard(mutex_);
        connection.serverName = name != nullptr ? name : "";
      }
    }
    std::size_t consumed = 0;
    bool notify = channel.tls != nullptr;
    for (const auto& step : script.steps()) {
      if (!open)
        break;
      switch (step.kind) {
        case Script::Kind::ReadRequest:
          open = readUntil(channel, connection, consumed, requestComplete);
          consumed = receivedSize(connection);
          break;
        case Script::Kind::ReadUntil:
          open = readUntil(channel, connection, consumed, [&](const std::string& text) {
            return text.find(step.text) != std::string::npos;
          });
          consumed = receivedSize(connection);
          break;
        case Script::Kind::Send:
          open = channel.write(step.text);
          break;
        case Script::Kind::Pause:
          std::this_thread::sleep_for(step.pause);
          break;
        case Script::Kind::Stall: {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [this] { return stopped_; });
          open = false;
          break;
        }
        case Script::Kind::Close:
          open = false;
          break;
        case Script::Kind::CloseWithoutNotify:
          notify = false;
          open = false;
          break;
        case Script::Kind::Reset: {
          linger hard{1, 0};
          ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
          notify = false;
          open = false;
          break;
        }
      }
    }
    if (channel.tls != nullptr) {
      if (notify)
        ::SSL_shutdown(channel.tls);
      ::SSL_free(channel.tls);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ::close(connection.fd);
    connection.fd = -1;
    connection.finished = true;
    changed_.notify_all();
  }

  std::size_t receivedSize(const Connection& connection) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return connection.received.size();
  }

  std::vector<Script> scripts_;
  SSL_CTX* tlsContext_ = nullptr;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace testing_support

#endif  // TESTING_SCRIPTED_SERVER_HPP
