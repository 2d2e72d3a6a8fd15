// Random clients: prefixes of valid and broken requests, mutated, sent in random pieces, and
// clients that vanish (close or reset) at random points. No crash or leak (the sanitizers
// watch), and exactly one close callback per accepted connection.
// VX_HTTP_STRESS_CLIENTS sets the number of clients per transport (200 by default).

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConnectionHarness.hpp"

#include <testing/RandomInput.hpp>

namespace http_server_test {
namespace {

using namespace std::chrono_literals;

// atol gives 0 for text that is not a number, so "abc", "0" and "-5" all fall back to the default
// of 200.
std::size_t stressClients() {
  const char* text = std::getenv("VX_HTTP_STRESS_CLIENTS");
  if (text != nullptr && *text != '\0') {
    long value = std::atol(text);
    if (value > 0)
      return static_cast<std::size_t>(value);
  }
  return 200;
}

// Starting points for the clients: plain, with a body, multipart, with a folded header line, and
// two broken ones (protocol name, length). Mutation and cutting make the rest.
const std::vector<std::string> kSeeds = {
    "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
    "POST /post HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\nhello world!",
    "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
    "Content-Length: 30\r\n\r\n--b\r\n\r\nfile data\r\n--b--\r\n",
    "GET /stream HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n continued\r\n\r\n",
    "GET / HTTQ/1.1\r\n\r\n",
    "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
};

TEST(ConnectionStress, RandomClientsLeaveNothingBehind) {
  const std::size_t clients = stressClients();
  // Fixed, so a given index gets the same random choices in each run, whichever worker takes it.
  const std::uint64_t baseSeed = 0x47c0ffee;
  for (Transport transport : {Transport::Tcp, Transport::Unix, Transport::Tls}) {
    SCOPED_TRACE(transportName(transport));
    Behaviour behaviour;
    // A client that sends only part of a request and then reads to the end waits for this
    // deadline, so it is kept short.
    behaviour.readTimeout = 300ms;
    behaviour.upload = [](std::shared_ptr<AsyncConnection> connection, const std::string&,
                          bool complete) {
      if (complete)
        connection->writeResponse(true, &ignoreWrite);
      return true;
    };
    behaviour.handler = [](const ConnectionPtr& connection, Recorder& recorder) {
      if (connection->request()->uri() == "/stream")
        stream(std::make_shared<PiecesStream>(std::vector<std::size_t>{70000, 3, 9000}))(connection,
                                                                                         recorder);
      else if (connection->request()->uri() == "/post")
        later(1ms, echo())(connection, recorder);
      else
        echo()(connection, recorder);
    };
    ConnectionHarness harness(transport, behaviour);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 8; ++worker) {
      workers.emplace_back([&] {
        // The shared counter gives each index to one worker; each worker stops at the first index
        // past the end.
        for (std::size_t index = next++; index < clients; index = next++) {
          testing_support::RandomInput input(
              testing_support::random_input_detail::caseSeed(baseSeed, index));
          std::string text = input.pick(kSeeds);
          if (input.oneIn(3))
            text = input.mutate(text, {"\r\n", ":", " ", "\n"});
          // About half the clients send their whole text. A cut of 0 is a client that connects and
          // sends nothing.
          std::size_t cut = input.oneIn(2) ? text.size() : input.below(text.size() + 1);
          std::unique_ptr<Client> client;
          try {
            client = harness.connect();
          } catch (const std::exception&) {
            continue;  // a TLS handshake the server refused
          }
          for (std::size_t at = 0; at < cut;) {
            // At least one byte, so the loop moves on.
            std::size_t piece = 1 + input.below(cut - at);
            // The server may have answered and closed before the rest was sent; that is no failure
            // here.
            if (!client->send(text.substr(at, piece)))
              break;
            at += piece;
          }
          // Three endings: wait for the server's end, reset, or a close without reading.
          switch (input.below(3)) {
            case 0:
              client->readAll();
              break;
            case 1:
              client->reset();
              break;
            default:
              client->closeNow();
              break;
          }
        }
      });
    }
    for (auto& worker : workers)
      worker.join();
    Recorder& recorder = harness.recorder();
    // Compared with the connections accepted, not with the clients, as some of these fail to
    // connect.
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == harness.accepted(); }))
        << recorder.closes.size() << " of " << harness.accepted() << " (seed " << baseSeed << ")";
    // The wait above ends as soon as the numbers match; a second callback for some connection
    // would show only after it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.closeCount(), harness.accepted());
  }
}

}  // namespace
}  // namespace http_server_test
