// The system's own HTTP server (`http_server`) on a loopback port, plain or TLS, answering
// every request with the test's handler on its service threads: a real peer for the HTTP
// clients under test. Test programs that include it link `http_server` and Boost.Regex.

#ifndef TESTING_HTTP_TEST_SERVER_HPP
#define TESTING_HTTP_TEST_SERVER_HPP

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <http_server/AsyncServers.hpp>
#include <http_server/SocketAcceptorService.hpp>

namespace test_support {

class HttpTestServer {
 public:
  using Handler = std::function<void(const core::http::Request&, core::http::Response*)>;
  struct Tls {
    std::string certificateFile;  // PEM chain
    std::string keyFile;          // PEM
  };

  // Serves on 127.0.0.1 at a port the kernel chooses; throws when it cannot.
  explicit HttpTestServer(Handler handler, const std::optional<Tls>& tls = std::nullopt) {
    const std::vector<boost::regex> origins;
    core::Error error;
    if (tls) {
      auto server = std::make_unique<core::http::SslAsyncServer>("test", "", true, origins,
                                                                 core::http::Headers(), 0, nullptr);
      error = server->init("127.0.0.1", "0", core::FilePath(tls->certificateFile),
                           core::FilePath(tls->keyFile));
      server_ = std::move(server);
    } else {
      server_ = std::make_unique<core::http::TcpIpAsyncServer>("test", "", true, origins,
                                                               core::http::Headers(), 0, nullptr);
      error = core::http::initTcpIpAcceptor(server_->acceptorService(), "127.0.0.1", "0");
    }
    if (error)
      throw std::runtime_error("test HTTP server: " + error.getSummary());
    port_ = server_->localEndpoint().port();
    server_->setBlockingDefaultHandler(std::move(handler));
    error = server_->run(2);
    if (error)
      throw std::runtime_error("test HTTP server: " + error.getSummary());
  }
  ~HttpTestServer() { stop(); }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>".
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Closes the listener: later connections are refused.
  void stop() {
    if (stopped_)
      return;
    stopped_ = true;
    server_->stop();
    server_->waitUntilStopped();
  }

 private:
  std::unique_ptr<core::http::AsyncServerImpl<boost::asio::ip::tcp>> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace test_support

#endif  // TESTING_HTTP_TEST_SERVER_HPP
