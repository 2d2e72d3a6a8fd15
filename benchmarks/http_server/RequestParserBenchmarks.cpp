// The request parser on a typical API request head and on a 1 MiB body fed in the reads a
// connection makes, beside Boost.Beast's request parser on the same bytes. The ratios of the
// two are printed after the table.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <core/http/Request.hpp>
#include <http_server/RequestParser.hpp>

namespace {

namespace beast = boost::beast;

// Feeds the same request bytes to RequestParser and to Boost.Beast's parser and compares their
// throughput. apiHead builds the head, reads cuts the input into pieces of at most kReadSize, and
// parseLikeConnection or beastParse consumes those pieces inside the timed loop. RatioReporter
// collects the bytes per second of each benchmark while the library reports its runs, so main
// prints the ratios only after they have finished. The two sides of a ratio are found by benchmark
// name, so renaming a benchmark means changing printRatios as well.
constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kBodyBytes = 1u << 20;

// A REST call as a caller sends it: signed, with a cookie and the usual client headers.
std::string apiHead(std::uint64_t contentLength) {
  std::string head =
      "POST /v1/jobs?cluster=local&fields=id,status HTTP/1.1\r\n"
      "Host: launcher.example.internal:5559\r\n"
      "User-Agent: vexmoor-client/2.28.0\r\n"
      "Accept: application/json\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Content-Type: application/json\r\n"
      "Date: Tue, 15 Dec 2026 15:16:38 GMT\r\n"
      "X-VX-Message-Signature: "
      "k2Vb1m8QfXU0pM7dLr3sT9wY4zAe6NcHqJxGiRoPvKnBtZuD5yWjSlCaF0hE2gI8"
      "Ue7Rw3Tq1Yp9Oi4Ka6Sd2Fg5Hj8Lz0Xc3Vb7Nm1Qw9Er4Ty6Ui2Op8As5Df1Gh3J==\r\n"
      "Cookie: user-id=vx-alice%7C2026-12-15T16%3A16%3A38Z%7Cf0e1d2c3b4a5968778695a4b3c2d1e0f; "
      "csrf=7d9f2a\r\n"
      "X-Forwarded-For: 10.20.30.40\r\n"
      "X-Request-Id: 6f1c2b8e-4d3a-4b9f-9e2d-1a7c5e3b8d40\r\n"
      "Connection: close\r\n";
  head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  // Pad to 700 bytes with a header of the right length.
  const std::string filler = "X-Trace: ";
  // The 4 stands for the two CR LF pairs that end the head. The subtraction is unsigned, so the
  // head before padding must not exceed 687 bytes, or rest wraps to a huge length. A longer
  // Content-Length is absorbed here: 1048576 has six more digits than 0 and leaves six fewer
  // filler characters.
  const std::size_t rest = 700 - head.size() - filler.size() - 4;
  head += filler + std::string(rest, 't') + "\r\n\r\n";
  return head;
}

// The views point into input, which must outlive them and stay unchanged. A head alone gives one
// piece of 700 bytes; with the 1 MiB body there are 129, the first holding the head and 7492 body
// bytes, the last 700 bytes.
std::vector<std::string_view> reads(const std::string& input) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < input.size(); at += kReadSize)
    pieces.push_back(std::string_view(input).substr(at, kReadSize));
  return pieces;
}

// Feeds the reads as a connection does; true when the request came out complete.
bool parseLikeConnection(const std::vector<std::string_view>& pieces,
                         core::http::Request& request) {
  using Parser = core::http::RequestParser;
  Parser parser;
  parser.setMaxContentLength(2 * kBodyBytes);
  for (std::string_view piece : pieces) {
    for (;;) {
      const Parser::status status =
          parser.parse(request, piece.data(), piece.data() + piece.size());
      // The end of the head is reported separately, before any completion, so the same piece is
      // passed in again, from its start, to go on with the body.
      if (status == Parser::headers_parsed)
        continue;
      if (status == Parser::complete)
        return true;
      if (status != Parser::incomplete)
        return false;
      // The piece is used up and the request still unfinished: go on with the next piece.
      break;
    }
  }
  // Running out of pieces before completion counts as failure, so a truncated input can't pass as
  // a fast parse.
  return false;
}

bool beastParse(const std::vector<std::string_view>& pieces, std::string* body) {
  beast::http::request_parser<beast::http::string_body> parser;
  // Lets one put() go on from the header into the body; by default it would stop after the header.
  parser.eager(true);
  parser.body_limit(2 * kBodyBytes);
  std::string pending;
  for (std::string_view piece : pieces) {
    pending.append(piece);
    beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    // need_more only means that the bytes so far end mid-element; it is expected between pieces
    // and must not end the parse.
    if (ec && ec != beast::http::error::need_more)
      return false;
    // put() may leave a tail unconsumed, which has to be presented again together with the next
    // piece.
    pending.erase(0, used);
    if (parser.is_done()) {
      *body = parser.release().body();
      return true;
    }
  }
  return false;
}

void BM_RequestParserHead(benchmark::State& state) {
  const std::string input = apiHead(0);
  const std::vector<std::string_view> pieces = reads(input);
  for (auto _ : state) {
    core::http::Request request;
    if (!parseLikeConnection(pieces, request))
      state.SkipWithError("not complete");
    benchmark::DoNotOptimize(request.headers().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_RequestParserHead);

void BM_BeastHead(benchmark::State& state) {
  const std::string input = apiHead(0);
  const std::vector<std::string_view> pieces = reads(input);
  for (auto _ : state) {
    std::string body;
    if (!beastParse(pieces, &body))
      state.SkipWithError("not complete");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_BeastHead);

void BM_RequestParserBody(benchmark::State& state) {
  const std::string input = apiHead(kBodyBytes) + std::string(kBodyBytes, 'b');
  const std::vector<std::string_view> pieces = reads(input);
  for (auto _ : state) {
    core::http::Request request;
    // The size check catches a parser that reports completion without having stored the whole
    // body.
    if (!parseLikeConnection(pieces, request) || request.body().size() != kBodyBytes)
      state.SkipWithError("not complete");
    benchmark::DoNotOptimize(request.body().data());
  }
  // Counts the head too: 1,049,276 bytes per iteration, the same as in the Beast twin.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_RequestParserBody);

void BM_BeastBody(benchmark::State& state) {
  const std::string input = apiHead(kBodyBytes) + std::string(kBodyBytes, 'b');
  const std::vector<std::string_view> pieces = reads(input);
  for (auto _ : state) {
    std::string body;
    if (!beastParse(pieces, &body) || body.size() != kBodyBytes)
      state.SkipWithError("not complete");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_BeastBody);

// The console table, then "ours / Beast" for the head and the body.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      // Leaves out aggregate rows such as mean and median. With repetitions, each run overwrites
      // the one before, so the last one counts.
      if (found != run.counters.end() && run.run_type == Run::RT_Iteration)
        bytesPerSecond_[run.benchmark_name()] = found->second;
    }
    // The base class prints the table, so without this call the console would show only the
    // ratios.
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    printRatio("head", "BM_RequestParserHead", "BM_BeastHead");
    printRatio("1 MiB body", "BM_RequestParserBody", "BM_BeastBody");
  }

 private:
  void printRatio(const char* what, const std::string& ours, const std::string& theirs) const {
    const auto a = bytesPerSecond_.find(ours);
    const auto b = bytesPerSecond_.find(theirs);
    // A benchmark left out by a filter has no entry; its ratio is then skipped silently, as is a
    // division by zero.
    if (a == bytesPerSecond_.end() || b == bytesPerSecond_.end() || b->second == 0)
      return;
    // Above 1 means RequestParser is faster: 300 MB/s against 200 MB/s prints 1.5.
    std::cout << "RequestParser / Beast, " << what << ": " << a->second / b->second << " ("
              << a->second / 1e6 << " MB/s against " << b->second / 1e6 << " MB/s)\n";
  }

  std::map<std::string, double> bytesPerSecond_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so what the next check still finds is unknown and
  // ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
