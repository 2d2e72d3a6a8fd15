// Connections touched from several threads at once: answers written from other threads, a
// close racing the read of the request, and the read deadline racing the dispatch.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConnectionHarness.hpp"

namespace http_server_test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 24;

// Runs `client` (given its index) on kClients threads at once and waits for all of them.
void runClients(const std::function<void(int)>& client) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back(client, i);
  for (auto& thread : threads)
    thread.join();
}

// Each accepted connection was closed, and told the harness once.
void expectOneClosePerClient(Recorder& recorder) {
  EXPECT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == kClients; }));
}

TEST(ConnectionThreads, AnswersFromOtherThreadsArrive) {
  Behaviour behaviour;
  behaviour.handler = later(10ms, echo());
  ConnectionHarness harness(Transport::Tcp, behaviour);
  std::atomic<int> answered{0};
  runClients([&](int i) {
    auto client = harness.connect();
    std::string body = "body " + std::to_string(i);
    client->send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    if (RawResponse(client->readAll()).body == body)
      ++answered;
  });
  EXPECT_EQ(answered, kClients);
  expectOneClosePerClient(harness.recorder());
}

// Another thread closes each connection while its handshake or request is still arriving:
// one close callback per connection, and the client sees the end.
TEST(ConnectionThreads, CloseRacesTheRead) {
  for (Transport transport : {Transport::Tcp, Transport::Tls}) {
    SCOPED_TRACE(transportName(transport));
    Recorder* recorder = nullptr;
    Behaviour behaviour;
    behaviour.onAccepted = [&recorder](const ConnectionPtr& connection) {
      recorder->update([&] {
        recorder->threads.emplace_back([connection] {
          std::this_thread::sleep_for(2ms);
          connection->close();
        });
      });
    };
    ConnectionHarness harness(transport, behaviour);
    recorder = &harness.recorder();
    runClients([&](int) {
      try {
        auto client = harness.connect();
        client->sendByteByByte("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
        client->readAll();
      } catch (const std::exception&) {
        // closed during the handshake
      }
    });
    expectOneClosePerClient(*recorder);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder->closeCount(), static_cast<std::size_t>(kClients));
  }
}

// Requests that complete about when the deadline passes get either their answer or 408,
// never both, and each connection closes once.
TEST(ConnectionThreads, DeadlineRacesTheDispatch) {
  Behaviour behaviour;
  behaviour.readTimeout = 40ms;
  ConnectionHarness harness(Transport::Tcp, behaviour);
  std::atomic<int> wellFormed{0};
  runClients([&](int i) {
    auto client = harness.connect();
    client->send("GET /x HTTP/1.1\r\nHost: h\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + i % 20));
    client->send("\r\n");
    std::string text = client->readAll();
    RawResponse response(text);
    bool answered = response.statusLine() == "HTTP/1.1 200 OK" && response.body == "hello";
    bool timedOut = response.statusLine() == "HTTP/1.1 408 Request Timeout";
    if ((answered || timedOut) && testing_support::countOccurrences(text, "HTTP/1.1") == 1)
      ++wellFormed;
  });
  EXPECT_EQ(wellFormed, kClients);
  expectOneClosePerClient(harness.recorder());
}

}  // namespace
}  // namespace http_server_test
