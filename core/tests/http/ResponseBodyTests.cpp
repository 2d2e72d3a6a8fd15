/*
 * Checks the ways a response gets its body, from a string, a stream or a file, and what happens to
 * it on the way: compression, padding, entity tags and byte ranges. Compressed bodies are inflated
 * and then compared with the input, so the tests do not depend on the exact compressed bytes. For
 * the stream and file forms of setBody, the response's own Content-Encoding decides on gzip, so it
 * has to be set before the body. When those forms fail they return an error and leave the earlier
 * body in place, whereas a range request for a missing file turns into an error page.
 */
#include <core/http/Response.hpp>

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <testing/TestSupport.hpp>

#include <core/http/Request.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Hash.hpp>

#include <testing/Compression.hpp>

namespace core::http {
namespace {

using test_support::inflateAll;
using test_support::writeFile;

// Steps through the alphabet by 7 (a, h, o, v, c and so on). As 7 and 26 share no factor, all 26
// letters come up before the text repeats. It contains no space, which the padding test relies on.
std::string text(std::size_t length) {
  std::string result;
  for (std::size_t i = 0; i < length; ++i)
    result += static_cast<char>('a' + (i * 7) % 26);
  return result;
}

// An empty name gives a request without the extra header.
Request requestWith(const std::string& name, const std::string& value) {
  Request request;
  request.setUri("/f");
  if (!name.empty())
    request.addHeader(name, value);
  return request;
}

// Gzip needs both the encoding on the response and the compress flag. Another encoding such as
// deflate leaves the bytes as they are.
TEST(HttpResponseBody, StreamFormCompressesOnlyUnderGzip) {
  testing_support::TempDir dir;
  // The zero bytes and the line break at the end would be lost or changed if the data were treated
  // as a C string or as text.
  const std::string input = text(5000) + std::string(3, '\0') + "\r\n";
  struct Case {
    const char* encoding;
    bool compress;
    bool gzipped;
  } cases[] = {
      {"gzip", true, true}, {"gzip", false, false}, {"deflate", true, false}, {"", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + (c.compress ? " compress" : ""));
    Response response;
    if (*c.encoding)
      response.setContentEncoding(c.encoding);
    std::istringstream stream(input);
    ASSERT_FALSE(response.setBody(stream, NullOutputFilter(), 100, false, c.compress));
    // The length is that of the body as it will be sent, so after compression it is not the length
    // of the input.
    EXPECT_EQ(response.contentLength(), response.body().size());
    if (c.gzipped) {
      EXPECT_EQ(inflateAll(response.body()), input);
      auto gunzip = test_support::gunzipFile(dir.file("body.gz"), response.body());
      EXPECT_EQ(gunzip.status, 0);
      EXPECT_EQ(gunzip.output, input);
    } else {
      EXPECT_EQ(response.body(), input);
    }
  }
  // An empty input still makes a complete gzip stream.
  Response empty;
  empty.setContentEncoding("gzip");
  std::istringstream nothing;
  ASSERT_FALSE(empty.setFilteredBody(""));
  EXPECT_EQ(inflateAll(empty.body()), "");
}

// Short bodies are filled up with spaces to 1024 bytes; a body of 1024 or more is left alone. The
// compress flag has no effect here because no encoding is set.
TEST(HttpResponseBody, PaddingToTheMinimumLength) {
  struct Case {
    std::size_t length;
    std::size_t expected;
  } cases[] = {{0, 1024}, {10, 1024}, {1023, 1024}, {1024, 1024}, {2000, 2000}};
  for (const auto& c : cases) {
    Response response;
    std::string input = text(c.length);
    std::istringstream stream(input);
    ASSERT_FALSE(response.setBody(stream, NullOutputFilter(), 128, true, true));
    ASSERT_EQ(response.body().size(), c.expected) << c.length;
    EXPECT_EQ(response.body().substr(0, c.length), input);
    // The search starts right after the input, so anything but a space in the padding is found.
    // With no padding, as for 1024 and 2000, there is nothing to find and the check passes as
    // well.
    EXPECT_EQ(response.body().find_first_not_of(' ', c.length), std::string::npos);
    EXPECT_EQ(response.contentLength(), c.expected);
  }
}

TEST(HttpResponseBody, StreamFailureKeepsTheEarlierBody) {
  Response response;
  response.setBody("earlier");
  std::istringstream stream("data");
  // The stream is already failed before the first read, although it has data.
  stream.setstate(std::ios::failbit);
  Error error = response.setBody(stream, NullOutputFilter(), 128, false, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_FALSE(error.getProperty("what").empty());
  // Body and length have to stay together: "earlier" has 7 characters, and a length from the
  // failed attempt would not fit it.
  EXPECT_EQ(response.body(), "earlier");
  EXPECT_EQ(response.contentLength(), 7u);
}

TEST(HttpResponseBody, FileForm) {
  testing_support::TempDir dir;
  const std::string contents = text(3000);
  writeFile(dir.file("page.txt"), contents);

  Response gz;
  gz.setContentEncoding("gzip");
  // This form has no compress flag; the encoding alone is enough for the file to be compressed.
  ASSERT_FALSE(gz.setBody(FilePath(dir.file("page.txt")), NullOutputFilter(), 128, false));
  EXPECT_EQ(inflateAll(gz.body()), contents);

  // Already compressed: copied byte for byte, even under gzip.
  const std::string compressed = gz.body();
  writeFile(dir.file("page.txt.gz"), compressed);
  Response copy;
  copy.setContentEncoding("gzip");
  ASSERT_FALSE(copy.setBody(FilePath(dir.file("page.txt.gz")), NullOutputFilter(), 128, false));
  // Compressing it a second time would give a body that inflates to gzip bytes instead of the
  // page.
  EXPECT_EQ(copy.body(), compressed);

  Response missing;
  missing.setBody("kept");
  Error error = missing.setBody(FilePath(dir.file("nope")), NullOutputFilter(), 128, false);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_NE(error.getProperty("path").find("nope"), std::string::npos);
  EXPECT_EQ(missing.body(), "kept");
}

// Here the request decides: if it accepts gzip, the call sets Content-Encoding itself and
// compresses, otherwise it does neither. The page is also marked as not to be cached.
TEST(HttpResponseBody, DynamicHtml) {
  Request gzip = requestWith("Accept-Encoding", "gzip, deflate");
  Response response;
  response.setDynamicHtml("<p>hi</p>", gzip);
  EXPECT_EQ(response.contentType(), "text/html");
  EXPECT_EQ(response.headerValue("Pragma"), "no-cache");
  EXPECT_EQ(response.contentEncoding(), "gzip");
  EXPECT_EQ(inflateAll(response.body()), "<p>hi</p>");

  Response plain;
  plain.setDynamicHtml("<p>hi</p>", requestWith("", ""));
  EXPECT_FALSE(plain.containsHeader("Content-Encoding"));
  EXPECT_EQ(plain.body(), "<p>hi</p>");
}

// The tag is the CRC-32 of the content written as text, so equal content gives an equal tag,
// whether it comes from a string or a file.
TEST(HttpResponseBody, EntityTags) {
  const std::string content = "some content";
  Response response;
  const std::string etag = response.eTagForContent(content);
  EXPECT_EQ(etag, crc32Hash(content));
  EXPECT_EQ(etag, "1126117695");  // fixed across processes and versions

  Response fresh;
  // Set beforehand to show that a tag that does not match leaves the status alone instead of
  // setting it to 200.
  fresh.setStatusCode(203);
  ASSERT_FALSE(fresh.setCacheableBody(content, requestWith("If-None-Match", "123")));
  EXPECT_EQ(fresh.statusCode(), 203);
  EXPECT_EQ(fresh.headerValue("ETag"), etag);
  EXPECT_EQ(fresh.body(), content);

  Response cached;
  cached.setContentType("text/plain");
  cached.setBody("earlier");
  // When the client's tag matches, the status becomes 304, the tag is still sent and the content
  // type is dropped. The new content is not stored, so the earlier body remains.
  ASSERT_FALSE(cached.setCacheableBody(content, requestWith("If-None-Match", etag)));
  EXPECT_EQ(cached.statusCode(), 304);
  EXPECT_EQ(cached.headerValue("ETag"), etag);
  EXPECT_FALSE(cached.containsHeader("Content-Type"));
  EXPECT_EQ(cached.body(), "earlier");

  testing_support::TempDir dir;
  writeFile(dir.file("f.txt"), "line\r\nline\n");
  Response fromFile;
  ASSERT_FALSE(fromFile.setCacheableFile(FilePath(dir.file("f.txt")), requestWith("", "")));
  // The file's bytes are kept as they are; converting line ends would change both the body and its
  // tag.
  EXPECT_EQ(fromFile.body(), "line\r\nline\n");
  EXPECT_EQ(fromFile.headerValue("ETag"), crc32Hash("line\r\nline\n"));

  Response missing;
  EXPECT_TRUE(missing.setCacheableFile(FilePath(dir.file("none")), requestWith("", "")));
  // The file is missing, so the call fails without leaving a tag or any other header behind.
  EXPECT_TRUE(missing.headers().empty());
}

// Positions count from 0 and both ends are included, so the last byte of ten is 9. A suffix counts
// from the end: "-3" starts at 10 - 3 = 7. A start at or past the end, an end before the start,
// several ranges, another unit, a number too large to hold or no Range at all give 416 with the
// total length, not the whole file with 200.
TEST(HttpResponseBody, ByteRanges) {
  const std::string contents = "0123456789";
  struct Case {
    const char* range;  // nullptr: no header
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=0-9", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      // No numbers at all: the suffix arithmetic leaves out the first byte.
      {"bytes=-", 206, "bytes 1-9/10", "123456789"},
      // Past the end or longer than the contents: cut to what there is.
      {"bytes=5-99", 206, "bytes 5-9/10", "56789"},
      {"bytes=-50", 206, "bytes 0-9/10", "0123456789"},
      // Nothing of the contents can be sent.
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=12-20", 416, "bytes */10", ""},
      {"bytes=5-2", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
      {"bytes=0-4,6-7", 416, "bytes */10", ""},
      {"items=0-4", 416, "bytes */10", ""},
      {"", 416, "bytes */10", ""},
      {nullptr, 416, "bytes */10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    Request request = c.range ? requestWith("Range", c.range) : requestWith("", "");
    Response response;
    response.setRangeableFile(contents, "text/plain", request);
    EXPECT_EQ(response.statusCode(), c.status);
    EXPECT_EQ(response.contentType(), "text/plain");
    EXPECT_EQ(response.headerValue("Content-Range"), c.contentRange);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response.containsHeader("Accept-Ranges"), c.status == 206);
  }

  // Gzip when accepted; two calls add the range headers twice.
  Request gzip = requestWith("Range", "bytes=2-5");
  gzip.addHeader("Accept-Encoding", "gzip");
  Response twice;
  twice.setRangeableFile(contents, "text/plain", gzip);
  twice.setRangeableFile(contents, "text/plain", gzip);
  EXPECT_EQ(twice.contentEncoding(), "gzip");
  // The range is cut first and then compressed, so the body inflates to bytes 2 to 5 and not to
  // part of a compressed whole. The second call replaced the body, although it added its headers
  // again.
  EXPECT_EQ(inflateAll(twice.body()), "2345");
  EXPECT_EQ(headerValues(twice.headers(), "Accept-Ranges").size(), 2u);
  EXPECT_EQ(headerValues(twice.headers(), "Content-Range").size(), 2u);

  // Empty contents cannot satisfy any range.
  Response empty;
  empty.setRangeableFile("", "text/plain", requestWith("Range", "bytes=0-"));
  EXPECT_EQ(empty.statusCode(), 416);
  EXPECT_EQ(empty.headerValue("Content-Range"), "bytes */0");
}

TEST(HttpResponseBody, RangeableFileFromDisk) {
  testing_support::TempDir dir;
  writeFile(dir.file("data.json"), "0123456789");
  Response response;
  response.setRangeableFile(FilePath(dir.file("data.json")), requestWith("Range", "bytes=1-2"));
  EXPECT_EQ(response.statusCode(), 206);
  // No type is passed in this form; it follows from the .json extension.
  EXPECT_EQ(response.contentType(), "application/json");
  EXPECT_EQ(response.body(), "12");

  Response missing;
  missing.setRangeableFile(FilePath(dir.file("gone")), requestWith("Range", "bytes=1-2"));
  // A file that cannot be read is a server error with an HTML page, not an unsatisfiable range.
  EXPECT_EQ(missing.statusCode(), 500);
  EXPECT_EQ(missing.contentType(), "text/html");
}

}  // namespace
}  // namespace core::http
