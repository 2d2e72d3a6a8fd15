// The connection context under threads: chunks from several plugin-manager-like threads while
// the client reads, while the client goes away, and while it stops reading.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/WaitUntil.hpp>

#include "StreamingSupport.hpp"

namespace {

using launcher_test::StreamClient;
using launcher_test::StreamingServer;

constexpr int kThreads = 3;
constexpr int kChunksPerThread = 200;

// Each chunk is "<thread>:<number>" followed by `filler`.
void writeFromThreads(const std::shared_ptr<job_launcher::RoutingConnectionContext>& context,
                      int chunksPerThread = kChunksPerThread,
                      const std::string& filler = std::string()) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([context, t, chunksPerThread, &filler] {
      for (int i = 0; i < chunksPerThread; ++i)
        context->writeStreamChunk(std::to_string(t) + ":" + std::to_string(i) + filler, 200,
                                  "text/plain");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

TEST(ConnectionContextConcurrency, EachThreadsChunksArriveInItsOrder) {
  StreamingServer server;
  for (int round = 0; round < 5; ++round) {
    StreamClient client(server.port());
    auto context = server.nextContext();
    ASSERT_TRUE(context);
    writeFromThreads(context);
    context->endStream();
    const test_support::LauncherResponse response = client.readToEnd();
    ASSERT_TRUE(response.chunksComplete);
    ASSERT_EQ(response.chunks.size(), static_cast<std::size_t>(kThreads * kChunksPerThread));
    std::vector<int> next(kThreads, 0);
    for (const std::string& chunk : response.chunks) {
      const int thread = std::stoi(chunk.substr(0, chunk.find(':')));
      EXPECT_EQ(chunk, std::to_string(thread) + ":" + std::to_string(next[thread]));
      ++next[thread];
    }
  }
}

TEST(ConnectionContextConcurrency, ClientLeavingMidStreamIsReportedOnce) {
  launcher_test::WatchedStreamingServer watched;
  std::atomic<int>& closedCalls = watched.closedCalls;
  for (int round = 0; round < 10; ++round) {
    closedCalls = 0;
    StreamClient client(watched.server.port());
    auto context = watched.server.nextContext();
    ASSERT_TRUE(context);
    std::thread writers([context] { writeFromThreads(context); });
    client.close();
    writers.join();
    ASSERT_TRUE(testing_support::waitUntil([&] { return closedCalls.load() >= 1; },
                                           std::chrono::seconds(60)));
    context->writeStreamChunk("late", 200, "text/plain");
    context->endStream();
    EXPECT_EQ(closedCalls.load(), 1);
  }
}

// 48 MiB for a client that reads nothing: the context gives up on it once its backlog is full
// and reports it as gone, once, while the writers go on.
TEST(ConnectionContextConcurrency, AClientThatStopsReadingIsDroppedOnce) {
  launcher_test::WatchedStreamingServer watched;
  std::atomic<int>& closedCalls = watched.closedCalls;
  StreamClient client(watched.server.port());
  auto context = watched.server.nextContext();
  ASSERT_TRUE(context);
  writeFromThreads(context, 16, std::string(1 << 20, 'x'));
  ASSERT_TRUE(testing_support::waitUntil([&] { return closedCalls.load() >= 1; },
                                         std::chrono::seconds(60)));
  EXPECT_TRUE(context->isClosed());
  context->endStream();
  // What the sockets held, then the end; never the terminating chunk.
  EXPECT_FALSE(client.readToEnd().chunksComplete);
  EXPECT_EQ(closedCalls.load(), 1);
}

}  // namespace
