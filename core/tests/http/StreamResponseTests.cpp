/*
 * Checks responses that send a file piece by piece through Response::setStreamFile. Each test
 * writes a file, sets it as the stream with a buffer size, and lets drain() pull pieces from
 * streamResponse() until nextBuffer() returns null; joined() then gives the body to compare with
 * the file. The buffer size bounds the pieces read from the file, or the compressed output where
 * the client accepts an encoding. A file that cannot be opened has no stream at all, only an
 * ordinary body.
 */
#include <core/http/Response.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <testing/TestSupport.hpp>

#include <core/http/Request.hpp>
#include <core/http/Util.hpp>
#include <shared_core/FilePath.hpp>

#include <testing/Compression.hpp>

namespace core::http {
namespace {

using test_support::inflateAll;
using test_support::writeFile;

using test_support::kQtWebKit;

// Empty arguments leave their headers out. The URI has no extension, so the content types the
// tests expect come from the file's own name.
Request requestAccepting(const std::string& acceptEncoding, const std::string& userAgent = "") {
  Request request;
  request.setUri("/file");
  if (!acceptEncoding.empty())
    request.addHeader("Accept-Encoding", acceptEncoding);
  if (!userAgent.empty())
    request.addHeader("User-Agent", userAgent);
  return request;
}

// Every piece until the end; a second ask after the end must still say "done".
std::vector<std::string> drain(Response& response) {
  std::vector<std::string> pieces;
  // Without a stream the result is an empty list, the same as for a stream that ends at once.
  auto stream = response.streamResponse();
  if (!stream)
    return pieces;
  while (auto piece = stream->nextBuffer()) {
    // An empty piece would be framed as the last chunk and end the body early, so the end is told
    // by null and not by a piece of size zero.
    EXPECT_GT(piece->size(), 0u);
    pieces.emplace_back(piece->data(), piece->size());
    // Stops a stream that does not end. The largest file here, 200000 bytes in pieces of 512,
    // stays far below this bound.
    if (pieces.size() > 100000)
      break;
  }
  EXPECT_EQ(stream->nextBuffer(), nullptr);
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces)
    all += piece;
  return all;
}

// Text that compresses, but not to nothing.
std::string sampleText(std::size_t length) {
  std::string text;
  unsigned seed = 7;
  while (text.size() < length) {
    seed = seed * 1103515245 + 12345;
    text += "line " + std::to_string(seed % 1000) + " of the sample\n";
  }
  // Cuts the last line wherever the length falls, so the text has exactly the size asked for; zero
  // gives an empty text.
  return text.substr(0, length);
}

TEST(HttpStreamResponse, PlainPieces) {
  testing_support::TempDir dir;
  // The number of pieces is the length divided by 64, rounded up: 65 bytes make 64 and 1, and 1000
  // make fifteen full pieces and one of 40. An empty file has no piece at all rather than an empty
  // one.
  struct Case {
    std::size_t length;
    std::size_t pieces;
  } cases[] = {{0, 0}, {64, 1}, {65, 2}, {1000, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string contents = sampleText(c.length);
    writeFile(dir.file("data.txt"), contents);
    Response response;
    response.setStreamFile(FilePath(dir.file("data.txt")), requestAccepting(""), 64);
    EXPECT_EQ(response.headerValue("Transfer-Encoding"), "chunked");
    EXPECT_EQ(response.contentType(), "text/plain");
    EXPECT_FALSE(response.containsHeader("Content-Encoding"));
    std::vector<std::string> pieces = drain(response);
    EXPECT_EQ(pieces.size(), c.pieces);
    EXPECT_EQ(joined(pieces), contents);
    for (const auto& piece : pieces)
      EXPECT_LE(piece.size(), 64u);
  }
}

TEST(HttpStreamResponse, QtWebKitHtmlIsPaddedWithZeros) {
  testing_support::TempDir dir;
  // Padding fills a page up to 1024 bytes, so 500 bytes get 524 more and an empty page gets all
  // 1024. It needs both an HTML file and the Qt WebKit browser; the last two rows take away one
  // condition each.
  struct Case {
    const char* name;
    std::size_t length;
    const char* userAgent;
    std::size_t padding;
  } cases[] = {{"page.html", 500, kQtWebKit, 524},
               {"page.html", 0, kQtWebKit, 1024},
               {"page.html", 1024, kQtWebKit, 0},
               {"page.html", 1500, kQtWebKit, 0},
               {"page.html", 500, "Mozilla/5.0 AppleWebKit/537.36 Chrome/120", 0},
               {"page.txt", 500, kQtWebKit, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length) + " " + c.userAgent);
    const std::string contents = sampleText(c.length);
    writeFile(dir.file(c.name), contents);
    Response response;
    // The buffer is larger than any file in the table, so the contents fit in one piece.
    response.setStreamFile(FilePath(dir.file(c.name)), requestAccepting("", c.userAgent), 4096);
    std::vector<std::string> pieces = drain(response);
    std::string body = joined(pieces);
    ASSERT_EQ(body.size(), c.length + c.padding);
    EXPECT_EQ(body.substr(0, c.length), contents);
    // The padding is the character "0", not a NUL byte. Where none is due, the search starts at
    // the end of the body and finds nothing.
    EXPECT_EQ(body.find_first_not_of('0', c.length), std::string::npos);
    if (c.padding > 0) {
      // The padding comes as a piece of its own after the contents, and for an empty page it is
      // the first piece too.
      EXPECT_EQ(pieces.back(), std::string(c.padding, '0'));
    }
  }
}

TEST(HttpStreamResponse, CompressedPiecesDecompressToTheFile) {
  testing_support::TempDir dir;
  // Long enough that the compressed form fills many buffers of 512 bytes, so output carried over
  // from one call to the next is covered.
  const std::string contents = sampleText(200000);
  writeFile(dir.file("big.txt"), contents);
  // gzip is chosen over deflate in either order; deflate is used where it is the only one
  // accepted.
  struct Case {
    const char* accept;
    const char* encoding;
    unsigned char firstByte;  // 0x1f: gzip wrapper, 0x78: zlib wrapper
  } cases[] = {{"gzip, deflate", "gzip", 0x1f},
               {"deflate,gzip", "gzip", 0x1f},
               {"deflate", "deflate", 0x78}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    Response response;
    response.setStreamFile(FilePath(dir.file("big.txt")), requestAccepting(c.accept), 512);
    EXPECT_EQ(response.contentEncoding(), c.encoding);
    EXPECT_EQ(response.headerValue("Transfer-Encoding"), "chunked");
    std::vector<std::string> pieces = drain(response);
    ASSERT_FALSE(pieces.empty());
    for (const auto& piece : pieces)
      ASSERT_LE(piece.size(), 512u);
    std::string body = joined(pieces);
    EXPECT_EQ(static_cast<unsigned char>(body[0]), c.firstByte);
    EXPECT_LT(body.size(), contents.size());
    EXPECT_EQ(inflateAll(body), contents);
    if (c.firstByte == 0x1f) {
      auto gunzip = test_support::gunzipFile(dir.file("stream.gz"), body);
      EXPECT_EQ(gunzip.status, 0);
      EXPECT_TRUE(gunzip.output == contents);
    }
  }
}

TEST(HttpStreamResponse, ChunkFramingRoundTrips) {
  testing_support::TempDir dir;
  const std::string contents = sampleText(5000);
  writeFile(dir.file("page.css"), contents);
  Response response;
  response.setStreamFile(FilePath(dir.file("page.css")), requestAccepting("gzip"), 100);
  std::vector<std::string> pieces = drain(response);

  // The wire form the server writes: one chunk per piece, then the last chunk.
  std::string wire;
  for (const auto& piece : pieces)
    wire += util::formatChunk(piece);
  wire += util::formatChunk("");
  ChunkParser parser;
  std::deque<std::shared_ptr<std::string>> chunks;
  // The whole wire text goes in at once, so a single call has to reach the last chunk and report
  // completion.
  EXPECT_TRUE(parser.parse(wire.data(), wire.size(), &chunks));
  EXPECT_TRUE(parser.isComplete());
  std::string decoded;
  for (const auto& chunk : chunks)
    decoded += *chunk;
  // Compares the joined bytes and not the chunk borders, which carry no meaning for the receiver.
  EXPECT_EQ(inflateAll(decoded), contents);
}

TEST(HttpStreamResponse, ArchivesAreNeverCompressed) {
  testing_support::TempDir dir;
  for (const char* name : {"a.gz", "a.zip", "a.bz", "a.bz2", "a.tar"}) {
    SCOPED_TRACE(name);
    const std::string contents = sampleText(3000);
    writeFile(dir.file(name), contents);
    Response response;
    // The contents are ordinary compressible text and the client accepts both encodings, so the
    // file's extension alone decides against compression. The file is still sent in chunks.
    response.setStreamFile(FilePath(dir.file(name)), requestAccepting("gzip, deflate"), 1024);
    EXPECT_FALSE(response.containsHeader("Content-Encoding"));
    EXPECT_EQ(response.headerValue("Transfer-Encoding"), "chunked");
    EXPECT_EQ(joined(drain(response)), contents);
  }
}

TEST(HttpStreamResponse, UnopenableFileGetsAnOrdinaryErrorPage) {
  testing_support::TempDir dir;
  // Covers the plain and the compressing way of opening the file.
  for (const char* accept : {"", "gzip"}) {
    SCOPED_TRACE(accept);
    Response response;
    response.setStreamFile(FilePath(dir.file("missing.txt")), requestAccepting(accept), 64);
    EXPECT_EQ(response.statusCode(), 500);
    EXPECT_EQ(response.streamResponse(), nullptr);
    // Headers of the abandoned stream must not stay. Transfer-Encoding would contradict the
    // Content-Length, and Content-Encoding would make the client decompress a plain page.
    EXPECT_FALSE(response.containsHeader("Transfer-Encoding"));
    EXPECT_FALSE(response.containsHeader("Content-Encoding"));
    EXPECT_EQ(response.contentType(), "text/html");
    EXPECT_FALSE(response.body().empty());
    EXPECT_EQ(response.contentLength(), response.body().size());
  }
}

}  // namespace
}  // namespace core::http
