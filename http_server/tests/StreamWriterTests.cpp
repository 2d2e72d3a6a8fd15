/*
 * Runs a real server through ConnectionHarness and checks streamed, chunked responses from the
 * client's side. A handler goes in through Behaviour, a raw client or curl sends the request, and
 * the bytes received are compared with what PiecesStream or a temporary file supplied. What the
 * server side saw, such as write results and closes, is collected in the harness's Recorder. It
 * fills while the client is reading, so the tests call waitFor before they look at it.
 */
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>

#include "ConnectionHarness.hpp"

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>

namespace http_server_test {
namespace {

using core::log::LogLevel;

class ChunkedTransport : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, ChunkedTransport,
                         ::testing::Values(Transport::Tcp, Transport::Unix, Transport::Tls),
                         [](const auto& info) { return transportName(info.param); });

// The chunked body on the wire, the header block as the response stood when the writer was
// made, and one call of the write handler after the last chunk.
TEST_P(ChunkedTransport, PiecesBecomeChunks) {
  struct Row {
    std::string name;
    std::vector<std::size_t> sizes;
    std::string body;
  };
  // Chunk sizes are written in hexadecimal: 255 is ff, 16 is 10 and 4096 is 1000. An empty stream
  // leaves only the zero-sized last chunk.
  const std::vector<Row> rows = {
      {"255, 16 and 1 bytes",
       {255, 16, 1},
       "ff\r\n" + PiecesStream::piece(0, 255) + "\r\n10\r\n" + PiecesStream::piece(1, 16) +
           "\r\n1\r\n" + PiecesStream::piece(2, 1) + "\r\n0\r\n\r\n"},
      {"4096 bytes", {4096}, "1000\r\n" + PiecesStream::piece(0, 4096) + "\r\n0\r\n\r\n"},
      {"empty stream", {}, "0\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto pieces = std::make_shared<PiecesStream>(row.sizes);
    Behaviour behaviour;
    // Changes after writeResponse do not reach the stream.
    behaviour.handler = [pieces](const ConnectionPtr& connection, Recorder& recorder) {
      stream(pieces)(connection, recorder);
      connection->response()->setStatusCode(500);
      connection->response()->setHeader("X-Changed", "later");
    };
    ConnectionHarness harness(GetParam(), behaviour);
    auto client = harness.connect();
    ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawResponse response(client->readAll());
    // The date differs from run to run, so it is copied from the response. Everything else in the
    // head must match exactly, order included, so a late 500 or X-Changed would fail the
    // comparison.
    std::string date = response.header("Date");
    EXPECT_EQ(response.head,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: " + date +
                  "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n");
    EXPECT_EQ(response.body, row.body);
    Recorder& recorder = harness.recorder();
    // The client can have the whole body before the write handler has run. The assertion also
    // guards the index into writeResults below.
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.writeResults.empty(); }));
    EXPECT_EQ(recorder.writeResults.size(), 1u);
    EXPECT_FALSE(recorder.writeResults[0]);
    EXPECT_EQ(recorder.closeCount(), 1u);
  }
}

// curl reads the same chunks and the body they carry.
TEST(ChunkedResponse, CurlReadsTheChunks) {
  auto pieces = std::make_shared<PiecesStream>(std::vector<std::size_t>{255, 16, 1});
  Behaviour behaviour;
  behaviour.handler = stream(pieces);
  ConnectionHarness harness(Transport::Tcp, behaviour);
  std::string url = "http://127.0.0.1:" + std::to_string(harness.endpoint().port) + "/x";
  // With --raw curl leaves the chunk framing in its output instead of decoding it.
  auto raw = core::testing::runShell("curl -s --raw " + url);
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.output, "ff\r\n" + PiecesStream::piece(0, 255) + "\r\n10\r\n" +
                            PiecesStream::piece(1, 16) + "\r\n1\r\n" + PiecesStream::piece(2, 1) +
                            "\r\n0\r\n\r\n");
}

// A file streamed compressed, as a browser asks for it, decodes to the file.
TEST(ChunkedResponse, CompressedFileStreamEqualsTheFile) {
  testing_support::TempDir dir;
  std::string content;
  // Every line has at least 7 bytes, so the file exceeds 140000 bytes. The numbers repeat after
  // 977 lines, which compresses well.
  for (int i = 0; i < 20000; ++i)
    content += "line " + std::to_string(i * 31 % 977) + "\n";
  {
    // The inner scope closes the file, so all of it is written before a request reads it.
    std::ofstream out(dir.file("data.txt"), std::ios::binary);
    out << content;
  }
  Behaviour behaviour;
  std::string file = dir.file("data.txt");
  behaviour.handler = [file](const ConnectionPtr& connection, Recorder&) {
    connection->response()->setStreamFile(core::FilePath(file), *connection->request(), 8192);
    connection->writeResponse(true, &ignoreWrite);
  };
  for (Transport transport : {Transport::Tcp, Transport::Tls}) {
    SCOPED_TRACE(transportName(transport));
    ConnectionHarness harness(transport, behaviour);
    std::string scheme = transport == Transport::Tls ? "https" : "http";
    std::string url = scheme + "://127.0.0.1:" + std::to_string(harness.endpoint().port) + "/x";
    // --compressed asks for an encoding and decodes the answer, and -k accepts a certificate curl
    // cannot verify. Both passes overwrite the same two files.
    auto result = core::testing::runShell("curl -s -k --compressed -D " + dir.file("head") +
                                          " -o " + dir.file("out") + " " + url);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(testing_support::readFile(dir.file("out")) == content);
    std::string head = testing_support::readFile(dir.file("head"));
    EXPECT_NE(head.find("Content-Encoding: "), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  }
}

// A client that resets mid-stream ends the stream as complete: no ERROR line, the handler
// gets success, and no further piece is asked for.
TEST(ChunkedResponse, ClientResetEndsTheStreamAsComplete) {
  test_support::LogCapture log;
  // Parentheses matter: this is 4096 pieces of 65536 bytes, 256 MiB in all, while braces would
  // make two pieces. That much cannot be finished when the client resets after about 300000 bytes.
  auto pieces = std::make_shared<PiecesStream>(std::vector<std::size_t>(4096, 65536));
  Behaviour behaviour;
  behaviour.handler = stream(pieces);
  ConnectionHarness harness(Transport::Tcp, behaviour);
  auto client = harness.connect();
  ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  client->readAtLeast(300000);
  client->reset();
  Recorder& recorder = harness.recorder();
  ASSERT_TRUE(recorder.waitFor([&] { return !recorder.writeResults.empty(); }));
  EXPECT_FALSE(recorder.writeResults[0]);
  // Taken once the write handler has reported and compared again after the close, so a piece
  // requested in between would show.
  std::size_t asked = pieces->requests();
  EXPECT_LT(asked, 4096u);
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.closes.size() == 1; }));
  EXPECT_EQ(pieces->requests(), asked);
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 0u);
}

}  // namespace
}  // namespace http_server_test
