// Receiving frames: every launcher-plugin message passes through handleBytes, in chunks of
// the size the pipe reads give (1 KiB on the plugin side).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <launcher_protocol/PluginMessageHandler.hpp>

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
// Payloads of 100 B and 1 MiB, read in 1 KiB and 64 KiB chunks.
BENCHMARK(BM_HandleBytes)
    ->Args({100, 1024})
    ->Args({100, 65536})
    ->Args({1 << 20, 1024})
    ->Args({1 << 20, 65536});

}  // namespace
