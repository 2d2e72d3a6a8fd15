// HTTP clients on an I/O context served by several threads, with the caller's threads
// closing, resuming and setting handlers while the cycle runs: every request ends at most
// once and nothing runs after close.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ScriptedServer.hpp>

#include "ClientTestSupport.hpp"

using test_support::Outcome;
using testing_support::Script;
using testing_support::ScriptedServer;
namespace pt = boost::posix_time;

namespace {

std::string chunkedAnswer(int chunks) {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < chunks; ++i)
    text += "4\r\npart\r\n";
  return text + "0\r\n\r\n";
}

}  // namespace

TEST(HttpClientConcurrency, ManyClientsPausingAndResumingFromTheCallersThread) {
  ScriptedServer server({Script().readRequest().send(chunkedAnswer(20))});
  test_support::IoThreads threads(4);
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  std::vector<boost::shared_ptr<core::http::TcpIpAsyncClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    clients.push_back(test_support::plainClient(threads.context(), server.port()));
    // Every other chunk is refused once; the test thread resumes.
    // The outcome copies the function for each call, so its state lives outside.
    auto refused = std::make_shared<bool>(false);
    outcomes.back()->acceptChunk = [refused](const std::string&) {
      *refused = !*refused;
      return !*refused;
    };
  }
  for (int i = 0; i < kClients; ++i)
    clients[i]->execute(outcomes[i]->onResponse(), outcomes[i]->onError(), outcomes[i]->onChunk());
  auto allEnded = [&] {
    for (auto& outcome : outcomes) {
      if (outcome->ends() == 0)
        return false;
    }
    return true;
  };
  while (!allEnded()) {
    for (auto& client : clients)
      client->resumeChunkProcessing();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& outcome : outcomes) {
    std::lock_guard<std::mutex> guard(outcome->mutex);
    EXPECT_EQ(outcome->finalChunks, 1);
    EXPECT_EQ(outcome->errors, 0);
    // 20 chunks, each refused once and offered again, plus the final empty chunk.
    EXPECT_EQ(outcome->chunks.size(), 2u * 20u + 1u);
  }
}

TEST(HttpClientConcurrency, CloseRacingTheAnswerAndTheDeadline) {
  ScriptedServer server(
      {Script().readRequest().send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody")});
  test_support::IoThreads threads(4);
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    auto client = test_support::plainClient(threads.context(), server.port());
    // Some deadlines pass around the time the answer arrives.
    client->setRequestTimeout(pt::microseconds(1000 + 200 * (round % 10)));
    Outcome outcome;
    std::atomic<int> connects{0};
    client->setConnectHandler([&] { ++connects; });
    client->execute(outcome.onResponse(), outcome.onError());
    if (round % 3 == 0)
      client->setConnectHandler([&] { ++connects; });
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
      client->close();
    }
    if (round % 2 != 0) {
      ASSERT_TRUE(outcome.waitEnded());
    }
    // Done once no pending operation holds the client any more.
    for (int i = 0; i < 30000 && client.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(client.use_count(), 1) << "round " << round;
    EXPECT_LE(outcome.ends(), 1) << "round " << round;
    if (round % 2 != 0) {
      EXPECT_EQ(outcome.ends(), 1) << "round " << round;
    }
    EXPECT_LE(connects.load(), 2);
  }
}
