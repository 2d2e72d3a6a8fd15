// The output and resource utilisation stream bases: chunk numbering and format, request
// bookkeeping, stopping once, and delivery on a real io_context.

#include <plugin_sdk/OutputStream.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>
#include <plugin_sdk/ResponseBacklog.hpp>

#include <testing/LogCapture.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

class TestOutputStream : public OutputStream {
 public:
  explicit TestOutputStream(std::vector<std::pair<std::string, bool>>* chunks)
      : OutputStream([chunks](core::json::Object& chunk,
                              bool complete) { chunks->emplace_back(chunk.write(), complete); },
                     [] {}) {}
  core::Error init() override { return core::Success(); }
  void endStream() override { reportComplete(); }
  void stop() override {
    ++stops;
    if (throwOnStop)
      throw std::runtime_error("cannot stop");
  }
  void pauseSource(bool paused) override { pauses.push_back(paused); }
  using OutputStream::getNextSeqId;
  using OutputStream::reportComplete;
  using OutputStream::reportOutput;

  int stops = 0;
  bool throwOnStop = false;
  std::vector<bool> pauses;
};

TEST(OutputStream, ChunksAreNumberedAndFormatted) {
  std::vector<std::pair<std::string, bool>> chunks;
  TestOutputStream stream(&chunks);
  stream.reportOutput(StandardError, "x");
  stream.reportOutput(Mixed, "");
  stream.reportOutput(7, "y");
  stream.reportComplete();
  EXPECT_EQ(chunks, (std::vector<std::pair<std::string, bool>>{
                        {R"({"outputType":"stderr","output":"x","seqId":1})", false},
                        {R"({"outputType":"mixed","output":"","seqId":2})", false},
                        {R"({"output":"y","seqId":3})", false},
                        {R"({"seqId":4})", true}}));
  EXPECT_EQ(stream.getNextSeqId(), 5u);
}

// The launcher refuses a message that is not UTF-8, so bytes of any other encoding in a job's
// output must not reach a chunk as they are; a character split between two reads must arrive
// whole.
TEST(OutputStream, OutputGoesOutAsValidUtf8) {
  std::vector<std::pair<std::string, bool>> chunks;
  TestOutputStream stream(&chunks);
  stream.reportOutput(StandardOutput, "\xe9\xff\xfe");
  stream.reportOutput(StandardOutput, "caf\xC3");  // the rest of the character comes next
  stream.reportOutput(StandardError, "\xE2\x82");  // held apart from standard output's
  stream.reportOutput(StandardOutput, "\xA9!");
  stream.reportOutput(StandardError, "\xAC");
  stream.reportOutput(Mixed, "end\xF0\x9F");  // never completed
  stream.reportComplete();

  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"stdout", r + r + r},      {"stdout", "caf"}, {"stdout", "\xC3\xA9!"},
      {"stderr", "\xE2\x82\xAC"}, {"mixed", "end"},  {"mixed", r}};
  ASSERT_EQ(chunks.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(chunks[i].first);
    // Parsed as the launcher parses a plugin's message.
    core::json::Value value;
    ASSERT_FALSE(value.parse(chunks[i].first));
    core::json::Object chunk = value.getObject();
    EXPECT_EQ(chunk["outputType"].getString(), expected[i].first);
    EXPECT_EQ(chunk["output"].getString(), expected[i].second);
    EXPECT_EQ(chunk["seqId"].getUInt64(), i + 1);
    EXPECT_FALSE(chunks[i].second);
  }
  EXPECT_EQ(chunks.back(), std::make_pair(std::string(R"({"seqId":7})"), true));
}

// A NUL byte in a job's output is part of it: the rest of the chunk must not be lost.
TEST(OutputStream, NulInOutputKeepsEveryByte) {
  std::vector<std::pair<std::string, bool>> chunks;
  TestOutputStream stream(&chunks);
  const std::string output("abc\0def\nline2\n", 14);
  stream.reportOutput(StandardOutput, output);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].first,
            R"({"outputType":"stdout","output":"abc\u0000def\nline2\n","seqId":1})");
  core::json::Value value;
  ASSERT_FALSE(value.parse(chunks[0].first));
  EXPECT_EQ(value.getObject()["output"].getString(), output);
}

TEST(OutputStream, StopsOnceAndSurvivesAThrowingStop) {
  std::vector<std::pair<std::string, bool>> chunks;
  TestOutputStream stream(&chunks);
  stream.throwOnStop = true;
  test_support::LogCapture log;
  EXPECT_TRUE(stream.removeRequestId(1));
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "Unexpected exception: cannot stop"));
  EXPECT_EQ(stream.stops, 1);
  stream.throwOnStop = false;
  EXPECT_TRUE(stream.removeRequestId(2));  // not stopped yet, so it tries again
  EXPECT_TRUE(stream.removeRequestId(3));
  EXPECT_EQ(stream.stops, 2);
}

using Delivery = std::pair<std::vector<plugins::StreamSequence>, std::string>;

class TestResourceStream : public ResourceUtilizationStream {
 public:
  // `mutex`, when given, guards `deliveries` (a context of several threads).
  TestResourceStream(std::uint64_t requestId, boost::asio::io_context& context,
                     std::vector<Delivery>* deliveries, std::mutex* mutex = nullptr)
      : ResourceUtilizationStream(
            requestId, context,
            [deliveries, mutex](const std::vector<plugins::StreamSequence>& sequences,
                                core::json::Object& sample, bool) {
              std::unique_lock<std::mutex> lock;
              if (mutex != nullptr)
                lock = std::unique_lock<std::mutex>(*mutex);
              deliveries->emplace_back(sequences, sample.write());
            }) {}
  core::Error init() override { return core::Success(); }
  void stop() override { ++stops; }
  using ResourceUtilizationStream::reportData;
  int stops = 0;
};

// The launcher's pause requests may be handled out of order: the source follows the one with
// the highest number, and hears of each change once.
TEST(OutputStream, PauseFollowsTheLatestRequestOnly) {
  std::vector<std::pair<std::string, bool>> chunks;
  TestOutputStream stream(&chunks);
  stream.pause(true, 1);
  stream.pause(true, 2);  // no change
  stream.pause(false, 4);
  stream.pause(true, 3);   // came after 4
  stream.pause(false, 4);  // again
  stream.pause(true, 0);
  stream.pause(true, 5);
  EXPECT_EQ(stream.pauses, (std::vector<bool>{true, false, true}));
}

// What the plugin has queued for the launcher: closed from the high mark until it is down to
// the low one; what waited runs once when it opens, and a wait on an open backlog at once.
TEST(ResponseBacklog, ClosesAtTheHighMarkAndOpensAtTheLowOne) {
  ResponseBacklog backlog(100, 20);
  int resumed = 0;
  backlog.whenOpen([&] { ++resumed; });
  EXPECT_EQ(resumed, 1);
  backlog.add(99);
  EXPECT_TRUE(backlog.isOpen());
  backlog.add(1);
  EXPECT_FALSE(backlog.isOpen());
  backlog.whenOpen([&] { ++resumed; });
  backlog.whenOpen([&] { resumed += 10; });
  EXPECT_TRUE(backlog.remove(50).empty());
  EXPECT_FALSE(backlog.isOpen());
  std::vector<std::function<void()>> waiting = backlog.remove(30);
  EXPECT_TRUE(backlog.isOpen());
  ASSERT_EQ(waiting.size(), 2u);
  for (const std::function<void()>& resume : waiting)
    resume();
  EXPECT_EQ(resumed, 12);
  EXPECT_TRUE(backlog.remove(1000).empty());
  backlog.add(99);
  EXPECT_TRUE(backlog.isOpen());
}

TEST(ResourceUtilizationStream, RequestsAreNumberedAndDeliveredOnTheContext) {
  boost::asio::io_context context;
  std::vector<Delivery> deliveries;
  auto stream = std::make_unique<TestResourceStream>(7, context, &deliveries);

  core::json::Object sample;
  sample.insert("cpu", 1);
  // Reported while the stream starts, before its acceptance: it follows the acceptance.
  stream->holdSamplesUntilAccepted();
  stream->reportData(sample, false);
  stream->reportAccepted(7);
  EXPECT_TRUE(deliveries.empty());  // queued, never inline
  stream->addRequestId(9);
  stream->addRequestId(7);  // already open: keeps its number
  sample.insert("mem", 2);
  stream->reportData(sample, false);
  sample.insert("late", 3);  // changed after the call: not delivered

  EXPECT_FALSE(stream->removeRequestId(7));
  EXPECT_FALSE(stream->removeRequestId(99));
  EXPECT_EQ(stream->stops, 0);
  EXPECT_TRUE(stream->removeRequestId(9));
  EXPECT_TRUE(stream->removeRequestId(9));
  EXPECT_EQ(stream->stops, 1);
  stream->reportData(core::json::Object(), true);  // no request left: empty list
  stream.reset();                                  // the queued tasks outlive the stream

  context.run();
  using plugins::StreamSequence;
  ASSERT_EQ(deliveries.size(), 4u);
  EXPECT_EQ(deliveries[0], (Delivery{{StreamSequence{7, 1}}, "{}"}));
  EXPECT_EQ(deliveries[1], (Delivery{{StreamSequence{7, 2}}, R"({"cpu":1})"}));
  EXPECT_EQ(deliveries[2],
            (Delivery{{StreamSequence{7, 3}, StreamSequence{9, 1}}, R"({"cpu":1,"mem":2})"}));
  EXPECT_EQ(deliveries[3], (Delivery{{}, "{}"}));
}

// A stream that ends as it starts (a node that cannot be reached) reports its end before the
// framework reports it accepted; on a context of several threads the word that it was taken
// on still comes first, and every sample after it in its numbers' order.
TEST(ResourceUtilizationStream, TheAcceptanceComesFirstAndSamplesInOrderOnManyThreads) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&context] { context.run(); });
    auto stream = std::make_unique<TestResourceStream>(3, context, &deliveries, &mutex);
    // Sample n carries {"n":n}; the acceptance carries nothing.
    auto sample = [](int n) {
      core::json::Object object;
      object.insert("n", n);
      return object;
    };
    stream->holdSamplesUntilAccepted();
    stream->reportData(sample(1), false);
    stream->reportData(sample(2), false);
    stream->reportAccepted(3);
    for (int n = 3; n <= 50; ++n)
      stream->reportData(sample(n), false);
    stream.reset();
    work.reset();
    for (std::thread& thread : threads)
      thread.join();
    ASSERT_EQ(deliveries.size(), 51u) << "round " << round;
    EXPECT_EQ(deliveries[0].second, "{}") << "round " << round;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      ASSERT_EQ(deliveries[i].first.size(), 1u);
      EXPECT_EQ(deliveries[i].first[0].seqId, static_cast<int>(i + 1)) << "round " << round;
      if (i > 0)
        EXPECT_EQ(deliveries[i].second, sample(static_cast<int>(i)).write()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace job_launcher::impls
