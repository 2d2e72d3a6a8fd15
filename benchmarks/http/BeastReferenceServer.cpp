// The reference the HTTP server's load figures are compared with: a minimal Boost.Beast
// server with N threads on one I/O context that answers every request with the same body
// (read once from a file) and closes the connection after it, as our server does. With
// --keep-alive it keeps connections open instead (for information only).
//
//   beast-reference-server --body FILE [--threads N] [--port P] [--keep-alive]
//
// Prints "listening 127.0.0.1:<port>" once it accepts; SIGTERM or SIGINT end it.

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Serves one fixed body over HTTP on the loopback address. main loads the body, opens the Listener
// and runs the I/O context on its threads; the Listener turns each accepted socket into a Session,
// which reads a request and then answers it. The shared pointers in its pending handlers keep a
// Session alive, so it is destroyed, and its socket closed, once a handler returns without
// starting another operation. A Session has one operation pending at a time and so needs no
// strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const std::string> body, bool keepAlive)
      : stream_(std::move(socket)), body_(std::move(body)), keepAlive_(keepAlive) {}

  void read() {
    // async_read needs an empty message, and on a kept-open connection request_ still holds the
    // last one. buffer_ stays as it is, since it may already hold bytes of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec)
                         self->answer();
                     });
  }

 private:
  void answer() {
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::ok, request_.version());
    response->set(http::field::server, "beast-reference");
    response->set(http::field::content_type, "application/json");
    response->body() = *body_;
    // Keeps the connection open only if --keep-alive was given and the request allows it; the
    // write handler reads the decision back from the response.
    response->keep_alive(keepAlive_ && request_.keep_alive());
    response->prepare_payload();
    // async_write refers to the response without copying it, so the handler holds the shared
    // pointer until the write is over.
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (!ec && response->keep_alive()) {
                          self->read();
                          return;
                        }
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::shared_ptr<const std::string> body_;
  bool keepAlive_;
};

class Listener {
 public:
  Listener(boost::asio::io_context& context, unsigned short port,
           std::shared_ptr<const std::string> body, bool keepAlive)
      : acceptor_(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)),
        body_(std::move(body)),
        keepAlive_(keepAlive) {
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  }
  // With port 0 the system picks a free port, and this returns the one picked.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void accept() {
    // The handler captures a bare this, so the Listener must outlive the running context; main
    // joins its threads before the Listener is destroyed.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the pending accept with this code and so breaks the chain; after
      // other errors accepting goes on.
      if (ec == boost::asio::error::operation_aborted)
        return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(socket), body_, keepAlive_)->read();
      }
      accept();
    });
  }
  void close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  std::shared_ptr<const std::string> body_;
  bool keepAlive_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bodyFile;
  std::size_t threads = 2;
  unsigned short port = 0;
  bool keepAlive = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option without its value, such as a trailing --port, fails the i + 1 test and ends in the
    // usage text.
    if (arg == "--body" && i + 1 < argc)
      bodyFile = argv[++i];
    else if (arg == "--threads" && i + 1 < argc)
      threads = std::stoul(argv[++i]);
    else if (arg == "--port" && i + 1 < argc)
      port = static_cast<unsigned short>(std::stoul(argv[++i]));
    else if (arg == "--keep-alive")
      keepAlive = true;
    else {
      std::cerr << "usage: beast-reference-server --body FILE [--threads N] [--port P] "
                   "[--keep-alive]\n";
      return 2;
    }
  }
  std::ifstream in(bodyFile, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read the body file \"" << bodyFile << "\"\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto body = std::make_shared<const std::string>(text.str());

  boost::asio::io_context context(static_cast<int>(threads));
  Listener listener(context, port, body, keepAlive);
  listener.accept();
  boost::asio::signal_set signals(context, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code, int) {
    listener.close();
    // Makes run() return on each thread, abandoning answers still in flight.
    context.stop();
  });
  std::cout << "listening 127.0.0.1:" << listener.port() << std::endl;

  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs the context too: --threads 2 adds one thread, 0 or 1
  // adds none.
  for (std::size_t i = 1; i < threads; ++i)
    pool.emplace_back([&context] { context.run(); });
  context.run();
  for (auto& thread : pool)
    thread.join();
  return 0;
}
