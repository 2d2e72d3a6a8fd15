// Receiving frames: every launcher-plugin message passes through handleBytes, in chunks of
// the size the pipe reads give (1 KiB on the plugin side).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <launcher_protocol/PluginMessageHandler.hpp>

#include "Interleaved.hpp"

namespace {

using job_launcher::plugins::PluginMessageHandler;

void BM_HandleBytes(benchmark::State& state) {
  const auto payloadSize = static_cast<std::size_t>(state.range(0));
  const auto chunkSize = static_cast<std::size_t>(state.range(1));
  // Enough frames for about 4 MiB of stream per iteration.
  const std::size_t frames = std::max<std::size_t>(1, (4U << 20) / (payloadSize + 4));
  std::string stream;
  const std::string frame = PluginMessageHandler::formatMessage(std::string(payloadSize, 'x'));
  for (std::size_t i = 0; i < frames; ++i)
    stream += frame;

  PluginMessageHandler handler;
  std::vector<std::string> messages;
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < stream.size(); offset += chunkSize) {
      messages.clear();
      const std::size_t size = std::min(chunkSize, stream.size() - offset);
      if (handler.handleBytes(stream.data() + offset, size, &messages))
        state.SkipWithError("framing error");
      benchmark::DoNotOptimize(messages.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
// Payloads of 100 B and 1 MiB, read in 1 KiB and 64 KiB chunks; 1 KiB payloads fed a byte at a
// time.
BENCHMARK(BM_HandleBytes)
    ->Args({100, 1024})
    ->Args({100, 65536})
    ->Args({1 << 20, 1024})
    ->Args({1 << 20, 65536})
    ->Args({1024, 1});

// The stream of BM_HandleBytes (100-byte payloads, 64 KiB reads) through a handler that fails
// on an oversized frame, against one that would pass such a frame over (the launcher's): the
// mode must cost ordinary traffic nothing.
void feedStream(benchmark::State& state, PluginMessageHandler& handler, const std::string& stream,
                std::size_t chunkSize) {
  std::vector<std::string> messages;
  std::vector<job_launcher::plugins::SkippedFrame> skipped;
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < stream.size(); offset += chunkSize) {
      messages.clear();
      skipped.clear();
      const std::size_t size = std::min(chunkSize, stream.size() - offset);
      if (handler.handleBytes(stream.data() + offset, size, &messages, &skipped))
        state.SkipWithError("framing error");
      benchmark::DoNotOptimize(messages.data());
      benchmark::DoNotOptimize(skipped.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

std::string smallFrames() {
  const std::string frame = PluginMessageHandler::formatMessage(std::string(100, 'x'));
  std::string stream;
  for (std::size_t i = 0; i < (4U << 20) / frame.size(); ++i)
    stream += frame;
  return stream;
}

void BM_SkippingModeSmallFrames_Reference(benchmark::State& state) {
  PluginMessageHandler handler(PluginMessageHandler::kDefaultMaxMessageSize,
                               PluginMessageHandler::Oversized::Fail);
  feedStream(state, handler, smallFrames(), 65536);
}
BENCHMARK(BM_SkippingModeSmallFrames_Reference);

void BM_SkippingModeSmallFrames_Ours(benchmark::State& state) {
  PluginMessageHandler handler(PluginMessageHandler::kDefaultMaxMessageSize,
                               PluginMessageHandler::Oversized::Skip);
  feedStream(state, handler, smallFrames(), 65536);
}
BENCHMARK(BM_SkippingModeSmallFrames_Ours);

// A job list of 6 MiB (its envelope last, as a plugin writes it) in 256 KiB reads: taken
// whole by a handler whose limit allows it, against passed over, its envelope read, by one
// whose limit is 5 MiB.
std::string bigList() {
  std::string jobs;
  while (jobs.size() < (6U << 20))
    jobs += "{\"id\":\"job-1\",\"name\":\"analysis\",\"status\":\"Finished\",\"args\":[\"--x\"]},";
  jobs.pop_back();
  return PluginMessageHandler::formatMessage(
      "{\"jobs\":[" + jobs + "],\"messageType\":2,\"requestId\":7,\"responseId\":3}");
}

void BM_PassOverOversizedList_Reference(benchmark::State& state) {
  PluginMessageHandler handler(8U << 20, PluginMessageHandler::Oversized::Skip);
  feedStream(state, handler, bigList(), 256 * 1024);
}
BENCHMARK(BM_PassOverOversizedList_Reference)->Unit(benchmark::kMillisecond);

void BM_PassOverOversizedList_Ours(benchmark::State& state) {
  PluginMessageHandler handler(PluginMessageHandler::kDefaultMaxMessageSize,
                               PluginMessageHandler::Oversized::Skip);
  feedStream(state, handler, bigList(), 256 * 1024);
}
BENCHMARK(BM_PassOverOversizedList_Ours)->Unit(benchmark::kMillisecond);

// One message through the frame, whole in one read, against a copy of its bytes: the writer
// sends the prefix and the payload as two buffers, the reader's bytes arrive in one chunk.
void BM_Framing_Reference(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::string copy(payload.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Framing_Reference)->Arg(1024)->Arg(64 * 1024);

void BM_Framing_Ours(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string frame = PluginMessageHandler::formatMessage(payload);
  PluginMessageHandler handler;
  std::vector<std::string> messages;
  for (auto _ : state) {
    std::array<char, 4> prefix = PluginMessageHandler::formatPrefix(payload.size());
    benchmark::DoNotOptimize(prefix);
    messages.clear();
    if (handler.handleBytes(frame.data(), frame.size(), &messages))
      state.SkipWithError("framing error");
    benchmark::DoNotOptimize(messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Framing_Ours)->Arg(1024)->Arg(64 * 1024);

// The same with the frame made as one string first, as a writer without gather writes does.
void BM_FormatAndHandle(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  PluginMessageHandler handler;
  std::vector<std::string> messages;
  for (auto _ : state) {
    const std::string frame = PluginMessageHandler::formatMessage(payload);
    messages.clear();
    if (handler.handleBytes(frame.data(), frame.size(), &messages))
      state.SkipWithError("framing error");
    benchmark::DoNotOptimize(messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FormatAndHandle)->Arg(1024)->Arg(64 * 1024);

// The framing pair alternating in batches.
void BM_FramingInterleaved(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string frame = PluginMessageHandler::formatMessage(payload);
  std::string copy(payload.size(), '\0');
  PluginMessageHandler handler;
  std::vector<std::string> messages;
  vx_bench::runInterleaved(
      state, payload.size() <= 1024 ? 1000 : 50,
      [&] {
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
      },
      [&] {
        std::array<char, 4> prefix = PluginMessageHandler::formatPrefix(payload.size());
        benchmark::DoNotOptimize(prefix);
        messages.clear();
        benchmark::DoNotOptimize(handler.handleBytes(frame.data(), frame.size(), &messages));
        benchmark::DoNotOptimize(messages.data());
      });
}
BENCHMARK(BM_FramingInterleaved)->Arg(1024)->Arg(64 * 1024);

}  // namespace
