// Decoding a 4 MiB chunked body, fed in the reads a client gets from a socket, against a
// baseline that only copies the same bytes.

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <core/http/Message.hpp>
#include <core/http/Util.hpp>

namespace {

// Compares ChunkParser with a plain memcpy over chunk-encoded bodies. chunkedBody builds the input
// before the timed loop, and both benchmarks count the encoded size, framing included, so their
// rates can be set side by side.
constexpr std::size_t kBodyBytes = 4u << 20;

// The chunk size must not be zero, or the loop would never end. 1024 gives 4096 chunks; a size
// that does not divide 4 MiB would overshoot it by part of a chunk. The closing zero-length chunk
// marks the end of the body.
std::string chunkedBody(std::size_t chunkSize) {
  std::string body;
  const std::string data(chunkSize, 'd');
  for (std::size_t sent = 0; sent < kBodyBytes; sent += chunkSize)
    body += core::http::util::formatChunk(data);
  return body + "0\r\n\r\n";
}

// state.range(0): chunk size; state.range(1): bytes per read.
void BM_ChunkParser(benchmark::State& state) {
  const std::string body = chunkedBody(static_cast<std::size_t>(state.range(0)));
  const auto readSize = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    // One parser per pass, since a chunk may span several reads and its state has to carry over
    // between them.
    core::http::ChunkParser parser;
    std::deque<std::shared_ptr<std::string>> chunks;
    for (std::size_t at = 0; at < body.size(); at += readSize)
      parser.parse(body.data() + at, std::min(readSize, body.size() - at), &chunks);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ChunkParser)->Args({1024, 8192})->Args({65536, 8192})->Args({65536, 65536});

void BM_CopyBaseline(benchmark::State& state) {
  const std::string body = chunkedBody(65536);
  for (auto _ : state) {
    std::string copy(body.size(), '\0');
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_CopyBaseline);

}  // namespace
