// Streamed answers through the connection context over a real connection, read back with the
// HTTP layer's chunk parser.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/ApiResponses.hpp>
#include <launcher/JobEndpoints.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "StreamingSupport.hpp"

namespace {

using launcher_test::StreamClient;
using launcher_test::StreamingServer;

TEST(ConnectionContext, ChunksFromThreadsLeaveInSubmissionOrderAfterTheHead) {
  StreamingServer server;
  StreamClient client(server.port());
  auto context = server.nextContext();
  ASSERT_TRUE(context);

  // Three threads take turns, so the order in which chunks are submitted is known; the first
  // goes while the head may still be on its way.
  std::mutex mutex;
  std::condition_variable turnChanged;
  int turn = 0;
  const int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_lock<std::mutex> lock(mutex);
        turnChanged.wait(lock, [&] { return turn % 3 == t; });
        core::json::Object value;
        value["n"] = turn;
        context->writeStreamJson(value, 200, "application/json");
        ++turn;
        turnChanged.notify_all();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  context->endStream();

  const test_support::LauncherResponse response = client.readToEnd();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("Cache-Control"), "no-cache, no-store, max-age=0, must-revalidate");
  ASSERT_TRUE(response.chunksComplete) << response.raw;
  ASSERT_EQ(response.chunks.size(), static_cast<std::size_t>(3 * kRounds));
  for (int i = 0; i < 3 * kRounds; ++i)
    EXPECT_EQ(response.chunks[i], "{\"n\":" + std::to_string(i) + "}\n");
}

TEST(ConnectionContext, EndStreamAloneWritesHeadAndTerminalChunk) {
  StreamingServer server;
  StreamClient client(server.port());
  auto context = server.nextContext();
  ASSERT_TRUE(context);
  context->endStream();
  const test_support::LauncherResponse response = client.readToEnd();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(response.body, "0\r\n\r\n");
  EXPECT_TRUE(response.chunksComplete);
  EXPECT_TRUE(response.chunks.empty());
}

TEST(ConnectionContext, OnlyTheFirstChunkChoosesStatusAndType) {
  StreamingServer server;
  StreamClient client(server.port());
  auto context = server.nextContext();
  ASSERT_TRUE(context);
  context->writeStreamChunk("first", 201, "text/plain");
  context->writeStreamChunk("second", 500, "application/json");
  context->endStream();
  // Nothing queued after the end reaches the client.
  context->writeStreamChunk("late", 200, "text/plain");
  const test_support::LauncherResponse response = client.readToEnd();
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("Content-Type"), "text/plain");
  EXPECT_EQ(response.chunks, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(response.chunksComplete);
  EXPECT_EQ(response.raw.find("late"), std::string::npos);
}

TEST(ConnectionContext, ClientCloseCallsTheHandlerOnceAndDropsLaterChunks) {
  launcher_test::WatchedStreamingServer watched;
  std::atomic<int>& closedCalls = watched.closedCalls;
  StreamClient client(watched.server.port());
  auto context = watched.server.nextContext();
  ASSERT_TRUE(context);
  context->writeStreamChunk("before", 200, "text/plain");
  client.close();
  ASSERT_TRUE(testing_support::waitUntil([&] { return closedCalls.load() == 1; },
                                         std::chrono::seconds(60)));
  EXPECT_TRUE(context->isClosed());
  context->writeStreamChunk("after", 200, "text/plain");
  context->endStream();
  // A replaced handler is not called for the close that already happened.
  context->setConnectionClosedHandler([&] { closedCalls += 10; });
  EXPECT_EQ(closedCalls.load(), 1);
}

// Records the calls of a context's pause handler.
struct PauseCalls {
  std::mutex mutex;
  std::vector<std::pair<bool, int>> calls;

  void install(const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
    context->setPauseHandler([this](bool paused, int seqId) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(paused, seqId);
    });
  }
  std::vector<std::pair<bool, int>> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool paused() {
    std::lock_guard<std::mutex> lock(mutex);
    return !calls.empty() && calls.back().first;
  }
};

const std::string kQuarterMiB(256 * 1024, 'x');

// Writes quarter-MiB chunks until the producer is asked to pause (the client reads nothing,
// so the socket buffers fill and then the context's queue); the bytes written. Stays below
// the context's hard limit.
std::size_t writeUntilPaused(const std::shared_ptr<job_launcher::RoutingConnectionContext>& context,
                             PauseCalls& pauses) {
  std::size_t written = 0;
  while (!pauses.paused() && written < 64 * 1024 * 1024) {
    context->writeStreamChunk(kQuarterMiB, 200, "text/plain");
    written += kQuarterMiB.size();
    // The writes that the socket takes need a moment to leave the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return written;
}

// A client that falls behind: once 2 MiB wait the producer is asked to pause, once; when the
// client reads again and the queue is down to 512 KiB, to go on; nothing is lost.
TEST(ConnectionContext, AClientFallingBehindPausesTheProducerUntilItReadsAgain) {
  StreamingServer server;
  StreamClient client(server.port());
  auto context = server.nextContext();
  ASSERT_TRUE(context);
  PauseCalls pauses;
  pauses.install(context);
  const std::size_t written = writeUntilPaused(context, pauses);
  ASSERT_TRUE(pauses.paused());
  EXPECT_EQ(pauses.get(), (std::vector<std::pair<bool, int>>{{true, 1}}));
  EXPECT_FALSE(context->isClosed());

  std::string received;
  while (pauses.paused()) {
    const std::string bytes = client.readSome();
    ASSERT_FALSE(bytes.empty());
    received += bytes;
  }
  EXPECT_EQ(pauses.get(), (std::vector<std::pair<bool, int>>{{true, 1}, {false, 2}}));
  context->endStream();
  const test_support::LauncherResponse rest = client.readToEnd();
  const test_support::LauncherResponse response =
      test_support::parseLauncherResponse(received + rest.raw);
  ASSERT_TRUE(response.chunksComplete);
  std::size_t bytes = 0;
  for (const std::string& chunk : response.chunks)
    bytes += chunk.size();
  EXPECT_EQ(bytes, written);
}

// Only a client that reads nothing for the stall limit is dropped (once, logged, as a client
// that left); one that reads slowly, a piece at a time, gets everything, also a chunk that
// takes it many stall limits to read.
TEST(ConnectionContext, OnlyAClientThatReadsNothingForTheStallLimitIsDropped) {
  server_core::http::ConnectionContext::setStallLimitForTest(std::chrono::seconds(1));
  test_support::LogCapture log;
  launcher_test::WatchedStreamingServer watched;
  {
    StreamClient stalled(watched.server.port());
    auto context = watched.server.nextContext();
    ASSERT_TRUE(context);
    PauseCalls pauses;
    pauses.install(context);
    writeUntilPaused(context, pauses);
    ASSERT_TRUE(testing_support::waitUntil([&] { return watched.closedCalls.load() == 1; },
                                           std::chrono::seconds(60)));
    EXPECT_TRUE(context->isClosed());
    EXPECT_EQ(log.count(core::log::LogLevel::WARNING,
                        {"Closing a streaming connection whose caller does not read: nothing "
                         "was written to it for 1 s"}),
              1u);
  }
  {
    StreamClient slow(watched.server.port());
    auto context = watched.server.nextContext();
    ASSERT_TRUE(context);
    // 12 MiB, a quarter MiB every 100 ms: five seconds of a reader that never stops for
    // the stall limit, while most of the stream waits in the context.
    for (int i = 0; i < 48; ++i)
      context->writeStreamChunk(kQuarterMiB, 200, "text/plain");
    context->endStream();
    std::string received;
    for (std::string bytes = slow.readSome(256 * 1024); !bytes.empty();
         bytes = slow.readSome(256 * 1024)) {
      received += bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(test_support::parseLauncherResponse(received).chunksComplete);
    EXPECT_EQ(watched.closedCalls.load(), 2);
  }
  {
    // One chunk of 12 MiB, taken a quarter MiB every quarter second: writing it takes far
    // longer than the stall limit, but the client takes some of it all along.
    StreamClient slow(watched.server.port());
    auto context = watched.server.nextContext();
    ASSERT_TRUE(context);
    const std::string whole(12 * 1024 * 1024, 'y');
    context->writeStreamChunk(whole, 200, "text/plain");
    context->endStream();
    std::string received;
    for (std::string bytes = slow.readSome(256 * 1024); !bytes.empty();
         bytes = slow.readSome(256 * 1024)) {
      received += bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const test_support::LauncherResponse response = test_support::parseLauncherResponse(received);
    EXPECT_TRUE(response.chunksComplete) << received.size() << " bytes";
    ASSERT_EQ(response.chunks.size(), 1u);
    EXPECT_EQ(response.chunks[0].size(), whole.size());
    EXPECT_EQ(watched.closedCalls.load(), 3);
  }
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING, {"Closing a streaming connection"}), 1u);
  server_core::http::ConnectionContext::setStallLimitForTest(
      server_core::http::ConnectionContext::kDefaultStallLimit);
}

// An error that ends a stream: before anything was written the caller's JSON answer is the
// only one (later chunks are dropped); once the head went out, the stream is cut: what was
// queued is written, then the connection closes without the terminating chunk, and nothing
// queued later follows.
TEST(ConnectionContext, AnErrorCutsABegunStreamWithoutTheTerminatingChunk) {
  StreamingServer server;
  {
    StreamClient client(server.port());
    auto context = server.nextContext();
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->hasStreamBegun());
    EXPECT_FALSE(context->cutStreamIfBegun());
    job_launcher::api::writeErrorResponse(503, 4, "The plugin is being restarted", context);
    core::json::Object late;
    late["n"] = 1;
    context->writeStreamJson(late, 200, "application/json");
    const test_support::LauncherResponse response = client.readToEnd();
    EXPECT_EQ(response.status, 503);
    EXPECT_NE(response.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(response.body, "{\"errorCode\":4,\"message\":\"The plugin is being restarted\"}");
  }
  // Cut after chunks, and cut after the head alone.
  for (int chunks : {3, 0}) {
    SCOPED_TRACE(std::to_string(chunks) + " chunks before the cut");
    StreamClient client(server.port());
    auto context = server.nextContext();
    ASSERT_TRUE(context);
    if (chunks == 0)
      context->beginStream(200, "application/json");
    std::vector<std::string> sent;
    for (int i = 0; i < chunks; ++i) {
      core::json::Object value;
      value["n"] = i;
      context->writeStreamJson(value, 200, "application/json");
      sent.push_back(value.write() + "\n");
    }
    EXPECT_TRUE(context->hasStreamBegun());
    EXPECT_TRUE(context->cutStreamIfBegun());
    context->endStream();
    context->writeStreamChunk("late", 200, "application/json");
    const test_support::LauncherResponse response = client.readToEnd();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(response.chunksComplete) << response.raw;
    EXPECT_EQ(response.chunks, sent);
    EXPECT_EQ(response.raw.find("late"), std::string::npos);
  }
}

// A stream whose producer has accepted it writes its head at once, before any chunk: the
// caller tells a stream that runs from one that hangs. The status and type are those given;
// a chunk after it does not write a second head.
TEST(ConnectionContext, BeginStreamWritesTheHeadBeforeAnyChunk) {
  StreamingServer server;
  StreamClient client(server.port());
  auto context = server.nextContext();
  ASSERT_TRUE(context);
  context->beginStream(200, "application/json");
  context->beginStream(500, "text/plain");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string bytes = client.readSome();
    ASSERT_FALSE(bytes.empty()) << head;
    head += bytes;
  }
  const test_support::LauncherResponse begun = test_support::parseLauncherResponse(head);
  EXPECT_EQ(begun.status, 200);
  EXPECT_EQ(begun.header("Content-Type"), "application/json");
  EXPECT_EQ(begun.header("Transfer-Encoding"), "chunked");
  context->writeStreamChunk("one", 201, "text/plain");
  context->endStream();
  const test_support::LauncherResponse response =
      test_support::parseLauncherResponse(head + client.readToEnd().raw);
  EXPECT_EQ(response.chunks, (std::vector<std::string>{"one"}));
  EXPECT_TRUE(response.chunksComplete);
  EXPECT_EQ(testing_support::countOccurrences(response.raw, "HTTP/1.1"), 1u);
}

// A {jobId} segment that is empty never reaches a handler through the router (empty pieces
// of a path are dropped); called directly, the handlers refuse it before asking any plugin.
TEST(JobIdParameter, EmptyAndMalformedSegmentsAreRefused) {
  StreamingServer server;
  struct Case {
    job_launcher::PathParams params;
    std::string body;
  } cases[] = {
      {{{"jobId", ""}}, "{\"errorCode\":400,\"message\":\"Invalid Job ID - must not be empty\"}"},
      {{}, "{\"errorCode\":400,\"message\":\"Invalid Job ID - must not be empty\"}"},
      {{{"jobId", "bm9jb2xvbg"}}, "{\"errorCode\":400,\"message\":\"Invalid Job ID - malformed\"}"},
  };
  for (const Case& c : cases) {
    for (auto handler : {job_launcher::api::v1::getJob, job_launcher::api::v1::getJobStatus,
                         job_launcher::api::v1::getJobNetwork}) {
      StreamClient client(server.port());
      auto context = server.nextContext();
      ASSERT_TRUE(context);
      handler(context, c.params);
      const test_support::LauncherResponse response = client.readToEnd();
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body, c.body);
    }
  }
}

}  // namespace
