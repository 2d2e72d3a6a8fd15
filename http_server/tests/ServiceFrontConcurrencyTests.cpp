// The front's stops from threads of their own while clients are answered: a stop signal's
// finish(), stop() and the front going, all at once.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <http_server/ServiceFront.hpp>
#include <testing/ConnectAs.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "ConnectionHarness.hpp"

namespace http_server_test {
namespace {

using core::http::service::Listen;
using core::http::service::Request;
using core::http::service::Response;
using core::http::service::ServiceFront;

// Each round: clients ask while finish() and stop() come from two threads and the front goes
// once serve() has returned. serve() returns success once, and every client either gets its
// answer or finds its connection closed or refused.
TEST(ServiceFrontStops, FinishStopAndTheFrontGoingAtOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::TempDir dir;
    Listen listen;
    listen.socketPath = dir.file("front.sock");
    auto opened = ServiceFront::open(listen);
    ASSERT_TRUE(opened) << opened.error().getMessage();
    std::unique_ptr<ServiceFront> front = std::move(*opened);
    front->setHandler([](Request&, Response& response) { response.body = "ok"; });
    core::Error served;
    std::thread serving([&] { served = front->serve(); });
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return front->serving(); }, std::chrono::seconds(20)));
    std::atomic<bool> stopping{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        // Until a connection is refused: the listener is closed.
        while (!stopping) {
          const int fd = testing_support::connectTo({listen.socketPath, 0});
          if (fd < 0)
            return;
          const timeval limit{20, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
          if (testing_support::sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n")) {
            const std::string answer = testing_support::readToEnd(fd);
            if (!answer.empty() && RawResponse(answer).body != "ok")
              ++wrong;
          }
          ::close(fd);
        }
      });
    }
    std::thread finishing([&] { front->finish(); });
    std::thread stopper([&] { front->stop(); });
    finishing.join();
    stopper.join();
    serving.join();
    stopping = true;
    for (std::thread& client : clients)
      client.join();
    EXPECT_FALSE(served);
    EXPECT_EQ(wrong.load(), 0);
    front.reset();
  }
}

}  // namespace
}  // namespace http_server_test
