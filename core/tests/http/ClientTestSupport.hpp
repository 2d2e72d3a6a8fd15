// What the HTTP client tests record of one request: every handler call, in order, and the
// response or error it carried; plus small helpers to run a client to its end.

#ifndef CORE_TESTS_HTTP_CLIENT_TEST_SUPPORT_HPP
#define CORE_TESTS_HTTP_CLIENT_TEST_SUPPORT_HPP

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Error.hpp>

#include <core/http/IAsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LoopbackPort.hpp>

namespace test_support {

// The smallest complete answer a scripted server gives.
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Outcome {
  mutable std::mutex mutex;
  std::condition_variable changed;
  int responses = 0;
  int errors = 0;
  int finalChunks = 0;
  // Every chunk handler call's chunk, the final empty one included.
  std::vector<std::string> chunks;
  int status = 0;
  std::string message;
  int major = 0;
  int minor = 0;
  std::string body;
  core::http::Headers headers;
  core::Error error;
  // Decides what the chunk handler answers for a non-empty chunk; true when unset.
  std::function<bool(const std::string&)> acceptChunk;

  int ends() const {
    std::lock_guard<std::mutex> guard(mutex);
    return responses + errors + finalChunks;
  }

  core::http::ResponseHandler onResponse() {
    return [this](const core::http::Response& response) {
      std::lock_guard<std::mutex> guard(mutex);
      ++responses;
      record(response);
      changed.notify_all();
    };
  }

  core::http::ErrorHandler onError() {
    return [this](const core::Error& e) {
      std::lock_guard<std::mutex> guard(mutex);
      ++errors;
      error = e;
      changed.notify_all();
    };
  }

  core::http::ChunkHandler onChunk() {
    return [this](const core::http::Response& response, const std::string& chunk) {
      std::function<bool(const std::string&)> accept;
      {
        std::lock_guard<std::mutex> guard(mutex);
        chunks.push_back(chunk);
        if (chunk.empty()) {
          ++finalChunks;
          record(response);
        }
        accept = acceptChunk;
      }
      changed.notify_all();
      return chunk.empty() || !accept || accept(chunk);
    };
  }

  // Waits until `done` holds (checked under the lock); false after a generous limit.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }

  bool waitEnded() {
    return waitFor([this] { return responses + errors + finalChunks > 0; });
  }

 private:
  void record(const core::http::Response& response) {
    status = response.statusCode();
    message = response.statusMessage();
    major = response.httpVersionMajor();
    minor = response.httpVersionMinor();
    body = response.body();
    headers = response.headers();
  }
};

inline std::string portText(unsigned short port) {
  return std::to_string(port);
}

// A plain client for 127.0.0.1:`port` with "GET <uri>" and no connect limit.
inline boost::shared_ptr<core::http::TcpIpAsyncClient> plainClient(
    boost::asio::io_context& io, unsigned short port, const std::string& uri = "/x",
    const std::string& address = "127.0.0.1") {
  auto client = boost::make_shared<core::http::TcpIpAsyncClient>(
      io, address, portText(port), boost::posix_time::time_duration(boost::posix_time::pos_infin));
  client->request().setMethod("GET");
  client->request().setUri(uri);
  return client;
}

// Retries within `window`, every `interval`, counting the recovery handler's calls.
inline core::http::ConnectionRetrySettings countingRetries(
    const boost::posix_time::time_duration& window,
    const boost::posix_time::time_duration& interval, int& recoveries) {
  core::http::ConnectionRetrySettings settings;
  settings.maxRetryDuration = window;
  settings.retryInterval = interval;
  settings.recoveryHandler = [&recoveries](core::http::Request&, bool) {
    ++recoveries;
    return core::Success();
  };
  return settings;
}

// Executes with the outcome's handlers (the chunk handler only when `withChunks`) and runs
// the context on this thread until the client has nothing left to do.
inline void runToEnd(boost::asio::io_context& io, core::http::IAsyncClient& client,
                     Outcome& outcome, bool withChunks = false) {
  client.execute(outcome.onResponse(), outcome.onError(),
                 withChunks ? outcome.onChunk() : core::http::ChunkHandler());
  io.run();
  io.restart();
}

}  // namespace test_support

#endif  // CORE_TESTS_HTTP_CLIENT_TEST_SUPPORT_HPP
