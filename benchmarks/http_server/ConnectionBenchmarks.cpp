// Response throughput of a server connection on loopback TCP, each round a new connection
// with one request: a 1 MiB body whole, and the same bytes as a chunked stream of 64 KiB
// pieces. The reference serves the same request on the same kind of socket with a bare
// blocking read of the head and one boost::asio::write of the identical response bytes,
// which is the ceiling of what the connection can reach.

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "ConnectionHarness.hpp"
#include "Interleaved.hpp"

namespace {

using namespace http_server_test;

constexpr std::size_t kBody = 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
const std::string kRequest = "GET /x HTTP/1.1\r\nHost: bench\r\n\r\n";

// Writes `response` to every connection after reading its request head.
class BareServer {
 public:
  explicit BareServer(std::string response)
      : response_(std::move(response)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_)
          return;
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n", ec);
        boost::asio::write(socket, boost::asio::buffer(response_), ec);
        socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
      }
    });
  }
  ~BareServer() {
    stopping_ = true;
    Client wake(endpoint());
    thread_.join();
  }
  Endpoint endpoint() const {
    return Endpoint{Transport::Tcp, acceptor_.local_endpoint().port(), {}};
  }

 private:
  std::string response_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::size_t fetch(const Endpoint& endpoint) {
  Client client(endpoint);
  client.send(kRequest);
  return client.readAll().size();
}

void runAgainstBare(benchmark::State& state, ConnectionHarness& harness) {
  // The reference sends exactly what the connection sent.
  Client probe(harness.endpoint());
  probe.send(kRequest);
  BareServer bare(probe.readAll());
  std::size_t bytes = 0;
  vx_bench::runInterleaved(
      state, 4, [&] { benchmark::DoNotOptimize(fetch(bare.endpoint())); },
      [&] { bytes += fetch(harness.endpoint()); });
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WholeResponse(benchmark::State& state) {
  std::string body(kBody, 'w');
  Behaviour behaviour;
  behaviour.handler = [&body](const ConnectionPtr& connection, Recorder&) {
    connection->response()->setBody(body);
    connection->writeResponse(true, &ignoreWrite);
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  runAgainstBare(state, harness);
}
BENCHMARK(BM_WholeResponse)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChunkedResponse(benchmark::State& state) {
  Behaviour behaviour;
  behaviour.handler = [](const ConnectionPtr& connection, Recorder& recorder) {
    stream(std::make_shared<PiecesStream>(std::vector<std::size_t>(kBody / kPiece, kPiece)))(
        connection, recorder);
  };
  ConnectionHarness harness(Transport::Tcp, behaviour);
  runAgainstBare(state, harness);
}
BENCHMARK(BM_ChunkedResponse)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
