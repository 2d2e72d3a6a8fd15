// A loopback HTTP proxy for the client tests that records the exact bytes of every request
// head it receives. A CONNECT is answered with scripted pieces (so a test can split the
// answer or refuse the tunnel) and, on 200, tunnels both ways to the named target; a request
// in absolute form is forwarded as it is to the host and port of its target.

#ifndef CORE_TESTS_HTTP_RECORDING_PROXY_HPP
#define CORE_TESTS_HTTP_RECORDING_PROXY_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class RecordingProxy {
 public:
  // `connectAnswer`: the pieces sent in answer to a CONNECT, with a short pause between them
  // so that each reaches the client as a segment of its own. The tunnel opens when the first
  // piece's status is 200; otherwise the connection closes after the answer.
  // Port 0 lets the kernel choose.
  explicit RecordingProxy(
      std::vector<std::string> connectAnswer = {"HTTP/1.1 200 Connection established\r\n\r\n"},
      unsigned short port = 0)
      : connectAnswer_(std::move(connectAnswer)) {
    ::signal(SIGPIPE, SIG_IGN);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    int reuse = 1;
    if (listenFd_ >= 0)
      ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 64) != 0)
      throw std::runtime_error("recording proxy: cannot listen on port " + std::to_string(port));
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RecordingProxy() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopped_ = true;
      for (int fd : openFds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_)
      worker.join();
    ::close(listenFd_);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  unsigned short port() const { return port_; }

  // The request heads received so far, one per connection, in arrival order.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return heads_;
  }

 private:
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
      openFds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        int server = -1;
        serve(fd, server);
        release(server);
        release(fd);
      });
    }
  }

  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t wrote = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0)
        return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  int connectTo(const std::string& hostPort) {
    std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
      return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
    if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr) != 1)
      return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    openFds_.push_back(fd);
    return fd;
  }

  // Copies bytes both ways until either side ends.
  static void pump(int a, int b) {
    char buffer[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0)
          continue;
        ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
        if (got <= 0 || !sendAll(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(got))))
          return;
      }
    }
  }

  void release(int fd) {
    if (fd < 0)
      return;
    std::lock_guard<std::mutex> guard(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  }

  void serve(int client, int& server) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(client, &c, 1, 0);
      if (got <= 0)
        break;
      head.push_back(c);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      heads_.push_back(head);
    }
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos)
      return;
    std::string method = line.substr(0, first);
    std::string target = line.substr(first + 1, second - first - 1);
    if (method == "CONNECT") {
      for (std::size_t i = 0; i < connectAnswer_.size(); ++i) {
        if (i > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(client, connectAnswer_[i]);
      }
      if (connectAnswer_.empty() || connectAnswer_[0].compare(8, 5, " 200 ") != 0)
        return;
      server = connectTo(target);
      if (server >= 0)
        pump(client, server);
      return;
    }
    // Absolute form: "http://host:port/path".
    if (target.rfind("http://", 0) != 0)
      return;
    std::string authority = target.substr(7, target.find('/', 7) - 7);
    server = connectTo(authority);
    if (server < 0 || !sendAll(server, head))
      return;
    pump(client, server);
  }

  std::vector<std::string> connectAnswer_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<int> openFds_;
  std::vector<std::string> heads_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace test_support

#endif  // CORE_TESTS_HTTP_RECORDING_PROXY_HPP
