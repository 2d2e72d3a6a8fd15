// Streaming an 8 MiB text file through setStreamFile, gzip-compressed (level 9) and
// uncompressed, in the piece sizes the server uses. Bytes processed are the file's bytes.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <shared_core/FilePath.hpp>

namespace {

constexpr std::size_t kFileBytes = 8u << 20;

// A log-like text file in a private temporary directory, removed at exit.
const std::string& textFile() {
  static const std::string path = [] {
    std::string dir = "/tmp/vx-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
      std::abort();
    std::string file = dir + "/large.txt";
    std::ofstream out(file, std::ios::binary);
    unsigned seed = 1;
    std::size_t written = 0;
    while (written < kFileBytes) {
      seed = seed * 1103515245 + 12345;
      std::string line = "2026-01-15T12:00:00Z job " + std::to_string(seed % 100000) +
                         " state Running on node-" + std::to_string(seed % 64) + "\n";
      out << line;
      written += line.size();
    }
    static struct Cleanup {
      std::string dir, file;
      ~Cleanup() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
      }
    } cleanup{dir, file};
    return file;
  }();
  return path;
}

// state.range(0): 1 for gzip, 0 for none; state.range(1): piece size.
void BM_StreamFile(benchmark::State& state) {
  const core::FilePath file(textFile());
  core::http::Request request;
  request.setUri("/large.txt");
  if (state.range(0) == 1)
    request.addHeader("Accept-Encoding", "gzip");
  std::size_t fileBytes = 0;
  for (auto _ : state) {
    core::http::Response response;
    response.setStreamFile(file, request, state.range(1));
    std::size_t sent = 0;
    while (auto piece = response.streamResponse()->nextBuffer())
      sent += piece->size();
    benchmark::DoNotOptimize(sent);
    fileBytes = static_cast<std::size_t>(kFileBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fileBytes));
}
BENCHMARK(BM_StreamFile)
    ->Args({1, 8192})
    ->Args({1, 65536})
    ->Args({0, 65536})
    ->Unit(benchmark::kMillisecond);

}  // namespace
