// The asynchronous HTTP client over loopback, each case beside a plain Boost.Beast client
// doing the same work against the same scripted server in the same run: chunked throughput,
// 500 concurrent requests on one I/O context, and TLS requests with a shared context.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/make_shared.hpp>

#include <testing/ScriptedServer.hpp>
#include <testing/SslTestFixture.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/SslContextCache.hpp>
#include <core/http/SslStream.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using testing_support::Script;
using testing_support::ScriptedServer;

// Pairs TcpIpAsyncClient and its TLS variant with Beast clients that send the same requests to a
// ScriptedServer on loopback. Each pass queues its asynchronous work on an io_context, and run()
// then executes the handlers on the benchmark's own thread until nothing is pending. Handlers can
// therefore capture locals by reference and change counters without a lock. restart() has to
// follow each run(), because a context that ran out of work stays stopped and the next run() would
// return at once. A wrong status or byte count is reported through SkipWithError.
const std::string kSmallAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::size_t kChunkedBytes = 16u << 20;

std::string chunkedAnswer() {
  // Built once and then copied out on each call. The size line is hexadecimal: 10000 is 65536, the
  // length of each chunk, and 16 MiB takes 256 of them. The chunk length must divide
  // kChunkedBytes, since chunkedThroughput compares the received count with it exactly.
  static const std::string answer = [] {
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(65536, 'c');
    for (std::size_t sent = 0; sent < kChunkedBytes; sent += chunk.size())
      text += "10000\r\n" + chunk + "\r\n";
    return text + "0\r\n\r\n";
  }();
  return answer;
}

// Our client: one GET, chunks counted, to the end.
std::size_t clientChunked(boost::asio::io_context& io, unsigned short port) {
  auto client = boost::make_shared<core::http::TcpIpAsyncClient>(
      io, "127.0.0.1", std::to_string(port), boost::posix_time::seconds(10));
  client->request().setMethod("GET");
  client->request().setUri("/");
  std::size_t bytes = 0;
  client->execute({}, {}, [&](const core::http::Response&, const std::string& chunk) {
    bytes += chunk.size();
    return true;
  });
  // execute only starts the request; the exchange itself happens in here. The byte count is final
  // once this returns.
  io.run();
  io.restart();
  return bytes;
}

// The same with Beast: an asynchronous write and a parser that counts chunk bodies.
std::size_t beastChunked(boost::asio::io_context& io, unsigned short port) {
  tcp::socket socket(io);
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Beast's default limit for a response body is 8 MiB, which would end the read of this 16 MiB
  // body with an error.
  parser.body_limit(boost::none);
  std::size_t bytes = 0;
  // The parser keeps only a reference to this callback, so it needs a name and must outlive the
  // read. With it in place, chunk data comes here and not to the empty_body reader, which would
  // refuse it.
  auto onBody = [&](std::uint64_t, beast::string_view body, beast::error_code&) {
    bytes += body.size();
    // Tells the parser how many bytes were consumed; here that is the whole piece.
    return body.size();
  };
  parser.on_chunk_body(onBody);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                       [&](beast::error_code ec) {
                         // A failed step starts no further one, so run() ends with too few bytes
                         // counted and the caller's size check reports it.
                         if (ec)
                           return;
                         http::async_write(socket, request, [&](beast::error_code ec, std::size_t) {
                           if (!ec)
                             http::async_read(socket, buffer, parser,
                                              [](beast::error_code, std::size_t) {});
                         });
                       });
  io.run();
  io.restart();
  return bytes;
}

// Run takes the io_context and the port and returns the payload bytes it received. The server and
// the context serve all passes, while each call to run opens a connection of its own.
template <typename Run>
void chunkedThroughput(benchmark::State& state, Run run) {
  ScriptedServer server({Script().readRequest().send(chunkedAnswer())});
  boost::asio::io_context io;
  std::size_t total = 0;
  for (auto _ : state) {
    std::size_t bytes = run(io, server.port());
    if (bytes != kChunkedBytes)
      state.SkipWithError("short body");
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_HttpClientChunkedThroughput(benchmark::State& state) {
  chunkedThroughput(state, clientChunked);
}
BENCHMARK(BM_HttpClientChunkedThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BeastChunkedThroughput(benchmark::State& state) {
  chunkedThroughput(state, beastChunked);
}
BENCHMARK(BM_BeastChunkedThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kConcurrent = 500;

void BM_HttpClientConcurrent500(benchmark::State& state) {
  ScriptedServer server({Script().readRequest().send(kSmallAnswer)});
  boost::asio::io_context io;
  for (auto _ : state) {
    int ok = 0;
    // Holds a reference to every client until the pass is over, after run() has returned.
    std::vector<boost::shared_ptr<core::http::TcpIpAsyncClient>> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      auto client = boost::make_shared<core::http::TcpIpAsyncClient>(
          io, "127.0.0.1", std::to_string(server.port()), boost::posix_time::seconds(10));
      client->request().setUri("/");
      // Adds 1 for status 200 and 0 otherwise, so the total reaches 500 only if every request
      // succeeded.
      client->execute([&](const core::http::Response& response) { ok += response.statusCode() == 200; },
                      {});
      clients.push_back(client);
    }
    io.run();
    io.restart();
    if (ok != kConcurrent)
      state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}
BENCHMARK(BM_HttpClientConcurrent500)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request whose socket, buffer and messages live in a shared object. Each handler holds a
// shared_ptr to it, so the session lasts until its final handler is done and then frees itself. It
// must be created through make_shared, or shared_from_this would throw. The counter given to start
// is held by reference and has to outlive the run.
struct BeastSession : std::enable_shared_from_this<BeastSession> {
  explicit BeastSession(boost::asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;

  void start(unsigned short port, int& ok) {
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::connection, "close");
    auto self = shared_from_this();
    socket.async_connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
        [self, &ok](beast::error_code ec) {
          if (ec)
            return;
          http::async_write(self->socket, self->request,
                            [self, &ok](beast::error_code ec, std::size_t) {
                              if (ec)
                                return;
                              http::async_read(self->socket, self->buffer, self->response,
                                               [self, &ok](beast::error_code ec, std::size_t) {
                                                 ok += !ec && self->response.result_int() == 200;
                                               });
                            });
        });
  }
};

void BM_BeastConcurrent500(benchmark::State& state) {
  ScriptedServer server({Script().readRequest().send(kSmallAnswer)});
  boost::asio::io_context io;
  for (auto _ : state) {
    int ok = 0;
    // The pointer from make_shared is gone at the end of the statement; from then on only the
    // pending handlers keep each session alive.
    for (int i = 0; i < kConcurrent; ++i)
      std::make_shared<BeastSession>(io)->start(server.port(), ok);
    io.run();
    io.restart();
    if (ok != kConcurrent)
      state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}
BENCHMARK(BM_BeastConcurrent500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Made on first use and shared by both TLS benchmarks, so creating the certificates happens once
// per process.
test_support::TestCertificates& certificates() {
  static test_support::TestCertificates made;
  return made;
}

std::unique_ptr<ScriptedServer> tlsServer() {
  return std::make_unique<ScriptedServer>(
      std::vector<Script>{Script().readRequest().send(kSmallAnswer)}, "127.0.0.1",
      testing_support::TlsFiles{certificates().path("server1.pem"),
                                certificates().path("server1.key")});
}

void BM_HttpClientTlsRequests(benchmark::State& state) {
  // Set up before the loop, so each pass pays for the connection, the handshake and the request,
  // but not for starting the server.
  auto server = tlsServer();
  const std::string ca = certificates().text("ca1.pem");
  boost::asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    auto client = boost::make_shared<core::http::TcpIpAsyncClientSsl>(
        io, "127.0.0.1", std::to_string(server->port()), true, ca, boost::posix_time::seconds(10),
        "", "localhost");
    client->request().setUri("/");
    client->execute([&](const core::http::Response& response) { ok = response.statusCode() == 200; },
                    {});
    io.run();
    io.restart();
    if (!ok)
      state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpClientTlsRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BeastTlsRequests(benchmark::State& state) {
  auto server = tlsServer();
  // The same shared context our client takes from the cache.
  auto context = core::http::ssl::SslContextCache::getContext(true, certificates().text("ca1.pem"));
  boost::asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    // A new stream for each pass, since a TLS stream cannot be reused for another connection. The
    // context stays outside the loop and is shared by them all.
    core::http::ssl::SslStream stream(io, *context);
    // The connection goes to an IP address, so the name to match against the certificate is given
    // here. It has to be set before the handshake, which is when the check runs.
    stream.set_verify_callback(boost::asio::ssl::host_name_verification("localhost"));
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
    request.set(http::field::connection, "close");
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // The layers come up in order: TCP connect on the inner socket, then the TLS handshake, and
    // only then HTTP through the encrypted stream.
    stream.next_layer().async_connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port()),
        [&](beast::error_code ec) {
          if (ec)
            return;
          stream.async_handshake(boost::asio::ssl::stream_base::client, [&](beast::error_code ec) {
            if (ec)
              return;
            http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
              if (ec)
                return;
              http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
                // stream_truncated means the peer closed the connection without a TLS close
                // message. It is accepted as an end of the exchange here, provided the status that
                // was read is 200.
                ok = (!ec || ec == boost::asio::ssl::error::stream_truncated) &&
                     response.result_int() == 200;
              });
            });
          });
        });
    io.run();
    io.restart();
    if (!ok)
      state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BeastTlsRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
