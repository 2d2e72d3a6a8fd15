// Response throughput of the server connections on loopback TCP: a 1 MiB answer written whole
// and a 1 MiB chunked stream of 64 KiB pieces, each beside a bare boost::asio::write of the same
// bytes on the same kind of socket (the ceiling). Each benchmark alternates the two, so the
// "ratio" counter (bare time over ours) meets both on the same machine at the same moment.

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "ConnectionHarness.hpp"
#include "Interleaved.hpp"

namespace {

using http_server_test::Behaviour;
using http_server_test::Client;
using http_server_test::ConnectionHarness;
using http_server_test::ConnectionPtr;
using http_server_test::PiecesStream;
using http_server_test::Recorder;
using http_server_test::Transport;

constexpr std::size_t kBodySize = 1024 * 1024;
constexpr std::size_t kPieceSize = 64 * 1024;
const std::string kRequest = "GET /data HTTP/1.1\r\nHost: bench\r\n\r\n";

// Sends one request and reads the answer to the end of the stream.
std::size_t fetch(const http_server_test::Endpoint& endpoint) {
  Client client(endpoint);
  client.send(kRequest);
  return client.readAll().size();
}

// A plain acceptor that answers every connection with the same bytes in the given writes and
// closes it: what the server's connections do, without the server.
class BareServer {
 public:
  explicit BareServer(std::vector<std::string> writes)
      : writes_(std::move(writes)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stopping_ = true;
    // Wakes the blocking accept.
    try {
      Client wake{endpoint()};
    } catch (...) {
    }
    thread_.join();
  }
  http_server_test::Endpoint endpoint() const {
    http_server_test::Endpoint result;
    result.transport = Transport::Tcp;
    result.port = acceptor_.local_endpoint().port();
    return result;
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_)
        continue;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      boost::asio::streambuf head;
      boost::asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec)
        continue;
      for (const std::string& bytes : writes_)
        boost::asio::write(socket, boost::asio::buffer(bytes), ec);
      socket.close(ec);
    }
  }

  std::vector<std::string> writes_;
  std::atomic<bool> stopping_{false};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string statusHead(const std::string& framing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + framing +
         "Connection: close\r\n\r\n";
}

// Alternates fetches of the 1 MiB answer from the harness behaving as given and from a bare
// server making the given writes.
void compare(benchmark::State& state, const Behaviour& behaviour,
             const std::vector<std::string>& bareWrites) {
  constexpr int kBatch = 8;
  ConnectionHarness ours(Transport::Tcp, behaviour);
  BareServer bare(bareWrites);
  const auto oursEndpoint = ours.endpoint();
  const auto bareEndpoint = bare.endpoint();
  vx_bench::runInterleaved(
      state, kBatch, [&] { benchmark::DoNotOptimize(fetch(bareEndpoint)); },
      [&] {
        if (fetch(oursEndpoint) < kBodySize)
          throw std::runtime_error("short answer");
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * 2 *
                          static_cast<std::int64_t>(kBodySize));
}

void BM_WholeResponse1MiB(benchmark::State& state) {
  const std::string body(kBodySize, 'x');
  Behaviour behaviour;
  behaviour.handler = http_server_test::answer(200, body);
  compare(state, behaviour,
          {statusHead("Content-Length: " + std::to_string(kBodySize) + "\r\n") + body});
}
BENCHMARK(BM_WholeResponse1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkedStream64KiBPieces(benchmark::State& state) {
  const std::vector<std::size_t> sizes(kBodySize / kPieceSize, kPieceSize);
  Behaviour behaviour;
  behaviour.handler = [sizes](const ConnectionPtr& connection, Recorder&) {
    connection->response()->setStreamResponse(std::make_shared<PiecesStream>(sizes));
    connection->writeResponse(true, &http_server_test::ignoreWrite);
  };
  // The same chunks, one write each, and the last chunk.
  std::vector<std::string> writes = {statusHead("Transfer-Encoding: chunked\r\n")};
  char sizeLine[32];
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::snprintf(sizeLine, sizeof(sizeLine), "%zx\r\n", sizes[i]);
    writes.push_back(sizeLine + PiecesStream::piece(i, sizes[i]) + "\r\n");
  }
  writes.push_back("0\r\n\r\n");
  compare(state, behaviour, writes);
}
BENCHMARK(BM_ChunkedStream64KiBPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
