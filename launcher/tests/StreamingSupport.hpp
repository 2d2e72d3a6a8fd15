// An API server whose one endpoint hands each request's context to the test, and a raw client
// that keeps its connection open until the test reads or closes it: for driving streamed
// answers through the connection context by hand.

#ifndef LAUNCHER_TESTS_STREAMING_SUPPORT_HPP
#define LAUNCHER_TESTS_STREAMING_SUPPORT_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "ApiServerSupport.hpp"

namespace launcher_test {

class StreamingServer {
 public:
  // `onContext` runs on the service thread before the context is handed over (for example
  // to install a closed handler, as stream endpoints do).
  explicit StreamingServer(
      std::function<void(const std::shared_ptr<job_launcher::RoutingConnectionContext>&)>
          onContext = {})
      : run_([this, onContext](job_launcher::Server& server) {
          EXPECT_FALSE(server.registerStaticEndpoint(
              "GET", "/stream",
              [this,
               onContext](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
                if (onContext)
                  onContext(context);
                std::lock_guard<std::mutex> lock(mutex_);
                contexts_.push_back(context);
                arrived_.notify_all();
              },
              false, 1));
        }) {}

  int port() const { return run_.port(); }

  // The context of the next request; null when none came within the limit.
  std::shared_ptr<job_launcher::RoutingConnectionContext> nextContext() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return !contexts_.empty(); }))
      return nullptr;
    auto context = contexts_.front();
    contexts_.pop_front();
    return context;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<job_launcher::RoutingConnectionContext>> contexts_;
  ApiServerRun run_;
};

// A streaming server whose contexts are watched as the stream endpoints watch theirs;
// `closedCalls` counts the client closes they report.
struct WatchedStreamingServer {
  std::atomic<int> closedCalls{0};
  StreamingServer server{
      [this](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
        context->setConnectionClosedHandler([this] { ++closedCalls; });
      }};
};

// One request to GET /stream on its own connection.
class StreamClient {
 public:
  explicit StreamClient(int port) : socket_(io_) {
    socket_.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    const std::string request = "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(request));
  }

  // Everything until the launcher closes the connection.
  test_support::LauncherResponse readToEnd() {
    std::string raw;
    boost::system::error_code error;
    char buffer[4096];
    for (;;) {
      const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), error);
      raw.append(buffer, n);
      if (error)
        break;
    }
    return test_support::parseLauncherResponse(raw);
  }

  // What has arrived, up to `limit` bytes, waiting for at least one; empty once the launcher
  // has closed the connection.
  std::string readSome(std::size_t limit = 65536) {
    std::string bytes(limit, '\0');
    boost::system::error_code error;
    bytes.resize(socket_.read_some(boost::asio::buffer(bytes), error));
    return bytes;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_STREAMING_SUPPORT_HPP
